// Seeking: the player's request and execution on real files, and the index routine itself.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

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

// The video key frames of a file, microseconds from its start, found by reading it whole.
std::vector<double> keyFrames(const std::string& name) {
    std::vector<double> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, fixture(name).c_str(), nullptr, nullptr) < 0)
        return out;
    FormatContextPtr ctx(raw);
    avformat_find_stream_info(ctx.get(), nullptr);
    int v = videoStream(ctx.get());
    AVRational tb = ctx->streams[v]->time_base;
    double start = ctx->start_time != AV_NOPTS_VALUE ? static_cast<double>(ctx->start_time) : 0;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) == 0) {
        int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pkt->stream_index == v && (pkt->flags & AV_PKT_FLAG_KEY))
            out.push_back(static_cast<double>(av_rescale_q(t, tb, AVRational{1, 1000000})) - start);
        av_packet_unref(pkt.get());
    }
    return out;
}

// The key frame a seek to `seconds` from the start lands on: the last at or before it, the
// first when it lies before them all.
double keyFrameAtOrBefore(const std::string& name, double seconds) {
    std::vector<double> keys = keyFrames(name);
    if (keys.empty())
        return -1;
    double landing = keys.front();
    for (double k : keys)
        if (k <= seconds * 1e6)
            landing = std::max(landing, k);
    return landing;
}

class Seeking : public ::testing::Test {
protected:
    void SetUp() override { platform::AudioQueue::setBackend("null"); }

    // Plays the file and asks for a seek to `fraction` once `atSecond` has been reported.
    std::shared_ptr<Player> playAndSeek(const std::string& name, float fraction, int atSecond) {
        return playPathAndSeek(fixture(name), fraction, atSecond);
    }
    std::shared_ptr<Player> playPathAndSeek(const std::string& path, float fraction, int atSecond) {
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
        auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), path, 256, &delegate);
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

// 8 s files with a key frame every 2 s (some with B-frames, whose index holds decoding times);
// a seek to 0.6 (4.8 s) lands on the key frame at 4 s,
// not the one at 6 s.
TEST_F(Seeking, LandsOnTheKeyFrameAtOrBeforeTheTargetInEveryContainer) {
    for (const char* name : {"seek8.ts", "seek8.mp4", "seek8.mkv", "seek8.avi", "seek8_b.mp4",
                             "seek8_b.mov", "seek8_b.3gp", "seek8.mpg"}) {
        SCOPED_TRACE(name);
        asked = false;
        delegate.reports.clear();
        log.clear();
        auto p = playAndSeek(name, 0.6f, 1);
        PlayerStats s = p->stats();
        EXPECT_EQ(s.seeks, 1u);
        EXPECT_TRUE(log.contains("Seek Requested!"));
        auto after = std::find_if(s.presentedPts.begin(), s.presentedPts.end(),
                                  [](int64_t t) { return t > 2'500'000; });
        ASSERT_NE(after, s.presentedPts.end());
        double duration = static_cast<double>(p->duration());
        double landing = keyFrameAtOrBefore(name, 0.6 * duration);
        EXPECT_NEAR(landing, 4'000'000, 100'000) << "the fixture's key frame before 4.8 s";
        EXPECT_NEAR(static_cast<double>(*after), landing, 1000);
        std::vector<int> sec = seconds();
        auto landed = std::find_if(sec.begin(), sec.end(), [](int v) { return v >= 3; });
        ASSERT_NE(landed, sec.end());
        EXPECT_EQ(*landed, 4) << "progress resumes at the key frame";
        EXPECT_TRUE(std::is_sorted(landed, sec.end()));
        EXPECT_GE(sec.back(), 7) << "played on to the end";
        for (auto [pos, d] : delegate.progress())
            EXPECT_LE(pos, d) << "progress never passes the duration";
    }
}

TEST_F(Seeking, AfterABackwardSeekProgressContinuesFromTheNewPlace) {
    // A quarter of 20 s: the key frame before 5 s lies at 4 s.
    auto p = playAndSeek("seek.mkv", 0.25f, 12);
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

TEST_F(Seeking, ASeekPastTheLastKeyFrameLandsOnIt) {
    // No key frame lies at or after the very end: the last one before it is the place.
    auto p = playAndSeek("seek.mkv", 1.0f, 2);
    PlayerStats s = p->stats();
    EXPECT_EQ(s.seeks, 1u);
    EXPECT_FALSE(log.contains("Error while seeking"));
    auto after = std::find_if(s.presentedPts.begin(), s.presentedPts.end(),
                              [](int64_t t) { return t > 4'000'000; });
    ASSERT_NE(after, s.presentedPts.end());
    EXPECT_NEAR(static_cast<double>(*after),
                keyFrameAtOrBefore("seek.mkv", static_cast<double>(p->duration()) + 1), 1000);
    std::vector<int> sec = seconds();
    ASSERT_FALSE(sec.empty());
    EXPECT_GE(sec.back(), 19);
    EXPECT_LE(sec.back(), 20);
}

// The sound track ends before the pictures and the seek lands past its end: the pictures
// from the landing on play at their times to the end, with no sound to wait for; also when
// the pictures read ahead fill the player's queue before the input ends.
TEST_F(Seeking, ASeekPastTheEndOfAShorterSoundTrackPlaysThePicturesToTheEnd) {
    struct Case {
        const char* file;
        float fraction;
        double landing;    // seconds: the key frame at or before the target
        unsigned pictures; // shown from the landing on, at least
        int last;          // the last position reported, at least
    };
    for (const Case& k : {Case{"short_sound.mp4", 0.75f, 4, 45, 5},
                          Case{"sound3_picture12.mkv", 0.55f, 6, 140, 11}}) {
        SCOPED_TRACE(k.file);
        asked = false;
        delegate.reports.clear();
        delegate.events.clear();
        log.clear();
        auto p = playAndSeek(k.file, k.fraction, 1);
        ASSERT_TRUE(p->finished()) << "froze after the seek";
        PlayerStats s = p->stats();
        EXPECT_EQ(s.seeks, 1u);
        double landing = keyFrameAtOrBefore(k.file, k.fraction * p->duration());
        EXPECT_NEAR(landing, k.landing * 1e6, 50'000) << "the fixture's key frame";
        auto landed = std::find_if(s.presentedPts.begin(), s.presentedPts.end(),
                                   [&](int64_t t) { return t >= landing - 1000; });
        ASSERT_NE(landed, s.presentedPts.end());
        EXPECT_NEAR(static_cast<double>(*landed), landing, 1000);
        EXPECT_GE(static_cast<unsigned>(s.presentedPts.end() - landed), k.pictures);
        std::vector<int> sec = seconds();
        ASSERT_FALSE(sec.empty());
        EXPECT_GE(sec.back(), k.last);
        EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
    }
}

// The pictures end at 3 s, the sound at 5 s: a seek to 4 s lands on the last key frame, and
// the sound from there plays on to its end after the last picture.
TEST_F(Seeking, ASeekPastTheLastPictureLetsTheSoundPlayToItsEnd) {
    auto p = playAndSeek("long_sound.mp4", 0.8f, 1);
    ASSERT_TRUE(p->finished());
    EXPECT_EQ(p->stats().seeks, 1u);
    std::vector<int> sec = seconds();
    ASSERT_FALSE(sec.empty());
    EXPECT_GE(sec.back(), 4) << "the sound after the last picture was cut";
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
}

// Without ranges the input cannot go back to where the seek began: the seek is refused
// before anything is read, and playback goes on where it was, to the end.
TEST_F(Seeking, ASeekOnAServerWithoutRangesFailsAndPlaybackGoesOn) {
    FileServer server(fixture("seek8.mkv"), FileServer::Ranges::Ignored);
    ASSERT_FALSE(server.url("seek8.mkv").empty());
    auto p = playPathAndSeek(server.url("seek8.mkv"), 0.6f, 1);
    EXPECT_TRUE(log.contains("Error while seeking to position 0.600000"));
    EXPECT_EQ(p->stats().seeks, 0u);
    std::vector<int> sec = seconds();
    EXPECT_TRUE(std::is_sorted(sec.begin(), sec.end())) << "nothing played twice";
    ASSERT_FALSE(sec.empty());
    EXPECT_GE(sec.back(), 7) << "played on to the end";
    for (auto [pos, d] : delegate.progress())
        EXPECT_LE(pos, d);
    EXPECT_GT(p->stats().presented, 180u) << "8 s at 25 frames a second, none skipped";
}

// A server that answers ranges: the seek lands on the key frame before its target.
TEST_F(Seeking, ASeekOnAServerWithRangesLands) {
    FileServer server(fixture("seek8.ts"), FileServer::Ranges::Answered);
    ASSERT_FALSE(server.url("seek8.ts").empty());
    auto p = playPathAndSeek(server.url("seek8.ts"), 0.6f, 1);
    EXPECT_EQ(p->stats().seeks, 1u);
    std::vector<int> sec = seconds();
    auto landed = std::find_if(sec.begin(), sec.end(), [](int v) { return v >= 3; });
    ASSERT_NE(landed, sec.end());
    EXPECT_EQ(*landed, 4);
    EXPECT_GE(sec.back(), 7);
}

TEST_F(Seeking, TargetIsRoundedToThreeDecimals) {
    delegate.seekTo = 0.33333f;
    auto p =
        Player::create(platform::ui::Rect(0, 0, 320, 480), fixture("seek.mkv"), 256, &delegate);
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

namespace {
// Seeks the file's video stream to `seconds` from its start and says at what time (from the
// start) the next video packet lies, or -1 when the seek failed or that packet is no key
// frame.
double landingOf(const std::string& name, double seconds) {
    auto ctx = openInput(fixture(name));
    if (!ctx)
        return -1;
    int v = videoStream(ctx.get());
    AVStream* st = ctx->streams[v];
    int64_t start = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time : 0;
    auto target = static_cast<int64_t>(seconds * 1e6) + start;
    if (av_seek_frame_zn(ctx.get(), v, av_rescale_q(target, AVRational{1, 1000000}, st->time_base),
                         0) != 0)
        return -1;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx.get(), pkt.get()) == 0) {
        if (pkt->stream_index == v) {
            int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (!(pkt->flags & AV_PKT_FLAG_KEY))
                return -1;
            return static_cast<double>(av_rescale_q(t, st->time_base, AVRational{1, 1000000}) -
                                       start);
        }
        av_packet_unref(pkt.get());
    }
    return -1;
}
} // namespace

// Every container, targets between key frames, on one, before the first and past the end.
TEST(SeekFrameZn, LandsOnTheKeyFrameAtOrBeforeTheTarget) {
    struct Case {
        const char* file;
        double seconds;
    } cases[] = {
        {"seek8.ts", 4.8},  {"seek8.ts", 0.5},  {"seek8.ts", 7.9}, {"seek8.ts", 60},
        {"seek8.ts", -1},   {"seek8.mp4", 4.8}, {"seek8.mp4", 2},  {"seek8.mp4", 60},
        {"seek8.mkv", 4.8}, {"seek8.mkv", 7.9}, {"seek8.mkv", 60}, {"seek8.avi", 4.8},
        {"seek8.avi", 60},  {"seek.flv", 13},   {"seek.flv", 60},  {"joined.ts", 3.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.seconds));
        double expected = keyFrameAtOrBefore(c.file, c.seconds);
        ASSERT_GE(expected, 0);
        EXPECT_NEAR(landingOf(c.file, c.seconds), expected, 1000);
    }
    // The fixtures are what the cases mean: a key frame every 2 s.
    EXPECT_NEAR(keyFrameAtOrBefore("seek8.ts", 4.8), 4e6, 1e5);
    EXPECT_NEAR(keyFrameAtOrBefore("seek8.mkv", 60), 6e6, 1e5);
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
}

// A seek that finds nowhere to land leaves the input reading on from where it was: nothing
// is read twice and nothing much is skipped.
TEST(SeekFrameZn, AFailedSeekReadsOnFromWhereItWas) {
    auto ctx = openInput(fixture("seek8.ts"));
    ASSERT_TRUE(ctx);
    int v = videoStream(ctx.get());
    int a = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // With the pictures dropped no key frame is ever met.
    ctx->streams[v]->discard = AVDISCARD_ALL;
    AVRational tb = ctx->streams[a]->time_base;
    auto seconds = [&](int64_t t) {
        return static_cast<double>(t - ctx->streams[a]->start_time) * tb.num / tb.den;
    };
    PacketPtr pkt(av_packet_alloc());
    double last = 0;
    while (last < 2 && av_read_frame(ctx.get(), pkt.get()) == 0) {
        if (pkt->stream_index == a)
            last = seconds(pkt->pts);
        av_packet_unref(pkt.get());
    }
    int64_t target = av_rescale_q(5'000'000, AVRational{1, 1000000}, ctx->streams[v]->time_base) +
                     ctx->streams[v]->start_time;
    EXPECT_LT(av_seek_frame_zn(ctx.get(), v, target, 0), 0);
    double next = -1;
    while (next < 0 && av_read_frame(ctx.get(), pkt.get()) == 0) {
        if (pkt->stream_index == a)
            next = seconds(pkt->pts);
        av_packet_unref(pkt.get());
    }
    EXPECT_GT(next, last);
    EXPECT_LT(next, last + 1.0);
}
