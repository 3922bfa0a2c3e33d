// Shared helpers of the transfer suites: a scratch home, clients run off the main thread
// while the main run loop serves the servers' events, and a small raw FTP control client.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RunLoop.h"

namespace transfertest {

namespace fs = std::filesystem;

inline fs::path makeScratch(const std::string& tag) {
    fs::path dir =
        fs::temp_directory_path() / ("kestrel-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    return fs::canonical(dir);
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(random());
    return s;
}

// Files below `dir` that are deleted or replaced but still held open by this process: each
// keeps its disk space until the last reference goes.
inline std::vector<std::string> deletedFilesHeldOpen(const fs::path& dir) {
    std::vector<std::string> held;
    const std::string prefix = dir.string() + "/", suffix = " (deleted)";
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::string target = fs::read_symlink(it->path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0 && target.size() > suffix.size() &&
            target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
            held.push_back(target);
        }
        ec.clear();
    }
    return held;
}

// Turns the main run loop until no file below `dir` is held open after its deletion.
inline std::vector<std::string> deletedFilesStillHeldAfter(const fs::path& dir, double seconds) {
    platform::RunLoop::main().runUntil([&] { return deletedFilesHeldOpen(dir).empty(); }, seconds);
    return deletedFilesHeldOpen(dir);
}

// Runs `work` on its own thread while the main run loop turns; returns when it ended.
inline void runOffMain(const std::function<void()>& work, double timeoutSeconds = 120) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
        platform::RunLoop::main().post([] {});
    });
    platform::RunLoop::main().runUntil([&] { return done.load(); }, timeoutSeconds);
    t.join();
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command off the main thread; stdout and stderr are both collected.
inline CommandResult runCommand(const std::string& command, double timeoutSeconds = 120) {
    CommandResult result;
    runOffMain(
        [&] {
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            if (!pipe)
                return;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
                result.output.append(buf, n);
            int status = ::pclose(pipe);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        },
        timeoutSeconds);
    return result;
}

// A loopback connection; `from` picks the client's own loopback address (127.0.0.from), so
// that one test can play several hosts.
inline int connectTo(std::uint16_t port, int from = 1) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != 1) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(from));
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Reads `fd` to its end, stopping once for `pauseSeconds` after the first `before` bytes: a
// player paused on a streamed file. The small receive buffer makes the sender wait on it.
inline std::string readWithPause(int fd, size_t before, double pauseSeconds) {
    std::string out;
    char buf[16384];
    bool paused = false;
    for (;;) {
        if (!paused && out.size() >= before) {
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
            paused = true;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

inline void shrinkReceiveBuffer(int fd) {
    int size = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking FTP control connection; use it from a thread other than the main one.
class RawFtp {
public:
    explicit RawFtp(std::uint16_t port, int from = 1) : fd_(connectTo(port, from)) {}
    ~RawFtp() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // One reply line (without CR LF); "" when the connection ended or timed out.
    std::string line() {
        for (;;) {
            size_t at = buffer_.find("\r\n");
            if (at != std::string::npos) {
                std::string l = buffer_.substr(0, at);
                buffer_.erase(0, at + 2);
                return l;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // A whole reply: the lines of a multi-line reply joined with "\n".
    std::string reply() {
        std::string first = line();
        if (first.size() < 4 || first[3] != '-')
            return first;
        std::string all = first;
        for (;;) {
            std::string next = line();
            all += "\n" + next;
            if (next.empty() ||
                (next.size() >= 4 && next.compare(0, 3, first, 0, 3) == 0 && next[3] == ' '))
                return all;
        }
    }
    std::string command(const std::string& text) {
        sendAll(fd_, text + "\r\n");
        return reply();
    }
    bool login(const std::string& user, const std::string& password) {
        command("USER " + user);
        return command("PASS " + password).rfind("230", 0) == 0;
    }
    // PASV, then connects to the port it names; −1 on failure.
    int passiveData() {
        std::string r = command("PASV");
        int h1, h2, h3, h4, p1, p2;
        if (std::sscanf(r.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3,
                        &h4, &p1, &p2) != 6)
            return -1;
        return connectTo(static_cast<std::uint16_t>(p1 * 256 + p2));
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buffer_;
};

} // namespace transfertest
