// The kestrel program as a desktop program: stop signals end it like quit, it brings its own
// companion service when none is configured, it runs installed read-only from any prefix,
// and it opens the files and addresses its command line names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/OneInstance.h"
#include "host/Options.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string freshDir(const std::string& tag) {
    fs::path dir = fs::path(::testing::TempDir()) /
                   ("kestrel-desktop-" + tag + "-" + std::to_string(::getpid()));
    dir = dir.lexically_normal();
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Polls `condition` until it holds or `seconds` pass; true when it held.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A child process with its input on a pipe, its output and errors in files of `dir`.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::string& dir,
            const std::vector<std::string>& env = {})
        : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
        int input[2];
        if (pipe(input) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            for (const auto& e : env) {
                auto eq = e.find('=');
                if (eq == std::string::npos)
                    unsetenv(e.c_str());
                else
                    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
    }
    ~Program() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The exit status once the process ends within `seconds`; −1 for a signal, −2 when it
    // is still running (it is then killed).
    int waitForExit(double seconds) {
        int status = 0;
        bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -2;
        } else {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    static constexpr int kRunning = -100;
    std::string out_, err_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = kRunning;
};

// tests/fixtures/downloads_server.py on a free loopback port, for the slow file it serves.
class FileServer {
public:
    explicit FileServer(const std::string& dir) : portFile_(dir + "/server-port") {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp(
                "python3", "python3",
                (std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/downloads_server.py").c_str(),
                portFile_.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        waitUntil(
            [&] {
                std::ifstream in(portFile_);
                return static_cast<bool>(in >> port_) && port_ > 0;
            },
            20);
    }
    ~FileServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    std::string portFile_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The download's temporary files in the library folder.
std::vector<fs::path> temporaryFiles(const std::string& documents) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(documents, ec))
        if (entry.path().filename().string().starts_with("tempFile"))
            found.push_back(entry.path());
    return found;
}

bool acceptsConnections(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

const std::vector<std::string> kPlayer = {KESTREL_PROGRAM, "--app-id", "net.kestrelapp.marlin",
                                          "--audio",       "null",     "--display",
                                          "none",          "--ui",     "shell"};

std::vector<std::string> playerWithHome(const std::string& home,
                                        std::vector<std::string> more = {}) {
    auto args = kPlayer;
    args.push_back("--home");
    args.push_back(home);
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

// A stop signal in the middle of a download ends the program as quit does: the terminate
// notification, exit status 0, and the partial file either gone or kept with its record to be
// resumed at the next start (as quit keeps one), never left behind on its own.
TEST(Desktop, AStopSignalDuringADownloadEndsLikeQuit) {
    const std::string dir = freshDir("signals");
    FileServer server(dir);
    ASSERT_GT(server.port(), 0);
    // About 400 pieces of 16 KiB, 0.05 s apart: far from done when the signal comes.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                            "/files/Long%20Clip.mp4?size=6553600&slow=0.05";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string home = dir + "/home-" + std::to_string(sig);
        Program kestrel(playerWithHome(home), dir);
        kestrel.send("download " + url);
        const std::string documents = home + "/Documents";
        ASSERT_TRUE(waitUntil(
            [&] {
                auto files = temporaryFiles(documents);
                std::error_code ec;
                return !files.empty() && fs::file_size(files[0], ec) > 0;
            },
            30))
            << kestrel.out();
        kill(kestrel.pid(), sig);
        EXPECT_EQ(kestrel.waitForExit(30), 0) << kestrel.err();
        for (const auto& partial : temporaryFiles(documents))
            if (partial.extension() != ".json")
                EXPECT_TRUE(fs::exists(partial.string() + ".json"))
                    << partial << " is left without the record that resumes it";
        EXPECT_FALSE(fs::exists(documents + "/Long Clip.mp4"));
        const std::string log = readFile(home + "/Library/Caches/kestrel.log");
        EXPECT_NE(log.find("app will terminate"), std::string::npos) << log;
    }
    fs::remove_all(dir);
}

// No companion address configured: the program starts its own service on loopback, the
// browser feature switch is answered by it, and it ends with the program. An explicit
// configuration is used as given: the service it names answers, and none is started.
TEST(Desktop, WithoutACompanionAddressTheProgramBringsItsOwnService) {
    const std::string dir = freshDir("companion");
    const std::string portFile = dir + "/explicit-port";
    pid_t explicitService = fork();
    if (explicitService == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(KESTREL_COMPANION_BINARY, KESTREL_COMPANION_BINARY, "--port", "0", "--port-file",
              portFile.c_str(), "--data", (dir + "/explicit-data").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int explicitPort = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::ifstream in(portFile);
            return static_cast<bool>(in >> explicitPort) && explicitPort > 0;
        },
        20));
    const std::string config = dir + "/explicit.json";
    const std::string host = "127.0.0.1:" + std::to_string(explicitPort);
    std::ofstream(config) << R"({"identifierPrefix": "net.kestrelapp",
        "companionBaseAddress": "http://)"
                          << host << R"(/",
        "companionStreamingAddress": "http://)"
                          << host << R"(/",
        "companionSecureHost": ")"
                          << host << "\"}";
    struct Case {
        const char* name;
        std::string configFile; // empty: the bundle's, which names no companion
        bool ownService;
    };
    for (const Case& c : {Case{"bundle", "", true}, Case{"explicit", config, false}}) {
        SCOPED_TRACE(c.name);
        const std::string home = dir + "/home-" + c.name;
        Program kestrel(
            playerWithHome(home), dir,
            {c.configFile.empty() ? "KESTREL_CONFIG" : "KESTREL_CONFIG=" + c.configFile});
        // The service's "YES" to the browser feature switch is stored once it came.
        const std::string prefs = home + "/Library/Preferences/net.kestrelapp.marlin.json";
        EXPECT_TRUE(waitUntil(
            [&] { return readFile(prefs).find("\"enablebrowser\": true") != std::string::npos; },
            30))
            << readFile(home + "/Library/Caches/kestrel.log");
        kestrel.send("screen");
        kestrel.send("quit");
        EXPECT_EQ(kestrel.waitForExit(30), 0) << kestrel.err();
        EXPECT_NE(kestrel.out().find("button \"Browser\""), std::string::npos) << kestrel.out();
        const std::string log = readFile(home + "/Library/Caches/kestrel.log");
        std::smatch port;
        const bool started =
            std::regex_search(log, port, std::regex(R"(companion service on 127\.0\.0\.1:(\d+))"));
        EXPECT_EQ(started, c.ownService) << log;
        if (started) {
            // Its state lives in the cache folder, and it is gone with the program.
            EXPECT_TRUE(fs::exists(home + "/Library/Caches/companion/port"));
            EXPECT_FALSE(acceptsConnections(std::stoi(port[1].str())));
        }
    }
    // The configured service is no child of the program's: it still runs.
    EXPECT_TRUE(acceptsConnections(explicitPort));
    kill(explicitService, SIGTERM);
    waitpid(explicitService, nullptr, 0);
    fs::remove_all(dir);
}

// Installed into a prefix (with a space in its name) from a build tree that cannot be
// written, then run from that prefix made read-only with a fresh home: the program finds
// its bundle from where it is, copies its first-run files, serves the transfer pages from
// the cache folder and starts the companion installed beside it.
TEST(Desktop, AnInstallRunsReadOnlyFromAnyPrefix) {
    if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace here: read-only mounts cannot be made";
    const std::string dir = freshDir("install");
    const std::string prefix = dir + "/installed prefix";
    const std::string home = dir + "/home";
    fs::create_directories(prefix);
    fs::create_directories(home);
    std::ofstream(dir + "/input.txt") << "screen\nwifi\nquit\n";
    const std::string script = dir + "/run.sh";
    std::ofstream(script)
        << "set -e\n"
           "build=\"$1\"; prefix=\"$2\"; home=\"$3\"; dir=\"$4\"\n"
           "mount --bind -o ro \"$build\" \"$build\"\n"
           "cmake --install \"$build\" --prefix \"$prefix\" >\"$dir/install.log\" 2>&1\n"
           "mount --bind -o ro \"$prefix\" \"$prefix\"\n"
           "cd \"$dir\"\n"
           "env -u KESTREL_RESOURCES -u KESTREL_CONFIG -u XDG_DATA_HOME "
           "-u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME=\"$home\" "
           "\"$prefix/bin/kestrel\" --app-id net.kestrelapp.marlin --audio null "
           "--display none --ui shell --http-port 38080 --ftp-port 38021 "
           "<\"$dir/input.txt\" >\"$dir/out.txt\" 2>\"$dir/err.txt\"\n";
    const std::string command = "unshare -m --propagation private sh " + script + " '" +
                                std::string(KESTREL_BINARY_DIR) + "' '" + prefix + "' '" + home +
                                "' '" + dir + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << readFile(dir + "/install.log") << readFile(dir + "/err.txt");

    const std::string out = readFile(dir + "/out.txt");
    EXPECT_NE(out.find("tile \"Welcome To Marlin\""), std::string::npos) << out;
    EXPECT_NE(out.find("alert 4 \"Wifi Transfer Enabled\""), std::string::npos) << out;
    const std::string cache = home + "/.cache/kestrel/net.kestrelapp.marlin";
    EXPECT_TRUE(fs::is_regular_file(cache + "/WebRoot/web/index.html"));
    EXPECT_FALSE(fs::exists(prefix + "/share/kestrel/resources/WebRoot"));
    EXPECT_NE(readFile(cache + "/kestrel.log").find("companion service on 127.0.0.1:"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(home + "/.local/share/kestrel/net.kestrelapp.marlin/"
                                           "Documents/Welcome To Marlin"));

    // The launcher entry names the program, not where it was installed.
    EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/kestrel-companion"));
    const std::string desktop = readFile(prefix + "/share/applications/kestrel.desktop");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(desktop, exec, std::regex("\nExec=([^\n]*)\n"))) << desktop;
    EXPECT_TRUE(exec[1].str().starts_with("kestrel ")) << exec[1];
    EXPECT_TRUE(exec[1].str().ends_with(" %U")) << exec[1];
    EXPECT_EQ(exec[1].str().find('/'), std::string::npos) << exec[1];
    for (const char* type : {"video/mp4", "video/x-matroska", "audio/mpeg", "application/x-nzb"})
        EXPECT_NE(desktop.find(std::string(type) + ";"), std::string::npos) << type;
    fs::remove_all(dir);
}

// What a launcher's "%U" passes: file addresses and paths of files, or web addresses.
TEST(Desktop, CommandLineWordsAreFilesOrAddresses) {
    const std::string dir = freshDir("words");
    std::ofstream(dir + "/My Clip.mkv") << "x";
    struct Case {
        std::string word;
        bool accepted;
        host::HandedOver::Kind kind;
        std::string value;
    };
    const std::string file = dir + "/My Clip.mkv";
    const std::vector<Case> cases = {
        {"file://" + dir + "/My%20Clip.mkv", true, host::HandedOver::Kind::File, file},
        {"file://localhost" + dir + "/My%20Clip.mkv", true, host::HandedOver::Kind::File, file},
        {file, true, host::HandedOver::Kind::File, file},
        {dir + "/./My Clip.mkv", true, host::HandedOver::Kind::File, file},
        {"http://127.0.0.1/a.mp4", true, host::HandedOver::Kind::Address, "http://127.0.0.1/a.mp4"},
        {"file://elsewhere/My%20Clip.mkv", false, {}, ""},
        {"file://" + dir + "/Missing.mkv", false, {}, ""},
        {dir + "/Missing.mkv", false, {}, ""},
        {dir, false, {}, ""}, // a folder is no file to open
        {"stray", false, {}, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        auto given = host::handedOverFromWord(c.word, error);
        EXPECT_EQ(given.has_value(), c.accepted) << c.word;
        if (given && c.accepted) {
            EXPECT_EQ(given->kind, c.kind) << c.word;
            EXPECT_EQ(given->value, c.value) << c.word;
        }
        if (!c.accepted) {
            EXPECT_FALSE(error.empty()) << c.word;
        }
    }
    fs::remove_all(dir);
}

// A file named on the command line is in the library by the first command; a word that is
// neither a file nor an address is refused before anything starts.
TEST(Desktop, AFileNamedOnTheCommandLineIsOpenedAtLaunch) {
    const std::string dir = freshDir("handover");
    const std::string clip = dir + "/Handed Over.mkv";
    std::ofstream(clip) << "not really a video";
    {
        Program kestrel(playerWithHome(dir + "/home", {clip}), dir);
        kestrel.send("screen");
        kestrel.send("quit");
        EXPECT_EQ(kestrel.waitForExit(30), 0) << kestrel.err();
        EXPECT_NE(kestrel.out().find("tile \"Handed Over.mkv\""), std::string::npos)
            << kestrel.out();
        EXPECT_EQ(readFile(dir + "/home/Documents/Handed Over.mkv"), "not really a video");
        EXPECT_TRUE(fs::exists(clip)); // a copy: the original stays where it was
    }
    Program refused(playerWithHome(dir + "/home2", {dir + "/Nothing Here.mkv"}), dir);
    EXPECT_EQ(refused.waitForExit(30), 2);
    EXPECT_NE(refused.err().find("no such file: " + dir + "/Nothing Here.mkv"), std::string::npos)
        << refused.err();
    EXPECT_FALSE(fs::exists(dir + "/home2"));
    fs::remove_all(dir);
}

namespace {

// The names of the process's children, as the kernel has them (15 characters at most).
std::vector<std::string> childrenOf(pid_t parent) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string stat = readFile(entry.path() / "stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            names.push_back(stat.substr(open + 1, close - open - 1));
    }
    return names;
}

bool hasChildNamed(pid_t parent, const std::string& prefix) {
    for (const auto& name : childrenOf(parent))
        if (name.starts_with(prefix))
            return true;
    return false;
}

} // namespace

// With a display, the web engine's processes start when the first page is needed: the
// browser edition starts them at launch (its start page), a player edition that shows no
// page never does.
TEST(Desktop, OnlyAnEditionThatShowsAPageStartsTheWebEngine) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs the virtual screen (scripts/test.d/xvfb.sh)";
    const std::string dir = freshDir("webengine");
    struct Case {
        const char* edition;
        bool webEngine;
    };
    for (const Case& c : {Case{"marlin", false}, Case{"kestrel", true}}) {
        SCOPED_TRACE(c.edition);
        const std::string home = dir + "/home-" + c.edition;
        Program kestrel({KESTREL_PROGRAM, "--app-id", std::string("net.kestrelapp.") + c.edition,
                         "--home", home, "--audio", "null", "--ui", "shell"},
                        dir);
        // The launch is over once the shell answers.
        kestrel.send("screen");
        ASSERT_TRUE(
            waitUntil([&] { return kestrel.out().find("button ") != std::string::npos; }, 30));
        if (c.webEngine) {
            EXPECT_TRUE(
                waitUntil([&] { return hasChildNamed(kestrel.pid(), "WebKitNetwork"); }, 30))
                << "the browser's start page needs the engine";
        } else {
            // The companion service is the only child the player edition has.
            EXPECT_TRUE(hasChildNamed(kestrel.pid(), "kestrel-compan"));
            EXPECT_FALSE(hasChildNamed(kestrel.pid(), "WebKit"));
        }
        kestrel.send("quit");
        EXPECT_EQ(kestrel.waitForExit(30), 0) << kestrel.err();
    }
    fs::remove_all(dir);
}

namespace {

// A session bus of the test's own, ended with it.
class SessionBus {
public:
    explicit SessionBus(const std::string& dir) : address_("unix:path=" + dir + "/bus") {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork",
                   ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        up_ = waitUntil([&] { return fs::exists(dir + "/bus"); }, 20);
    }
    ~SessionBus() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool up() const { return up_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
    bool up_ = false;
};

} // namespace

// A second launch on the same home hands its file to the running program over the session
// bus and brings it to the front; a launch without files brings it to the front alone. A
// launch on another home runs on its own.
TEST(Desktop, ASecondLaunchHandsItsFileToTheRunningOne) {
    if (std::system("command -v dbus-daemon >/dev/null") != 0)
        GTEST_SKIP() << "needs dbus-daemon";
    const std::string dir = freshDir("second");
    SessionBus bus(dir);
    ASSERT_TRUE(bus.up());
    const std::string busEnv = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
    const std::string home = dir + "/home";
    const std::string clip = dir + "/Second Clip.mkv";
    std::ofstream(clip) << "handed over";
    fs::create_directories(dir + "/first");
    Program first(playerWithHome(home), dir + "/first", {busEnv});
    first.send("screen");
    ASSERT_TRUE(waitUntil(
        [&] { return first.out().find("tile \"Welcome To Marlin\"") != std::string::npos; }, 30))
        << first.err();
    const std::string log = home + "/Library/Caches/kestrel.log";

    struct Case {
        const char* name;
        std::vector<std::string> words;
        size_t raisesAfter; // how many times the first has been brought to the front
    };
    for (const Case& c : {Case{"with a file", {clip}, 1}, Case{"alone", {}, 2}}) {
        SCOPED_TRACE(c.name);
        const std::string runDir = dir + "/" + c.name;
        fs::create_directories(runDir);
        Program second(playerWithHome(home, c.words), runDir, {busEnv});
        EXPECT_EQ(second.waitForExit(30), 0) << second.err();
        EXPECT_NE(
            second.err().find("handed over to the Kestrel running with the home folder " + home),
            std::string::npos)
            << second.err();
        EXPECT_EQ(second.out().find("tile"), std::string::npos);
        EXPECT_TRUE(waitUntil(
            [&] {
                std::string text = readFile(log);
                size_t n = 0;
                for (size_t at = 0;
                     (at = text.find("brought to the front", at)) != std::string::npos; ++at)
                    ++n;
                return n == c.raisesAfter;
            },
            30))
            << readFile(log);
    }
    // The file reached the first program's library.
    EXPECT_EQ(readFile(home + "/Documents/Second Clip.mkv"), "handed over");
    first.send("screen");
    EXPECT_TRUE(waitUntil(
        [&] { return first.out().find("tile \"Second Clip.mkv\"") != std::string::npos; }, 30))
        << first.out();

    // Another home is another program.
    fs::create_directories(dir + "/other");
    Program other(playerWithHome(dir + "/other-home"), dir + "/other", {busEnv});
    other.send("screen");
    other.send("quit");
    EXPECT_EQ(other.waitForExit(30), 0) << other.err();
    EXPECT_NE(other.out().find("tile \"Welcome To Marlin\""), std::string::npos);

    first.send("quit");
    EXPECT_EQ(first.waitForExit(30), 0) << first.err();
    fs::remove_all(dir);
}

TEST(Desktop, TheBusNameIsValidAndOwnToTheHome) {
    struct Case {
        std::string identifier, home;
    };
    const std::vector<Case> cases = {
        {"net.kestrelapp.marlin", "/home/a/.local/share/kestrel/net.kestrelapp.marlin"},
        {"net.kestrelapp.mp3.free", "/tmp/x"},
        {"com.example.3d-player", "/tmp/x"},
        {"single", "/tmp/x"},
        {"odd..dots.", "/tmp/with space"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        std::string name = host::OneInstance::nameFor(c.identifier, c.home);
        EXPECT_TRUE(std::regex_match(
            name, std::regex(R"([A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+)")))
            << name;
        EXPECT_LE(name.size(), 255u);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_NE(host::OneInstance::nameFor("net.kestrelapp.marlin", "/tmp/a"),
              host::OneInstance::nameFor("net.kestrelapp.marlin", "/tmp/b"));
    EXPECT_EQ(host::OneInstance::nameFor("net.kestrelapp.marlin", "/tmp/a"),
              host::OneInstance::nameFor("net.kestrelapp.marlin", "/tmp/a"));
}
