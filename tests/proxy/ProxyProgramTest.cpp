// The proxy edition's settings as a person reaches them from the kestrel shell: the panel's
// fields and segments, the settings password and its prompts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/proxy/ProxySupport.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file's bytes under a folder, but those of the folder left out.
std::string everything(const fs::path& folder, const fs::path& leftOut = {}) {
    std::string all;
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file() &&
            (leftOut.empty() || entry.path().string().rfind(leftOut.string(), 0) != 0))
            all += readFile(entry.path());
    return all;
}

// The shell with the companion's addresses on the fixture origin (it answers what it does
// not know with a 404 page), so that no address needs the machine's resolver.
std::string runShell(const std::string& home, const std::string& input) {
    kestrel::test::OriginServer origin;
    const std::string at = "127.0.0.1:" + std::to_string(origin.port());
    const std::string config = home + "-config.json";
    std::ofstream(config) << "{\"identifierPrefix\": \"net.kestrelapp\", "
                          << "\"companionBaseAddress\": \"http://" << at << "/\", "
                          << "\"companionStreamingAddress\": \"http://" << at << "/stream/\", "
                          << "\"companionSecureHost\": \"" << at << "\"}";
    std::string in = home + "-input.txt";
    std::ofstream(in) << input;
    std::string cmd = "KESTREL_CONFIG=" + config + " " + std::string(KESTREL_PROGRAM) +
                      " --app-id net.kestrelapp.kestrel.proxy --home " + home + " < " + in + " 2>" +
                      home + "-stderr.txt";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << readFile(home + "-stderr.txt");
    fs::remove(config);
    return out;
}

} // namespace

TEST(ProxyProgram, TheSettingsAndTheirPasswordWorkFromTheShell) {
    const std::string home =
        ::testing::TempDir() + "/kestrel-proxy-shell-" + std::to_string(::getpid());
    fs::remove_all(home);
    std::string out = runShell(home, "screen\n"
                                     "tap Host\ntype 127.0.0.1\n"
                                     "tap Port\ntype 1080\n"
                                     "tap Username\ntype me\n"
                                     "tap Password\ntype proxy-secret\n"
                                     "tap On\ntap SOCKS5\ntap Save\n"
                                     "tap Proxy\n"
                                     "tap \"Settings Password\"\n"
                                     "tap \"New Password\"\ntype guard-word\n"
                                     "tap \"Confirm Password\"\ntype guard-word\n"
                                     "tap \"Set Password\"\nanswer Close\n"
                                     "tap Save\n"
                                     "tap Proxy\ntype wrong\nanswer OK\n"
                                     "answer Retry\ntype guard-word\nanswer OK\n"
                                     "screen\nquit\n");
    // The first launch opened the panel; the password prompts came in turn.
    EXPECT_NE(out.find("button \"Save\""), std::string::npos) << out;
    EXPECT_NE(out.find("alert 26 \"Password\" \"Please enter the settings password\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("alert 27 \"Incorrect Password\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Password Set\""), std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
    // The last screen shows the panel again, the password hidden.
    std::string last = out.substr(out.rfind("button \"Save\"") - 600);
    EXPECT_NE(last.find("field \"************\" placeholder=\"Password\""), std::string::npos)
        << last;

    std::string prefs = readFile(home + "/Library/Preferences/net.kestrelapp.kestrel.proxy.json");
    EXPECT_NE(prefs.find("\"proxyEnabled\": \"YES\""), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("\"proxyType\": \"SOCKS5\""), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("\"proxyHost\": \"127.0.0.1\""), std::string::npos) << prefs;
    // The proxy password is in the keychain alone (the proxy needs it as it is), in items
    // only their owner reads; the settings password nowhere in the clear.
    const fs::path keychain = home + "/Library/Keychain";
    EXPECT_EQ(everything(home, keychain).find("proxy-secret"), std::string::npos);
    EXPECT_NE(everything(keychain).find("proxy-secret"), std::string::npos);
    for (auto& item : fs::directory_iterator(keychain))
        EXPECT_EQ(fs::status(item).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << item.path();
    EXPECT_EQ(everything(home).find("guard-word"), std::string::npos);
    fs::remove_all(home);
}

// The unblocking edition sends its very first request, the browser feature switch asked of
// the companion service at start, through the access servers the configuration names.
TEST(ProxyProgram, TheUnblockingEditionsFirstRequestGoesThroughTheAccessServer) {
    const char* port = std::getenv("KESTREL_HTTP_PROXY_PORT");
    const char* log = std::getenv("KESTREL_HTTP_PROXY_LOG");
    if (!port || !log)
        GTEST_SKIP() << "no proxies (scripts/test.d/proxy.sh starts them)";
    const std::string home =
        ::testing::TempDir() + "/kestrel-proxy-unblock-" + std::to_string(::getpid());
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string mark = "unblock-" + std::to_string(::getpid());
    const std::string config = home + "-config.json";
    std::ofstream(config) << R"({"identifierPrefix": "net.kestrelapp",
        "companionBaseAddress": "http://companion.kestrel.invalid/)"
                          << mark << R"(/",
        "companionStreamingAddress": "http://stream.kestrel.invalid/",
        "companionSecureHost": "secure.kestrel.invalid",
        "accessServers": {"pool": {"host": "127.0.0.1", "port": )"
                          << port << R"(},
            "uk": {"host": "127.0.0.1", "port": 1}, "social": {"host": "127.0.0.1", "port": 1},
            "user": "access", "password": "access-pass"}})";
    std::string in = home + "-input.txt";
    std::ofstream(in) << "wait 2\nquit\n";
    std::string cmd = "KESTREL_CONFIG=" + config + " " + std::string(KESTREL_PROGRAM) +
                      " --app-id net.kestrelapp.unblock --home " + home + " < " + in +
                      " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string proxyLog = readFile(log);
    EXPECT_NE(proxyLog.find("GET http://companion.kestrel.invalid/" + mark + "/"),
              std::string::npos)
        << "the proxy never saw the request";
    fs::remove_all(home);
    fs::remove(config);
}
