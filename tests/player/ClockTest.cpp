#include <cstdint>

#include <gtest/gtest.h>

#include "player/PlayerClock.h"

TEST(Clock, DueTestAndAnchoring) {
    const int64_t now = 1'000'000'000;
    // Anchoring makes the frame due exactly now.
    int64_t start = anchoredStartTime(40'000, now);
    EXPECT_EQ(start, now - 40'000);
    EXPECT_TRUE(frameDue(start, 40'000, now));
    EXPECT_DOUBLE_EQ(frameDelay(start, 80'000, now), 40'000);
    EXPECT_FALSE(frameDue(start, 80'000, now));
    EXPECT_TRUE(frameDue(start, 80'000, now + 40'000));
}

TEST(Clock, DropsWhileBehindButDrawsSevenFramesBetweenDrops) {
    FrameDropper d;
    std::string pattern;
    for (int i = 0; i < 17; ++i) {
        if (d.shouldDrop(-0.5f)) {
            d.dropped();
            pattern += 'x';
        } else {
            d.drawn();
            pattern += '.';
        }
    }
    EXPECT_EQ(pattern, "x.......x.......x");
    // Lag of exactly −0.1 or ahead: never.
    FrameDropper e;
    EXPECT_FALSE(e.shouldDrop(-0.1f));
    EXPECT_FALSE(e.shouldDrop(0.3f));
}

TEST(Clock, WithCorrectionOffTheOutputIsNeverSteeredAndNothingDrops) {
    // Far behind: with correction the output pauses; without, only the clock moves.
    AudioClockStep on = audioClockStep(44100 * 10, 44100, 0, 9'000'000, 0, true);
    EXPECT_TRUE(on.pauseOutput);
    EXPECT_FLOAT_EQ(on.d, -1.0f);
    AudioClockStep off = audioClockStep(44100 * 10, 44100, 0, 9'000'000, 0, false);
    EXPECT_FALSE(off.pauseOutput);
    EXPECT_FALSE(off.startOutput);
    EXPECT_EQ(off.startShift, -1'000'000);
    // The lag the player keeps stays 0 without correction, and 0 never drops.
    EXPECT_FALSE(FrameDropper().shouldDrop(0.0f));
}

TEST(Clock, AudioClockStepTable) {
    struct Case {
        double sampleTime;
        float seekTime;
        double nextPts;
        int lastProgress;
        bool report;
        int progress;
        float d;
        bool start;
    } cases[] = {
        // Position 2.0 s, frame at 2.5 s: ahead by 0.5, a new second is reported.
        {88200, 0, 2'500'000, 1, true, 2, 0.5f, true},
        // Same second as last time: no report.
        {88200, 0, 2'000'000, 2, false, 2, 0.0f, false},
        // After a seek the position continues from the seek time.
        {44100, 30.0f, 31'200'000, 0, true, 31, 0.2f, true},
    };
    for (const auto& c : cases) {
        AudioClockStep s = audioClockStep(c.sampleTime, 44100, c.seekTime, c.nextPts,
                                          c.lastProgress, true);
        EXPECT_TRUE(s.known);
        EXPECT_EQ(s.report, c.report);
        if (c.report) {
            EXPECT_EQ(s.progress, c.progress);
        }
        EXPECT_NEAR(s.d, c.d, 1e-4);
        EXPECT_EQ(s.startOutput, c.start);
        EXPECT_EQ(s.startShift, static_cast<int64_t>(s.d * 1000000.0f));
    }
    // Position unknown after a seek: the raw sample time is reported, nothing else.
    AudioClockStep unknown = audioClockStep(44100 * 3, 44100, kSeekTimeUnknown, 0, 7, true);
    EXPECT_FALSE(unknown.known);
    EXPECT_TRUE(unknown.report);
    EXPECT_EQ(unknown.progress, 3);
    EXPECT_EQ(unknown.startShift, 0);
}

TEST(Clock, TimestampsThatJumpBackKeepRising) {
    VideoTimestamps ts;
    const int64_t unset = INT64_MIN;
    // 25 fps in a 1/1000 time base, joined at 80 ms back to 0: the first frame after the
    // join takes the time of the last one before it, then times rise again.
    int64_t dts[] = {0, 40, 80, 0, 40, 80};
    double expected[] = {0, 40'000, 80'000, 80'000, 120'000, 160'000};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(ts.presentationTime(dts[i], unset, 1, 1000), expected[i]) << i;
    // Without a decoding timestamp the reordered one is used; negative becomes 0.
    VideoTimestamps r;
    EXPECT_DOUBLE_EQ(r.presentationTime(unset, 120, 1, 1000), 120'000);
    VideoTimestamps n;
    EXPECT_DOUBLE_EQ(n.presentationTime(-40, unset, 1, 1000), 0);
    EXPECT_DOUBLE_EQ(n.presentationTime(unset, unset, 1, 1000), 0);
}

TEST(Clock, ScalerQualityFollowsTheQueuedPackets) {
    struct Case {
        size_t left;
        int previous, expected;
    } cases[] = {{0, kScaleFastBilinear, kScalePoint},   {29, kScaleFastBilinear, kScalePoint},
                 {30, kScaleFastBilinear, kScaleFastBilinear}, {90, kScalePoint, kScalePoint},
                 {91, kScalePoint, kScaleFastBilinear}};
    for (const auto& c : cases)
        EXPECT_EQ(chooseScalerQuality(c.left, c.previous), c.expected) << c.left;
}
