// What the proxy suites share: the fixture origin server, the proxies the test script
// started, and a recorder of a connection's events.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/RunLoop.h"
#include "platform/net/URLConnection.h"

namespace kestrel::test {

// tests/fixtures/http_server.py on a free loopback port.
class OriginServer {
public:
    OriginServer() {
        portFile_ = ::testing::TempDir() + "/proxy-origin-port-" + std::to_string(::getpid());
        std::filesystem::remove(portFile_);
        pid_ = fork();
        if (pid_ == 0) {
            std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/http_server.py";
            execlp("python3", "python3", script.c_str(), portFile_.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            std::ifstream in(portFile_);
            in >> port_;
            if (port_ == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~OriginServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string portFile_;
};

// A proxy the test script started: its port and its log.
struct RealProxy {
    int port = 0;
    std::string log;

    static std::optional<RealProxy> fromEnvironment(const char* portVar, const char* logVar) {
        const char* port = std::getenv(portVar);
        const char* log = std::getenv(logVar);
        if (!port || !*port || !log || !*log)
            return std::nullopt;
        return RealProxy{std::atoi(port), log};
    }

    std::string logText() const {
        std::ifstream in(log, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits a while for the proxy to have written the text.
    bool logged(const std::string& text, double seconds = 10) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (logText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    size_t count(const std::string& text) const {
        std::string all = logText();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
};

inline int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A unique word for this run, to find one request in a proxy's log.
inline std::string uniqueMark(const std::string& what) {
    static int n = 0;
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

struct Recorder : platform::net::URLConnectionDelegate {
    std::vector<platform::net::URLResponse> responses;
    std::vector<std::string> chunks;
    std::vector<std::string> redirects;
    std::string body;
    std::optional<platform::net::URLError> error;
    bool finished = false;

    std::optional<platform::net::URLRequest>
    willSendRequest(platform::net::URLConnection&, const platform::net::URLRequest& r,
                    const platform::net::URLResponse& from) override {
        redirects.push_back(std::to_string(from.statusCode) + " " + r.url);
        return r;
    }
    void didReceiveResponse(platform::net::URLConnection&,
                            const platform::net::URLResponse& r) override {
        responses.push_back(r);
    }
    void didReceiveData(platform::net::URLConnection&, std::string_view d) override {
        body.append(d);
        chunks.emplace_back(d);
    }
    void didFailWithError(platform::net::URLConnection&,
                          const platform::net::URLError& e) override {
        error = e;
    }
    void didFinishLoading(platform::net::URLConnection&) override { finished = true; }
    bool done() const { return finished || error.has_value(); }
};

// Loads the request on the main loop to its end (or the bound).
inline bool load(Recorder& r, platform::net::URLRequest request, double seconds = 30) {
    auto c = platform::net::URLConnection::create(std::move(request), &r);
    bool ended = platform::RunLoop::main().runUntil([&] { return r.done(); }, seconds);
    if (!ended)
        c->cancel();
    return ended;
}

} // namespace kestrel::test
