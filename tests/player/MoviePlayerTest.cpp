// The system movie player over generated clips, on the null audio device and no screen.
#include <thread>

#include <gtest/gtest.h>

#include "platform/AudioQueue.h"
#include "platform/MoviePlayer.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"

namespace {

using platform::MoviePlayer;
using State = MoviePlayer::PlaybackState;

std::string fixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/playback/" + name;
}

// Every notification, in order, and whether each came on the main run loop's thread.
struct Watch {
    // Filled only by the three callbacks, in the order in which they run, so the tests can ask
    // what came first and last.
    std::vector<std::string> events;
    bool allOnMain = true;
    std::thread::id main = std::this_thread::get_id();

    // The callbacks keep the address of this object, so a copy would stay empty while the original
    // went on recording. Build it on the thread that runs the main loop, because main is taken
    // from the constructing thread, and before play(), which notifies at once.
    explicit Watch(MoviePlayer& p) {
        auto note = [this](std::string what) {
            allOnMain = allOnMain && std::this_thread::get_id() == main;
            events.push_back(std::move(what));
        };
        p.onReadyToPlay = [note](MoviePlayer&) { note("ready"); };
        p.onPlaybackFinished = [note](MoviePlayer&) { note("finished"); };
        // The notification carries no state, so the state is read from the player when the
        // callback runs. The names stand in the numeric order of PlaybackState; a state added to
        // the enum needs its name at the same place here.
        p.onPlaybackStateChanged = [note](MoviePlayer& m) {
            const char* names[] = {"stopped", "playing", "paused", "interrupted"};
            note(names[static_cast<int>(m.playbackState())]);
        };
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

struct MoviePlayerTest : ::testing::Test {
    void SetUp() override {
        // Both are process-wide settings, so they are put in place before a test creates its
        // player.
        platform::AudioQueue::setBackend("null");
        platform::Display::setShared(platform::Display::make("none"));
    }
    platform::RunLoop& loop = platform::RunLoop::main();
};

TEST_F(MoviePlayerTest, PlaysEachKindToTheEndAndTellsTheMainLoop) {
    struct Case {
        std::string file;
        bool picture;
    };
    for (const Case& k :
         {Case{"short.mp4", true}, Case{"short.m4a", false}, Case{"short.mp3", false}}) {
        // One display serves all three files. Without a fresh starting count, the pictures of the
        // mp4 would be counted for the sound-only files after it.
        auto before = platform::Display::shared()->presentCount();
        auto p = MoviePlayer::create("file://" + fixture(k.file));
        Watch watch(*p);
        p->play();
        ASSERT_TRUE(loop.runUntil([&] { return watch.has("finished"); }, 30)) << k.file;
        EXPECT_TRUE(watch.allOnMain) << k.file;
        // Ready comes before the end; the last word is stopped, then finished.
        EXPECT_EQ(watch.events.front(), "playing") << k.file; // play() says so at once
        EXPECT_TRUE(watch.has("ready")) << k.file;
        // This has to be an assertion that ends the test: with fewer than two events, the unsigned
        // size() - 2 below would wrap round and index far outside the vector.
        ASSERT_GE(watch.events.size(), 3u);
        EXPECT_EQ(watch.events[watch.events.size() - 2], "stopped") << k.file;
        EXPECT_EQ(watch.events.back(), "finished") << k.file;
        EXPECT_EQ(std::count(watch.events.begin(), watch.events.end(), "finished"), 1) << k.file;
        EXPECT_NEAR(p->duration(), 2.0, 0.15) << k.file;
        // Exact equality is meant: once finished, the position is the duration itself, not the
        // time of the last picture or sound.
        EXPECT_DOUBLE_EQ(p->currentPlaybackTime(), p->duration()) << k.file;
        EXPECT_EQ(p->playbackState(), State::Stopped) << k.file;
        EXPECT_EQ(p->presentedFrames() > 0, k.picture) << k.file;
        EXPECT_EQ(platform::Display::shared()->presentCount() > before, k.picture) << k.file;
    }
}

TEST_F(MoviePlayerTest, CurrentTimeSetBeforePlayingIsWherePlayingBegins) {
    auto p = MoviePlayer::create(fixture("short.mp4"));
    Watch watch(*p);
    // With autoplay off, preparing ends at "ready" and leaves the player waiting, so the position
    // can be set before anything has played.
    p->shouldAutoplay = false;
    p->prepareToPlay();
    ASSERT_TRUE(loop.runUntil([&] { return watch.has("ready"); }, 10));
    EXPECT_NE(p->playbackState(), State::Playing); // may not start by itself
    p->setCurrentPlaybackTime(1.2);
    EXPECT_DOUBLE_EQ(p->currentPlaybackTime(), 1.2);
    p->play();
    // Starts above any position in the clip, so the first reading replaces it. The condition below
    // then samples the position each time the loop evaluates it; a start from 0 instead of 1.2
    // would pull the lowest value under 1.0.
    double lowest = 99;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            lowest = std::min(lowest, p->currentPlaybackTime());
            return watch.has("finished");
        },
        30));
    // Nothing before the new position is shown once playing began there.
    EXPECT_GE(lowest, 1.0);
    EXPECT_GT(p->presentedFrames(), 0u);
}

TEST_F(MoviePlayerTest, PauseHoldsThePositionAndStopEndsWithoutFinishing) {
    auto p = MoviePlayer::create(fixture("long.m4a"));
    Watch watch(*p);
    p->play();
    // Waits for the position to move, so that the pause meets a player that is really playing.
    ASSERT_TRUE(loop.runUntil([&] { return p->currentPlaybackTime() > 0.3; }, 10));
    p->pause();
    EXPECT_EQ(p->playbackState(), State::Paused);
    double held = p->currentPlaybackTime();
    // A clock that kept running would be about 0.3 further on after this, well outside the
    // tolerance of 0.05.
    loop.runFor(0.3);
    EXPECT_NEAR(p->currentPlaybackTime(), held, 0.05);
    p->play();
    ASSERT_TRUE(loop.runUntil([&] { return p->currentPlaybackTime() > held + 0.2; }, 10));
    p->stop();
    // A wait of zero leaves no time to wind down: the player must already be stopped when stop()
    // returns.
    EXPECT_TRUE(p->waitUntilStopped(0));
    EXPECT_EQ(p->playbackState(), State::Stopped);
    // Gives the loop a chance to deliver a late notification, so that a wrongly sent "finished"
    // would be seen by the checks below.
    loop.runFor(0.1);
    EXPECT_TRUE(watch.has("paused"));
    EXPECT_EQ(watch.events.back(), "stopped");
    EXPECT_FALSE(watch.has("finished"));
    EXPECT_LT(p->currentPlaybackTime(), 11);
}

// A VBR file without its frame count: the estimated duration lies far past the sound's end
// (about 17 s for 5 s), and the end is told when the sound ends, not when the estimate says.
TEST_F(MoviePlayerTest, AVbrFileWithoutItsFrameCountEndsWithItsSound) {
    auto p = MoviePlayer::create("file://" + fixture("vbr-no-xing.mp3"));
    Watch watch(*p);
    p->play();
    ASSERT_TRUE(loop.runUntil([&] { return watch.has("ready"); }, 10));
    ASSERT_GT(p->duration(), 10) << "the fixture no longer misleads the estimate";
    // The limit of 9 lies between the 5 s of sound and the estimate of more than 10 s checked
    // above, so a player that waits for the estimate runs out of time here.
    EXPECT_TRUE(loop.runUntil([&] { return watch.has("finished"); }, 9))
        << "the player waited for the estimated duration";
    // The end of the sound also corrects the duration, which falls from the estimate to the length
    // really played.
    EXPECT_NEAR(p->duration(), 5.0, 0.3);
    EXPECT_DOUBLE_EQ(p->currentPlaybackTime(), p->duration());
    EXPECT_EQ(p->finishReason(), MoviePlayer::FinishReason::PlaybackEnded);
}

} // namespace
