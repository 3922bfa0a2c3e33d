// Seeking: the player's request and execution on real files, and the index routine itself.
#include <thread>

#include "EngineTestSupport.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/media/FFmpegPtr.h"
#include "player/av_seek_frame_zn.h"

using platform::LogCapture;
using platform::RunLoop;

namespace {

int videoStream(AVFormatContext* c) {
    return av_find_best_stream(c, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

// Microseconds of the first video key frame at or after `fraction` of the duration, found by
// reading the whole file.
double firstKeyFrameAtOrAfter(const std::string& name, double fraction) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, fixture(name).c_str(), nullptr, nullptr) < 0)
        return -1;
    FormatContextPtr ctx(raw);
    avformat_find_stream_info(ctx.get(), nullptr);
    int v = videoStream(ctx.get());
    AVRational tb = ctx->streams[v]->time_base;
    double target = static_cast<double>(ctx->duration) * fraction;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) == 0) {
        bool key = pkt->stream_index == v && (pkt->flags & AV_PKT_FLAG_KEY);
        double us = static_cast<double>(av_rescale_q(pkt->pts, tb, AVRational{1, 1000000}));
        av_packet_unref(pkt.get());
        if (key && us >= target)
            return us;
    }
    return -1;
}

class Seeking : public ::testing::Test {
protected:
    void SetUp() override { platform::AudioQueue::setBackend("null"); }

    // Plays the file and asks for a seek to `fraction` once `atSecond` has been reported.
    std::shared_ptr<Player> playAndSeek(const std::string& name, float fraction, int atSecond) {
        delegate.seekTo = fraction;
        // The callback is in place before the decode thread starts, and the player is only
        // looked up on the main thread, where `playing` is written.
        delegate.onProgress = [this, atSecond](int progress) {
            if (progress >= atSecond && !asked.exchange(true))
                RunLoop::main().post([this] {
                    if (auto q = playing.lock())
                        q->seek();
                });
        };
        auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), fixture(name), 256, &delegate);
        playing = p;
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 40));
        return p;
    }
    std::vector<int> seconds() {
        std::vector<int> out;
        for (auto [p, d] : delegate.progress())
            out.push_back(p);
        return out;
    }

    RecordingDelegate delegate;
    LogCapture log;
    std::atomic<bool> asked{false};
    std::weak_ptr<Player> playing; // main thread only
};

} // namespace

TEST_F(Seeking, HalfWayLandsOnTheFirstKeyFrameAtOrAfterTheMiddle) {
    // 20 s with a key frame every 2 s: the middle is 10.01 s, the next key frame 12 s.
    for (const char* name : {"seek.mkv", "seek.avi"}) {
        SCOPED_TRACE(name);
        asked = false;
        delegate.reports.clear();
        auto p = playAndSeek(name, 0.5f, 2);
        PlayerStats s = p->stats();
        EXPECT_EQ(s.seeks, 1u);
        auto after = std::find_if(s.presentedPts.begin(), s.presentedPts.end(),
                                  [](int64_t t) { return t > 3'000'000; });
        ASSERT_NE(after, s.presentedPts.end());
        EXPECT_NEAR(static_cast<double>(*after), firstKeyFrameAtOrAfter(name, 0.5), 1000);
        EXPECT_TRUE(log.contains("Seek Pos 0.500000"));
        EXPECT_TRUE(log.contains("Seek Requested!"));
        EXPECT_GE(seconds().back(), 19) << "played on to the end";
    }
}

TEST_F(Seeking, AfterABackwardSeekProgressContinuesFromTheNewPlace) {
    auto p = playAndSeek("seek.mkv", 0.2f, 12);
    std::vector<int> s = seconds();
    auto top = std::find(s.begin(), s.end(), 12);
    ASSERT_NE(top, s.end());
    // The first report after the seek is the new place (4 s), then it rises again.
    auto next = std::find_if(top, s.end(), [](int v) { return v < 12; });
    ASSERT_NE(next, s.end());
    EXPECT_EQ(*next, 4);
    EXPECT_TRUE(std::is_sorted(next, s.end()));
    EXPECT_GE(s.back(), 19);
}

TEST_F(Seeking, AFailedSeekIsLoggedAndPlaybackGoesOn) {
    // No key frame lies at or after the very end.
    auto p = playAndSeek("seek.mkv", 1.0f, 2);
    EXPECT_TRUE(log.contains("Error while seeking to position 1.000000"));
    EXPECT_EQ(p->stats().seeks, 0u);
    std::vector<int> s = seconds();
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "playback went on where it was";
    EXPECT_GE(s.back(), 19);
}

TEST_F(Seeking, TargetIsRoundedToThreeDecimals) {
    delegate.seekTo = 0.33333f;
    auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), fixture("seek.mkv"), 256, &delegate);
    RunLoop::main().runUntil([&] { return !delegate.progress().empty(); }, 10);
    p->seek();
    EXPECT_EQ(p->seekPosition.load(), 0.333f);
    EXPECT_TRUE(log.contains("Seek Pos 0.333000"));
    p->quit();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 10));
}

namespace {
FormatContextPtr openInput(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    FormatContextPtr ctx(raw);
    avformat_find_stream_info(ctx.get(), nullptr);
    return ctx;
}
} // namespace

TEST(SeekFrameZn, LandsOnTheKeyFrameAtOrAfterTheTarget) {
    auto ctx = openInput(fixture("seek.mkv"));
    ASSERT_TRUE(ctx);
    int v = videoStream(ctx.get());
    AVStream* st = ctx->streams[v];
    int64_t target = av_rescale_q(7'000'000, AVRational{1, 1000000}, st->time_base);
    ASSERT_EQ(av_seek_frame_zn(ctx.get(), v, target, 0), 0);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) == 0 && pkt->stream_index != v)
        av_packet_unref(pkt.get());
    EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY);
    double expected = firstKeyFrameAtOrAfter("seek.mkv", 7.0 * 1e6 / static_cast<double>(ctx->duration));
    EXPECT_NEAR(static_cast<double>(av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000})),
                expected, 1000);
    EXPECT_GT(expected, 7'000'000);
}

TEST(SeekFrameZn, ReadsForwardToBuildTheIndexOfAFileWithoutOne) {
    // FLV's index grows only as packets are read.
    auto ctx = openInput(fixture("seek.flv"));
    ASSERT_TRUE(ctx);
    int v = videoStream(ctx.get());
    AVStream* st = ctx->streams[v];
    int before = avformat_index_get_entries_count(st);
    int64_t target = av_rescale_q(13'000'000, AVRational{1, 1000000}, st->time_base);
    ASSERT_EQ(av_seek_frame_zn(ctx.get(), v, target, 0), 0);
    EXPECT_GT(avformat_index_get_entries_count(st), before);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) == 0 && pkt->stream_index != v)
        av_packet_unref(pkt.get());
    EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY);
    EXPECT_NEAR(static_cast<double>(av_rescale_q(pkt->dts, st->time_base, AVRational{1, 1000000})),
                firstKeyFrameAtOrAfter("seek.flv", 13.0 * 1e6 / static_cast<double>(ctx->duration)),
                1000);
}

TEST(SeekFrameZn, FailsBeforeTheFirstIndexEntryAndBeyondTheLastKeyFrame) {
    auto ctx = openInput(fixture("joined.ts"));
    ASSERT_TRUE(ctx);
    int v = videoStream(ctx.get());
    AVStream* st = ctx->streams[v];
    // An index of entries that are not key frames, starting at 2 s.
    int64_t two = st->start_time + av_rescale_q(2'000'000, AVRational{1, 1000000}, st->time_base);
    av_add_index_entry(st, 50000, two, 1000, 0, 0);
    av_add_index_entry(st, 90000, two + 3600, 1000, 0, 0);
    EXPECT_EQ(av_seek_frame_zn(ctx.get(), v, st->start_time, 0), -1);
    // Far beyond the end there is no key frame to land on.
    auto other = openInput(fixture("seek.mkv"));
    int w = videoStream(other.get());
    int64_t beyond = av_rescale_q(60'000'000, AVRational{1, 1000000}, other->streams[w]->time_base);
    EXPECT_LT(av_seek_frame_zn(other.get(), w, beyond, 0), 0);
}
