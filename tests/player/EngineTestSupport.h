// Shared pieces of the playback tests: the generated media files and a delegate that
// records what the player tells it.
#pragma once

#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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

inline std::string fixture(const std::string& name) { return fixtureDir() + "/" + name; }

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
