// The keychain in a real keyring: GNOME Keyring's Secret Service on a session bus of the
// test's own, unlocked as at a desktop login.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/secrets/SecretServiceKeychain.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every byte of every file below `folder`.
std::string everything(const fs::path& folder) {
    std::string all;
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file())
            all += readFile(entry.path());
    return all;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& input = {}) {
    int in[2];
    if (pipe(in) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        ADD_FAILURE() << "cannot write to " << args[0];
    close(in[1]);
    return pid;
}

// One bus and one keyring for the whole test program: libsecret keeps its connection to the
// first bus it met for the life of the process.
class Keyring {
public:
    static Keyring& shared() {
        static Keyring keyring;
        return keyring;
    }
    bool up() const { return up_; }
    const std::string& dir() const { return dir_; }

    ~Keyring() {
        for (pid_t pid : {keyring_, bus_})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        fs::remove_all(dir_);
    }

private:
    Keyring() {
        dir_ = ::testing::TempDir() + "/kestrel-keyring-" + std::to_string(::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/run");
        fs::permissions(dir_ + "/run", fs::perms::owner_all);
        if (std::system("command -v gnome-keyring-daemon >/dev/null && "
                        "command -v dbus-daemon >/dev/null") != 0)
            return;
        const std::string address = "unix:path=" + dir_ + "/run/bus";
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address});
        if (!waitFor([&] { return fs::exists(dir_ + "/run/bus"); }))
            return;
        // The keyring's files, its control socket and the bus are all the test's own.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        // "--unlock" with the password on its input: the login keyring is made and unlocked,
        // and becomes the default collection.
        keyring_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  "login-password");
        up_ = waitFor([&] {
            return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                               "/org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "
                               "string:org.freedesktop.secrets >/dev/null 2>&1") == 0;
        });
    }
    template <class F> static bool waitFor(F condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_;
    pid_t bus_ = -1, keyring_ = -1;
    bool up_ = false;
};

} // namespace

// Without a session bus no keyring is tried: the file keychain stays, and the log says so
// once, naming no secret.
TEST(SecretKeychain, WithoutASessionBusTheFilesStayAndTheLogSaysSo) {
    const std::string saved =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string dir = ::testing::TempDir() + "/kestrel-nobus-" + std::to_string(::getpid());
    fs::remove_all(dir);
    platform::LogCapture log;
    platform::FileKeychain files(dir);
    std::unique_ptr<platform::SecretServiceKeychain> keyring;
    platform::Keychain& chosen = platform::chooseKeychain(files, dir, keyring);
    EXPECT_EQ(&chosen, &files);
    EXPECT_FALSE(keyring);
    EXPECT_EQ(log.count("secrets are kept in files"), 1u);
    ASSERT_TRUE(chosen.setPassword("proxy", "settings", "in-a-file"));
    EXPECT_NE(everything(dir).find("in-a-file"), std::string::npos);
    if (!saved.empty())
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    fs::remove_all(dir);
}

// Items live in the keyring, never in a file; each home's items are its own.
TEST(SecretKeychain, ItemsLiveInTheKeyringAndEachHomeSeesOnlyItsOwn) {
    auto& ring = Keyring::shared();
    if (!ring.up())
        GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are needed";
    platform::LogCapture log;
    const std::string homeA = ring.dir() + "/homeA/Keychain",
                      homeB = ring.dir() + "/homeB/Keychain";
    auto a = platform::SecretServiceKeychain::connect(homeA);
    auto b = platform::SecretServiceKeychain::connect(homeB);
    ASSERT_TRUE(a && b);
    const std::string secret = "s3cr3t-\"quoted\"-ünïcode";
    struct Step {
        const char* service;
        const char* account;
        std::string password;
    };
    for (const Step& s :
         {Step{"proxy", "settings", secret}, Step{"usenet", "news.example.com", "u-pass"},
          Step{"dropbox", "token", "dbx-token"}})
        ASSERT_TRUE(a->setPassword(s.service, s.account, s.password)) << s.service;
    EXPECT_EQ(a->password("proxy", "settings"), secret);
    EXPECT_EQ(a->password("usenet", "news.example.com"), "u-pass");
    EXPECT_FALSE(a->password("proxy", "nobody"));
    // The other home has none of them, and its own item does not disturb the first's.
    EXPECT_FALSE(b->password("proxy", "settings"));
    ASSERT_TRUE(b->setPassword("proxy", "settings", "b-secret"));
    EXPECT_EQ(a->password("proxy", "settings"), secret);
    EXPECT_EQ(b->password("proxy", "settings"), "b-secret");
    // Storing again replaces; deleting removes.
    ASSERT_TRUE(a->setPassword("proxy", "settings", "changed"));
    EXPECT_EQ(a->password("proxy", "settings"), "changed");
    EXPECT_TRUE(a->deletePassword("usenet", "news.example.com"));
    EXPECT_FALSE(a->password("usenet", "news.example.com"));
    // No file of the homes holds a secret (the keyring's own file is encrypted).
    for (const char* clear : {"changed", "dbx-token", "b-secret"}) {
        EXPECT_EQ(everything(ring.dir() + "/homeA").find(clear), std::string::npos);
        EXPECT_EQ(everything(ring.dir() + "/data").find(clear), std::string::npos) << clear;
    }
    for (auto& line : log.lines())
        for (const char* clear : {"changed", "dbx-token", "b-secret", "u-pass"})
            EXPECT_EQ(line.find(clear), std::string::npos) << line;
}

// Items a file keychain already holds move into the keyring once; their files go, a damaged
// file stays where it is, and a later start moves nothing.
TEST(SecretKeychain, FileItemsMoveIntoTheKeyringOnce) {
    auto& ring = Keyring::shared();
    if (!ring.up())
        GTEST_SKIP() << "gnome-keyring-daemon and dbus-daemon are needed";
    const std::string folder = ring.dir() + "/homeC/Keychain";
    platform::FileKeychain files(folder);
    ASSERT_TRUE(files.setPassword("proxy", "settings", "old-proxy"));
    ASSERT_TRUE(files.setPassword("dropbox", "refresh", "old-token"));
    std::ofstream(files.itemPath("usenet", "broken")) << "{\"password\": ";

    platform::LogCapture log;
    std::unique_ptr<platform::SecretServiceKeychain> keyring;
    platform::Keychain& chosen = platform::chooseKeychain(files, folder, keyring);
    ASSERT_TRUE(keyring);
    EXPECT_EQ(&chosen, keyring.get());
    EXPECT_EQ(chosen.password("proxy", "settings"), "old-proxy");
    EXPECT_EQ(chosen.password("dropbox", "refresh"), "old-token");
    EXPECT_FALSE(fs::exists(files.itemPath("proxy", "settings")));
    EXPECT_FALSE(fs::exists(files.itemPath("dropbox", "refresh")));
    EXPECT_TRUE(fs::exists(files.itemPath("usenet", "broken")));
    EXPECT_EQ(everything(folder).find("old-"), std::string::npos);
    EXPECT_EQ(log.count("2 items moved from files into the keyring"), 1u);

    std::unique_ptr<platform::SecretServiceKeychain> again;
    platform::chooseKeychain(files, folder, again);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->moveItemsFrom(files), 0);
    EXPECT_EQ(again->password("proxy", "settings"), "old-proxy");
    EXPECT_EQ(log.count("moved from files"), 1u);
    EXPECT_EQ(log.count("secrets are kept in files"), 0u);
}
