// Usenet downloads as a person meets them: the kestrel program's shell, a real home folder, a
// handed-over .nzb, the settings panel, the download table and the files in the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "scripted_server.h"
#include "yenc_writer.h"

namespace fs = std::filesystem;
using namespace usenet_test;

namespace {

// The kestrel program on a pipe: commands in, the shell's lines out, the log on its error
// output into a file.
class Session {
public:
    Session(const std::string& home, const std::string& config) {
        // A program that ended must fail the test, not end it.
        std::signal(SIGPIPE, SIG_IGN);
        errPath_ = home + ".stderr";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            if (!config.empty())
                ::setenv("KESTREL_CONFIG", config.c_str(), 1);
            else
                ::unsetenv("KESTREL_CONFIG");
            ::execl(KESTREL_PROGRAM, KESTREL_PROGRAM, "--app-id", "net.kestrelapp.marlin", "--home",
                    home.c_str(), "--ui", "shell", "--audio", "null", "--display", "none", "--log",
                    "-", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Session() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0)
            ::close(in_);
        if (out_ >= 0)
            ::close(out_);
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        (void)!::write(in_, text.data(), text.size());
    }

    // Waits until the output (after what earlier waits consumed) holds `needle`, asking for
    // the screen every second meanwhile.
    bool waitFor(const std::string& needle, double seconds = 60) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto nextScreen = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            size_t at = text_.find(needle, mark_);
            if (at != std::string::npos) {
                mark_ = at + needle.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= nextScreen) {
                send("screen");
                nextScreen += std::chrono::seconds(1);
            }
            readSome(200);
        }
        return false;
    }

    // Quits and returns the exit status.
    int quit() {
        send("quit");
        ::close(in_);
        in_ = -1;
        while (readSome(1000))
            ;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& text() const { return text_; }
    std::string log() const { return read_file(errPath_); }

private:
    bool readSome(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[8192];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string text_;
    size_t mark_ = 0;
    std::string errPath_;
};

struct Fixture {
    fs::path dir;
    std::string home, config;
    explicit Fixture(const std::string& tag) {
        dir =
            fs::temp_directory_path() / ("kestrel-usenet-" + tag + "-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        home = (dir / "home").string();
        // The bundle's configuration with Usenet downloads switched on.
        std::string text = read_file(std::string(KESTREL_BINARY_DIR) + "/resources/config.json");
        size_t at = text.find("\"usenet\": false");
        if (at != std::string::npos)
            text.replace(at, 15, "\"usenet\": true");
        config = (dir / "config.json").string();
        write_file(config, text);
    }
    ~Fixture() { fs::remove_all(dir); }
    std::string incoming() const { return home + "/Library/Caches/tmp/nzbs"; }
    std::string docs() const { return home + "/Documents"; }
};

struct Post {
    std::string name, data;
    std::vector<std::string> ids;
};

// Posts the files to the server and writes the .nzb that describes them.
std::vector<Post> makeNzb(ScriptedNewsServer& server, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<Post> posts;
    std::vector<NzbFile> doc;
    for (const auto& [name, data] : files) {
        Post p{name, data, {}};
        NzbFile f{"kestrel - \"" + name + "\" yEnc", {"alt.binaries.test"}, {}};
        auto parts = yenc_split(data, name, 16000);
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string id = name + "." + std::to_string(i) + "@shell";
            server.add_article(id, parts[i]);
            f.segments.push_back(
                {static_cast<int>(i + 1), static_cast<int64_t>(parts[i].size()), id});
            p.ids.push_back(id);
        }
        doc.push_back(f);
        posts.push_back(p);
    }
    write_file(path, nzb_document(doc));
    return posts;
}

// Fills the settings panel as a person does and saves it.
void configure(Session& s, const std::string& port, const std::string& speedLimit = "",
               const std::string& user = "", const std::string& password = "") {
    for (auto [field, value] :
         std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1"},
                                                          {"Port", port},
                                                          {"Username", user},
                                                          {"Password", password},
                                                          {"Connections", "3"},
                                                          {"Speed limit (KiB/s)", speedLimit}}) {
        s.send("tap \"" + field + "\"");
        s.send("type \"" + value + "\"");
    }
    s.send("tap Save");
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd); // nothing listens there now
    return ntohs(a.sin_port);
}

} // namespace

// A .nzb handed over before any server is set: the settings panel and "Usenet Configuration".
// A server that refuses: "SERVER DEAD" and "Could not connect.". The right one: progress rows
// in the table, then the files byte for byte in Documents/<nzb name>/ and "Complete".
TEST(UsenetShell, FirstUseFromAHandedOverNzbToTheFilesInTheLibrary) {
    Fixture fx("first");
    ScriptedNewsServer server;
    auto posts =
        makeNzb(server, (fx.dir / "Holiday Pictures.nzb").string(),
                {{"beach.jpg", random_bytes(160000, 11)}, {"notes.txt", random_bytes(40000, 12)}});
    Session s(fx.home, fx.config);
    s.send("import \"" + (fx.dir / "Holiday Pictures.nzb").string() + "\"");
    ASSERT_TRUE(s.waitFor("alert 0 \"Usenet Configuration\" \"Please configure the usenet "
                          "server\" buttons: \"Cancel\""))
        << s.text();
    s.send("answer Cancel");
    ASSERT_TRUE(s.waitFor("field \"\" placeholder=\"Host\"")) << s.text();
    // It waits for a server in the incoming folder, not in the library.
    EXPECT_TRUE(fs::exists(fx.incoming() + "/Holiday Pictures.nzb"));
    EXPECT_FALSE(fs::exists(fx.docs() + "/Holiday Pictures.nzb"));

    configure(s, std::to_string(closedPort()));
    ASSERT_TRUE(s.waitFor("alert 0 \"Could not connect.\" \"Please check connection settings\" "
                          "buttons: \"Cancel\""))
        << s.text();
    s.send("answer Cancel");
    ASSERT_TRUE(s.waitFor("placeholder=\"Host\"")) << "the settings are shown again";
    // The panel says why.
    EXPECT_TRUE(s.waitFor("cannot connect to 127.0.0.1: Connection refused")) << s.text();
    EXPECT_NE(s.log().find("SERVER DEAD"), std::string::npos);
    EXPECT_EQ(s.log().find("SERVER OK"), std::string::npos);

    // The limit keeps the transfer slow enough to watch.
    configure(s, std::to_string(server.port()), "40");
    ASSERT_TRUE(s.waitFor("row \"beach.jpg\"")) << s.text();
    ASSERT_TRUE(s.waitFor("KiB/sec - ")) << s.text();
    ASSERT_TRUE(s.waitFor("section \"Complete\"", 90)) << s.text();
    EXPECT_NE(s.log().find("SERVER OK"), std::string::npos);
    for (const auto& p : posts)
        EXPECT_EQ(read_file(fx.docs() + "/Holiday Pictures/" + p.name), p.data) << p.name;
    EXPECT_TRUE(fs::is_empty(fx.incoming()));
    // A file that is no .nzb is said to be one in the table, and leaves nothing behind.
    write_file((fx.dir / "noise.nzb").string(), random_bytes(3000, 13));
    s.send("import \"" + (fx.dir / "noise.nzb").string() + "\"");
    ASSERT_TRUE(s.waitFor("row \"noise.nzb\" detail=\"not a readable .nzb: nothing to fetch\""))
        << s.text();
    EXPECT_TRUE(fs::is_empty(fx.incoming()));
    EXPECT_TRUE(fs::is_empty(fx.home + "/Library/Caches/tmp/complete"));
    EXPECT_FALSE(fs::exists(fx.docs() + "/noise"));
    // The library shows the new folder; the download table hides at the button.
    s.send("tap Downloads");
    ASSERT_TRUE(s.waitFor("tile \"Holiday Pictures\"")) << s.text();
    EXPECT_EQ(s.quit(), 0);
}

// A download cut short by the end of the program: at the next start "Resume" offers it, "OK"
// finishes it, and the parts written before are not fetched again.
TEST(UsenetShell, RestartOffersToResumeAndFetchesOnlyWhatIsMissing) {
    Fixture fx("resume");
    ScriptedNewsServer server;
    auto posts = makeNzb(server, (fx.dir / "Show.nzb").string(),
                         {{"episode.mkv", random_bytes(100000, 21)}});
    server.set_missing(posts[0].ids[3]);
    {
        Session s(fx.home, fx.config);
        s.send("import \"" + (fx.dir / "Show.nzb").string() + "\"");
        ASSERT_TRUE(s.waitFor("\"Usenet Configuration\"")) << s.text();
        s.send("answer Cancel");
        configure(s, std::to_string(server.port()));
        ASSERT_TRUE(s.waitFor("section \"Incomplete\"")) << s.text();
        ASSERT_TRUE(s.waitFor("row \"episode.mkv\" detail=\"failed: 1 of 7 segments missing"))
            << s.text();
        EXPECT_EQ(s.quit(), 0);
    }
    EXPECT_TRUE(fs::exists(fx.incoming() + "/Show.nzb"));
    EXPECT_FALSE(fs::exists(fx.docs() + "/Show"));
    server.clear_missing(posts[0].ids[3]);

    Session s(fx.home, fx.config);
    ASSERT_TRUE(s.waitFor("alert 30 \"Resume\" \"Would you like to resume downloads?\" buttons: "
                          "\"Cancel\" \"OK\""))
        << s.text();
    s.send("answer OK");
    ASSERT_TRUE(s.waitFor("section \"Complete\"")) << s.text();
    EXPECT_EQ(read_file(fx.docs() + "/Show/episode.mkv"), posts[0].data);
    for (size_t i = 0; i < posts[0].ids.size(); ++i)
        EXPECT_EQ(server.body_requests(posts[0].ids[i]), i == 3 ? 2 : 1) << i;
    EXPECT_EQ(s.quit(), 0);
    // Nothing waits any more: no offer to resume.
    Session third(fx.home, fx.config);
    third.send("wait 1");
    EXPECT_FALSE(third.waitFor("\"Resume\"", 4));
    EXPECT_EQ(third.quit(), 0);
}

// Against the real INN2 of the test script, with its login: the password typed into the panel
// goes to the keychain, never into the settings file.
TEST(UsenetShell, DownloadsFromInnWithALogin) {
    const char* port = std::getenv("KESTREL_INN_PORT");
    const char* nzb = std::getenv("KESTREL_INN_NZB");
    const char* expected = std::getenv("KESTREL_INN_EXPECTED");
    const char* user = std::getenv("KESTREL_INN_USER");
    const char* passwordFile = std::getenv("KESTREL_INN_PASSWORD_FILE");
    if (!port || !nzb || !expected || !user || !passwordFile)
        GTEST_SKIP() << "KESTREL_INN_PORT is not set: no INN2 news server was started";
    std::string password = read_file(passwordFile);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    Fixture fx("inn");
    fs::copy_file(nzb, fx.dir / "Inn Post.nzb");
    Session s(fx.home, fx.config);
    s.send("import \"" + (fx.dir / "Inn Post.nzb").string() + "\"");
    ASSERT_TRUE(s.waitFor("\"Usenet Configuration\"")) << s.text();
    s.send("answer Cancel");
    configure(s, port, "", user, password);
    ASSERT_TRUE(s.waitFor("section \"Complete\"", 120)) << s.text() << s.log();
    int files = 0;
    for (const auto& e : fs::directory_iterator(expected)) {
        ++files;
        EXPECT_TRUE(read_file(fx.docs() + "/Inn Post/" + e.path().filename().string()) ==
                    read_file(e.path().string()))
            << e.path().filename();
    }
    EXPECT_EQ(files, 2);
    EXPECT_EQ(s.quit(), 0);
    std::string settings = read_file(fx.home + "/Library/Preferences/net.kestrelapp.marlin.json");
    EXPECT_NE(settings.find("nzbHost"), std::string::npos);
    EXPECT_EQ(settings.find(password), std::string::npos);
}

// Without the configuration's switch no edition offers Usenet downloads: a handed-over .nzb is
// an ordinary file of the library, and nothing asks for a server.
TEST(UsenetShell, WithoutTheSwitchANzbIsAnOrdinaryFile) {
    Fixture fx("off");
    ScriptedNewsServer server;
    makeNzb(server, (fx.dir / "Plain.nzb").string(), {{"x.bin", random_bytes(1000, 31)}});
    fs::create_directories(fx.incoming());
    write_file(fx.incoming() + "/Old.nzb", read_file((fx.dir / "Plain.nzb").string()));
    Session s(fx.home, "");
    s.send("import \"" + (fx.dir / "Plain.nzb").string() + "\"");
    ASSERT_TRUE(s.waitFor("tile \"Plain.nzb\"")) << s.text();
    s.send("tap \"Plain.nzb\"");
    s.send("wait 1");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.text().find("Usenet Configuration"), std::string::npos) << s.text();
    EXPECT_EQ(s.text().find("\"Resume\""), std::string::npos) << s.text();
    EXPECT_EQ(s.text().find("placeholder=\"Host\""), std::string::npos) << s.text();
    EXPECT_TRUE(fs::exists(fx.docs() + "/Plain.nzb"));
    EXPECT_EQ(server.connections(), 0);
}
