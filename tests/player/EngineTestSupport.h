// Shared pieces of the playback tests: the generated media files and a delegate that
// records what the player tells it.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "player/APlayer.h"
#include "player/Player.h"

// Makes the fixtures once per test program (the script keeps files it made before).
inline const std::string& fixtureDir() {
    static const std::string dir = [] {
        std::string d = std::string(KESTREL_BINARY_DIR) + "/player-fixtures";
        // Test programs run side by side: one makes the fixtures, the others wait for it.
        std::string cmd = "flock " + d + ".lock " + std::string(KESTREL_SOURCE_DIR) +
                          "/tests/fixtures/make_player_fixtures.sh " + d + " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        EXPECT_EQ(rc, 0) << "fixture script failed";
        return d;
    }();
    return dir;
}

inline std::string fixture(const std::string& name) {
    return fixtureDir() + "/" + name;
}

class RecordingDelegate : public ZNPlayerDelegate, public ZNMkvPlayerDelegate {
public:
    void setProgressDuration(int progress, int duration) override {
        std::lock_guard l(mutex);
        reports.emplace_back(progress, duration);
        if (onProgress)
            onProgress(progress);
    }
    float getSeekTo() override { return seekTo; }
    bool audioLagPause() override { return lagCorrection; }
    void stopPlaying() override { add("stopPlaying"); }
    void audioStart() override { add("audioStart"); }
    void vidEnded() override { add("vidEnded"); }
    void add(const std::string& e) {
        std::lock_guard l(mutex);
        events.push_back(e);
    }

    std::vector<std::pair<int, int>> progress() {
        std::lock_guard l(mutex);
        return reports;
    }
    std::vector<std::string> eventList() {
        std::lock_guard l(mutex);
        return {events.begin(), events.end()};
    }

    std::mutex mutex;
    std::vector<std::pair<int, int>> reports;
    std::vector<std::string> events;
    std::function<void(int)> onProgress;
    float seekTo = 0;
    bool lagCorrection = true;
};

// A loopback web server for one file: it sends every file whole and ignores Range, as
// python's own http.server does; or it answers ranges; or it closes the connection after
// `cutAt` bytes, short of the length it announced.
class FileServer {
public:
    enum class Ranges { Ignored, Answered, CutShort };
    FileServer(const std::string& file, Ranges ranges, size_t cutAt = 0) {
        std::filesystem::remove(portFile_);
        auto size =
            std::to_string(ranges == Ranges::CutShort ? cutAt : std::filesystem::file_size(file));
        const char* mode = ranges == Ranges::Answered   ? "ranges"
                           : ranges == Ranges::CutShort ? "cut"
                                                        : "whole";
        pid_ = fork();
        if (pid_ == 0) {
            std::string script =
                std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/stall_server.py";
            // Without a cut the pause comes after the last byte: none.
            execlp("python3", "python3", script.c_str(), portFile_.c_str(), file.c_str(),
                   size.c_str(), "0", mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream(portFile_) >> port_;
        }
    }
    ~FileServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(portFile_);
        std::filesystem::remove(portFile_ + ".log");
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    std::string url(const std::string& name) const {
        return port_.empty() ? "" : "http://127.0.0.1:" + port_ + "/" + name;
    }

private:
    std::string portFile_ =
        std::string(KESTREL_BINARY_DIR) + "/file-server-port-" + std::to_string(getpid());
    std::string port_;
    pid_t pid_ = -1;
};
