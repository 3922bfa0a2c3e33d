// Shared by the download tests: the loopback stand-in server (files, Dropbox's API, the
// subtitle database), a started controller over a temporary home, and small helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "../app/AppTestSupport.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/ui/Alert.h"

namespace kestrel::test {

namespace fs = std::filesystem;

// A child process started for one test and ended with it.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

// The port a child wrote into its port file, waited for (bounded); 0 when it never came.
inline int waitForPort(const std::string& portFile) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0)
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

// tests/fixtures/downloads_server.py on a free loopback port.
class StandIn {
public:
    // Files under /static/ come from `dir`.
    explicit StandIn(const std::string& dir)
        : portFile_(dir + "/standin-port"),
          child_({"python3",
                  std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/downloads_server.py",
                  portFile_, dir}) {
        port_ = waitForPort(portFile_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    std::string portFile_;
    Child child_;
    int port_ = 0;
};

struct HttpResult {
    long status = 0;
    std::string body, location;
};

// A plain request from outside the application (as the user's browser or a test would
// make it); redirects are reported, not followed.
inline HttpResult http(const std::string& url, const std::string& post = {}, bool isPost = false) {
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // The Location header as sent: a redirect to an application's own scheme is no address
    // curl would resolve.
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            std::string line(d, s * n);
            if (line.size() > 9 &&
                (line.starts_with("Location:") || line.starts_with("location:"))) {
                line = line.substr(9);
                while (!line.empty() && (line.front() == ' '))
                    line.erase(line.begin());
                while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                    line.pop_back();
                *static_cast<std::string*>(u) = line;
            }
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.location);
    if (isPost || !post.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
    }
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    }
    curl_easy_cleanup(c);
    return r;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The bytes the stand-in serves for a file of n bytes.
inline std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i % 256);
    return out;
}

inline bool waitUntil(const std::function<bool()>& condition, double seconds = 30) {
    return platform::RunLoop::main().runUntil(condition, seconds);
}

// Names in a folder that begin with a prefix.
inline std::vector<std::string> namesStartingWith(const std::string& folder,
                                                  const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix))
            out.push_back(it->path().filename().string());
    return out;
}

// A started controller over a temporary home, with its own keychain.
struct ControllerRun {
    std::string home;
    std::unique_ptr<AppRun> run;
    std::unique_ptr<platform::FileKeychain> keychain;
    BrowseriPadViewController* c = nullptr;

    ControllerRun(const std::string& tag, const std::string& edition, const Config& config)
        : home(makeTempDir(tag)) {
        run = std::make_unique<AppRun>(home, edition);
        Config::setShared(config);
        keychain = std::make_unique<platform::FileKeychain>(home + "/Library/keychain");
        platform::Keychain::setShared(keychain.get());
        run->delegate.viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        c = run->delegate.viewController.get();
        c->view();
        c->stopBackground();
    }
    ~ControllerRun() {
        platform::Keychain::setShared(nullptr);
        run.reset();
        // Let what the controller let go of finish on the loop before the folder goes.
        platform::RunLoop::main().runFor(0.05);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    std::string docs() const { return run->docs(); }
    std::string privateDocs() const { return run->privateDocs(); }
    std::shared_ptr<platform::ui::AlertView> frontAlert() const {
        return platform::ui::Window::shared().frontAlert();
    }
};

} // namespace kestrel::test
