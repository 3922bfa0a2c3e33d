/*
 * Plays generated audio files through APlayer on the null audio backend and checks what the player
 * reports to its delegate. Each test creates a player, turns the main run loop until a condition
 * holds or the limit passes, and then reads the events and positions that RecordingDelegate has
 * collected. Positions come in hundredths of a second, durations in whole seconds. A seek takes
 * its target from the delegate as a fraction of the duration, so seekTo is set before seek() is
 * called.
 */
#include "EngineTestSupport.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

using platform::LogCapture;
using platform::RunLoop;

TEST(APlayer, PlaysCompanionAudioReportingHundredthsAndEnds) {
    platform::AudioQueue::setBackend("null");
    // The delegate is declared before the player, which is given its address, so it outlives the
    // local handle p.
    RecordingDelegate delegate;
    LogCapture log;
    auto p = APlayer::create(fixture("companion.aud"), &delegate);
    EXPECT_TRUE(p->hidden());
    EXPECT_FALSE(p->userInteractionEnabled());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 20));
    auto events = delegate.eventList();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "audioStart");
    // Only the first event and the last two are pinned, in order; others may come between them.
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"stopPlaying", "vidEnded"}));
    auto reports = delegate.progress();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().second, 4);
    // Whole seconds scaled by 100 would always be multiples of 100, so a single other value proves
    // the finer unit.
    bool fractional =
        std::any_of(reports.begin(), reports.end(), [](auto r) { return r.first % 100 != 0; });
    EXPECT_TRUE(fractional) << "positions are hundredths of a second";
    // The file lasts 4 s, or 400 hundredths; the last report may be 20 to either side.
    EXPECT_GE(reports.back().first, 380);
    EXPECT_LE(reports.back().first, 420);
}

TEST(APlayer, SeeksOnTheAudioStream) {
    platform::AudioQueue::setBackend("null");
    RecordingDelegate delegate;
    delegate.seekTo = 0.5f;
    LogCapture log;
    auto p = APlayer::create(fixture("companion.aud"), &delegate);
    // Waits for 0.5 s of playback, so that the seek interrupts a stream that is already running.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] {
            auto r = delegate.progress();
            return !r.empty() && r.back().first >= 50;
        },
        10));
    p->seek();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 20));
    for (const char* line : {"APLAYER SEEEEK", "APLAYER 222222"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(p->seeks(), 1u);
    // After the seek the position continues from the middle: the whole run is shorter.
    auto reports = delegate.progress();
    bool jumped = false;
    // Half of 4 s is 200, so a seek from about 50 leaves a gap of about 150. More than 100 between
    // neighbouring reports counts as the jump.
    for (size_t i = 1; i < reports.size(); ++i)
        if (reports[i].first - reports[i - 1].first > 100)
            jumped = true;
    EXPECT_TRUE(jumped);
    EXPECT_EQ(delegate.eventList().back(), "vidEnded");
}

// The companion file's cue points lie seconds apart: the sound resumes at the target itself,
// not at the next cue point (5 s late) nor at the one before.
TEST(APlayer, ASeekResumesTheSoundAtItsTarget) {
    platform::AudioQueue::setBackend("null");
    RecordingDelegate delegate;
    delegate.seekTo = 0.62f; // 12.4 s of 20
    LogCapture log;
    auto p = APlayer::create(fixture("seek.aud"), &delegate);
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] {
            auto r = delegate.progress();
            return !r.empty() && r.back().first >= 50;
        },
        10));
    // Remembers how many reports came before the seek, so that the checks below look only at later
    // ones.
    size_t before = delegate.progress().size();
    p->seek();
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] {
            auto r = delegate.progress();
            return r.size() > before && r.back().first >= 1000;
        },
        10));
    // Ends the run here instead of playing the remaining 7 s or so.
    p->quit();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 10));
    auto reports = delegate.progress();
    // Reports that still carry the old position, near 50, can follow the seek call. The first at
    // 200 or more is taken as the landing point.
    auto landed = std::find_if(reports.begin() + static_cast<long>(before), reports.end(),
                               [](auto r) { return r.first >= 200; });
    ASSERT_NE(landed, reports.end());
    // 0.62 of 20 s is 12.4 s, or 1240; a tolerance of 0.3 s is far too narrow for a landing on a
    // cue point 5 s later.
    EXPECT_NEAR(landed->first, 1240, 30) << "hundredths of a second";
}
