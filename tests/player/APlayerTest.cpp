#include "EngineTestSupport.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

using platform::LogCapture;
using platform::RunLoop;

TEST(APlayer, PlaysCompanionAudioReportingHundredthsAndEnds) {
    platform::AudioQueue::setBackend("null");
    RecordingDelegate delegate;
    LogCapture log;
    auto p = APlayer::create(fixture("companion.aud"), &delegate);
    EXPECT_TRUE(p->hidden());
    EXPECT_FALSE(p->userInteractionEnabled());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 20));
    auto events = delegate.eventList();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "audioStart");
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"stopPlaying", "vidEnded"}));
    auto reports = delegate.progress();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().second, 4);
    bool fractional = std::any_of(reports.begin(), reports.end(),
                                  [](auto r) { return r.first % 100 != 0; });
    EXPECT_TRUE(fractional) << "positions are hundredths of a second";
    EXPECT_GE(reports.back().first, 380);
    EXPECT_LE(reports.back().first, 420);
}

TEST(APlayer, SeeksOnTheAudioStream) {
    platform::AudioQueue::setBackend("null");
    RecordingDelegate delegate;
    delegate.seekTo = 0.5f;
    LogCapture log;
    auto p = APlayer::create(fixture("companion.aud"), &delegate);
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
    for (size_t i = 1; i < reports.size(); ++i)
        if (reports[i].first - reports[i - 1].first > 100)
            jumped = true;
    EXPECT_TRUE(jumped);
    EXPECT_EQ(delegate.eventList().back(), "vidEnded");
}
