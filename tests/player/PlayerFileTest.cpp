// Whole files through the player: real FFmpeg decoding, the null audio device, no screen.
#include <array>
#include <chrono>
#include <cmath>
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
#include "platform/ui/Window.h"
#include "player/Transcode2.h"

extern "C" {
#include <libavutil/display.h>
}

using platform::LogCapture;
using platform::RunLoop;

namespace {

class PlayerFile : public ::testing::Test {
protected:
    void SetUp() override {
        platform::AudioQueue::setBackend("null");
        fixtureDir();
    }
    std::shared_ptr<Player> play(const std::string& path) {
        auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), path, 256, &delegate);
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Runs the main loop (alerts and removal are posted there) until the thread ends.
    bool finish(Player& p, double seconds = 30) {
        return RunLoop::main().runUntil([&] { return p.finished(); }, seconds);
    }
    int lastProgress() {
        auto r = delegate.progress();
        return r.empty() ? -1 : r.back().first;
    }

    RecordingDelegate delegate;
    LogCapture log;
};

} // namespace

TEST_F(PlayerFile, PlaysEveryPictureToTheEndWhileTheSoundFinishes) {
    auto p = play(fixture("av.mkv"));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(finish(*p));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
    EXPECT_TRUE(log.contains("EXITTT111"));
    EXPECT_TRUE(log.contains("EXITTT222"));
    auto reports = delegate.progress();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().second, 6);
    // The end comes once the last picture has been shown and the sound has played out,
    // not two seconds early with the picture frozen.
    EXPECT_GE(lastProgress(), 5);
    EXPECT_TRUE(log.contains("exit? 5 / 6") || log.contains("exit? 6 / 6"));
    EXPECT_GT(took, 5.8);
    EXPECT_LT(took, 8.0);
    PlayerStats s = p->stats();
    EXPECT_GE(s.presented, 148u) << "6 s at 25 frames a second, held back pictures included";
    EXPECT_EQ(s.dropped, 0u);
    ASSERT_FALSE(s.presentedPts.empty());
    EXPECT_GT(s.presentedPts.back(), 5'800'000) << "the last picture is shown";
    // The output is stopped once, after the input ended and the last packet was handed over.
    auto lines = log.lines();
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(log.count("Stopped audio queue"), 1u);
    EXPECT_LT(at("decode done"), at("Stopped audio queue"));
    // The sound keeps the picture in step: the frame at its time within a frame.
    ASSERT_FALSE(s.avOffsets.empty());
    std::vector<float> abs;
    for (float d : s.avOffsets)
        abs.push_back(std::fabs(d));
    std::sort(abs.begin(), abs.end());
    EXPECT_LT(abs[abs.size() / 2], 0.040f);
}

// Inputs read whole before the sound starts, so the end of the input is known from the first
// picture on: every picture is still shown at its time.
TEST_F(PlayerFile, ShortClipsShowEveryPicture) {
    struct Case {
        const char* file;
        unsigned frames;
    } cases[] = {{"short.avi", 50}, {"wma.wmv", 101}, {"tone.mkv", 75}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto p = play(fixture(c.file));
        ASSERT_TRUE(finish(*p));
        EXPECT_GE(p->stats().presented + 2, c.frames);
        EXPECT_EQ(p->stats().dropped, 0u);
    }
}

TEST_F(PlayerFile, FilesWithoutVideoOrWithoutSoundAreRefused) {
    for (const char* name : {"audio_only.m4a", "video_only.mp4"}) {
        SCOPED_TRACE(name);
        log.clear();
        auto parent = std::make_shared<platform::ui::View>(platform::ui::Rect(0, 0, 320, 480));
        auto p = play(fixture(name));
        parent->addSubview(p);
        ASSERT_TRUE(finish(*p));
        ASSERT_TRUE(RunLoop::main().runUntil(
            [] { return platform::ui::Window::shared().frontAlert() != nullptr; }, 5));
        auto alert = platform::ui::Window::shared().frontAlert();
        EXPECT_EQ(alert->title(), "Error");
        EXPECT_EQ(alert->message(), "Could not open media.");
        EXPECT_EQ(alert->buttons(), std::vector<std::string>{"Close"});
        EXPECT_TRUE(log.contains("Error: No video or audio: -1"));
        EXPECT_TRUE(delegate.progress().empty());
        alert->dismissWithButtonIndex(0);
        EXPECT_TRUE(log.contains("Exit from close message"));
        EXPECT_TRUE(log.contains("EXITTT222"));
        EXPECT_EQ(p->superview(), nullptr) << "the player removed itself";
        EXPECT_TRUE(parent->hidden());
    }
    EXPECT_TRUE(delegate.eventList().empty());
}

TEST_F(PlayerFile, MissingFileLogsTheOpenErrorAndStaysInPlace) {
    auto parent = std::make_shared<platform::ui::View>(platform::ui::Rect(0, 0, 320, 480));
    auto p = play(fixture("no-such-file.mkv"));
    parent->addSubview(p);
    ASSERT_TRUE(finish(*p, 5));
    RunLoop::main().runFor(0.2);
    EXPECT_TRUE(log.contains("Error: Could not open media: File not found! -2"));
    EXPECT_EQ(platform::ui::Window::shared().frontAlert(), nullptr);
    EXPECT_EQ(p->superview(), parent.get()) << "the black player stays until closed";
    EXPECT_TRUE(delegate.eventList().empty());
}

// The sound track FFmpeg judges best, as the optimiser takes it: in both files the default
// track, which is the first of two and the middle one of three (48 kHz among 22.05 kHz).
TEST_F(PlayerFile, PlaysFFmpegsBestSoundTrack) {
    struct Case {
        const char* file;
        const char* line;
        double rate;
    } cases[] = {
        {"two_audio.mkv", "Audio Index: 1", 44100},
        {"three_audio.mkv", "Audio Index: 2", 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        log.clear();
        delegate.reports.clear();
        auto p = play(fixture(c.file));
        ASSERT_TRUE(finish(*p));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(p->audioFormat.mSampleRate, c.rate) << "the output plays that track";
        EXPECT_GE(lastProgress(), 1);
    }
}

TEST_F(PlayerFile, UnsupportedAudioFormatsAreLoggedAndPlayWithSound) {
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"vorbis.mkv", "Error: audio format 'vorbis' (86021) is not supported"},
        {"wma.wmv", "Error: audio format 'wmav2' (86024) is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        log.clear();
        delegate.reports.clear();
        auto p = play(fixture(c.file));
        ASSERT_TRUE(finish(*p));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(log.contains("Corrupt Audio"));
        // Progress comes from the output's sample time: the sound was played.
        EXPECT_GE(lastProgress(), 2);
        EXPECT_GT(p->stats().presented, 40u);
    }
}

TEST_F(PlayerFile, SurroundAc3ComesOutAsTwoChannels) {
    auto p = play(fixture("ac3_51.mkv"));
    ASSERT_TRUE(finish(*p));
    EXPECT_EQ(p->audioFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(p->audioFormat.mBytesPerFrame, 4u);
    EXPECT_EQ(p->audioFormat.mSampleRate, 44100);
    EXPECT_FALSE(log.contains("is not supported")) << "AC-3 is one of the known formats";
    EXPECT_GE(lastProgress(), 2);
}

TEST_F(PlayerFile, TimestampsThatJumpBackKeepPresentationTimesRising) {
    auto p = play(fixture("joined.ts"));
    ASSERT_TRUE(finish(*p));
    PlayerStats s = p->stats();
    // The join comes after 1 s; playback goes on to 3 s of the 5 s duration.
    ASSERT_GT(s.presentedPts.size(), 50u);
    for (size_t i = 1; i < s.presentedPts.size(); ++i)
        ASSERT_GE(s.presentedPts[i], s.presentedPts[i - 1]) << "frame " << i;
    EXPECT_GT(s.presentedPts.back(), 2'000'000);
}

namespace {
// The part of the upright snapshot that is not black, and the colour at a point of it given as
// fractions of its width and height.
struct Shown {
    int left = 0, top = 0, width = 0, height = 0;
    const platform::ui::Image* image = nullptr;
    float aspect() const { return height > 0 ? static_cast<float>(width) / height : 0; }
    std::array<int, 3> colourAt(double fx, double fy) const {
        int x = left + static_cast<int>(fx * width), y = top + static_cast<int>(fy * height);
        const unsigned char* p = &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

Shown shownPicture(const platform::ui::Image& image) {
    int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const unsigned char* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
            if (p[0] + p[1] + p[2] < 90)
                continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    if (x1 < 0)
        return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1, &image};
}
} // namespace

// The picture is shown in its display shape: turned upright by its display matrix, and as
// wide as its pixels are (a 4:3 frame of wide pixels shows 16:9).
TEST_F(PlayerFile, PicturesShowUprightAndInTheirDisplayShape) {
    struct Case {
        const char* file;
        float aspect;
    } cases[] = {
        {"rot90.mp4", 3.0f / 4.0f},
        {"anamorphic.mkv", 16.0f / 9.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto p = play(fixture(c.file));
        ASSERT_TRUE(finish(*p));
        EXPECT_NEAR(p->geometry().aspectRatio(), c.aspect, 0.01);
        platform::ui::Image upright = p->drawableToCGImage();
        Shown shown = shownPicture(upright);
        ASSERT_GT(shown.width, 0) << "a picture was presented";
        EXPECT_NEAR(shown.aspect(), c.aspect, 0.05) << shown.width << "x" << shown.height << " of "
                                                    << upright.width << "x" << upright.height;
    }
    // Red stands above blue in the upright portrait picture.
    auto p = play(fixture("rot90.mp4"));
    ASSERT_TRUE(finish(*p));
    platform::ui::Image upright = p->drawableToCGImage();
    Shown shown = shownPicture(upright);
    ASSERT_GT(shown.width, 0);
    auto top = shown.colourAt(0.5, 0.2), bottom = shown.colourAt(0.5, 0.8);
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_GT(bottom[2], 200);
    EXPECT_LT(bottom[0], 60);
}

TEST_F(PlayerFile, QuitWhilePausedEndsTheThread) {
    auto p = play(fixture("av.mkv"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return lastProgress() >= 1; }, 10));
    p->pause();
    int at = lastProgress();
    RunLoop::main().runFor(1.2);
    EXPECT_LE(lastProgress(), at + 1) << "paused: the position stands";
    p->quit();
    ASSERT_TRUE(finish(*p, 5));
    EXPECT_TRUE(log.contains("EXITTT"));
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
}

// A loopback HTTP server that pauses for 3 s in the middle of the body.
TEST_F(PlayerFile, HttpStreamThatStallsKeepsPlayingWhenDataReturns) {
    std::string portFile =
        std::string(KESTREL_BINARY_DIR) + "/stall-port-" + std::to_string(getpid());
    std::filesystem::remove(portFile);
    std::filesystem::remove(portFile + ".log");
    std::string file = fixture("av.mkv");
    auto size = std::filesystem::file_size(file);
    pid_t server = fork();
    if (server == 0) {
        std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/stall_server.py";
        std::string at = std::to_string(size / 3);
        execlp("python3", "python3", script.c_str(), portFile.c_str(), file.c_str(), at.c_str(),
               "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(server, 0);
    std::string port;
    for (int i = 0; i < 100 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(portFile) >> port;
    }
    ASSERT_FALSE(port.empty());
    auto p = play("http://127.0.0.1:" + port + "/av.mkv");
    bool done = finish(*p, 30);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(done);
    std::string stalled;
    std::ifstream(portFile + ".log") >> stalled;
    EXPECT_EQ(stalled, "stalled");
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
    EXPECT_GE(lastProgress(), 3) << "played on past the stall";
    EXPECT_GE(p->stats().presented, 75u);
    std::filesystem::remove(portFile);
    std::filesystem::remove(portFile + ".log");
}

// Inputs whose sound and pictures part ways: each ends within a bound, having shown its
// pictures at their times and played its sound to the end.
TEST_F(PlayerFile, EveryInputEndsWithItsPicturesAndSound) {
    struct Case {
        const char* file;
        unsigned frames;    // pictures shown at least
        int lastProgress;   // the last position reported at least
        double least, most; // seconds the playing takes
    } cases[] = {
        // The sound ends at 3 s: the pictures play on by their own times.
        {"short_sound.mp4", 148, 5, 5.5, 9},
        // The pictures end at 3 s: the sound plays on to 5 s.
        {"long_sound.mp4", 73, 4, 4.6, 8},
        // The sound begins at 2 s: the pictures before it are shown at their times, not
        // dropped or rushed to catch up.
        {"late_sound.mkv", 123, 4, 4.6, 8},
        // One picture every 5 seconds.
        {"sparse.mkv", 3, 10, 9.5, 18},
        // Clocks that jump an hour forward, or a day (a wrap) where two streams meet.
        {"jump_forward.ts", 98, 3, 3.5, 9},
        {"jump_back.ts", 98, 3, 3.5, 9},
        // Damaged bytes all through; undecodable sound packets among good pictures.
        {"damaged.webm", 50, 2, 2, 9},
        {"bad_audio.avi", 98, 3, 3.5, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RecordingDelegate d;
        auto started = std::chrono::steady_clock::now();
        auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), fixture(c.file), 256, &d);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, c.most + 5));
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(p->opened());
        EXPECT_EQ(d.eventList(), std::vector<std::string>{"stopPlaying"});
        PlayerStats s = p->stats();
        EXPECT_GE(s.presented, c.frames);
        EXPECT_LE(s.dropped, 3u) << "a picture or two at the start on a busy machine, no more";
        auto reports = d.progress();
        ASSERT_FALSE(reports.empty());
        EXPECT_GE(reports.back().first, c.lastProgress);
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, c.most);
    }
}

// Pictures are shown at their own presentation times, whatever the decoder holds back: B-frames
// in AVI, whose packets carry decoding times only, and in MP4.
TEST_F(PlayerFile, PicturesOfFilesWithBFramesKeepTheirOwnTimes) {
    for (const char* name : {"bframes.avi", "av.mp4"}) {
        SCOPED_TRACE(name);
        RecordingDelegate d;
        auto p = Player::create(platform::ui::Rect(0, 0, 320, 480), fixture(name), 256, &d);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->finished(); }, 20));
        PlayerStats s = p->stats();
        ASSERT_EQ(s.dropped, 0u) << "a dropped picture shifts the count";
        ASSERT_GE(s.presentedPts.size(), 90u);
        for (size_t i = 0; i < 90; ++i)
            ASSERT_NEAR(static_cast<double>(s.presentedPts[i]), 40'000.0 * static_cast<double>(i),
                        1000)
                << "picture " << i << " (25 a second)";
    }
}

// With the clock off the player runs free: every picture is shown as soon as it is drawn and
// nothing waits for the sound to play out in real time, so a 6 s file ends in a fraction of
// its length.
TEST_F(PlayerFile, WithTheClockOffEveryPictureIsShownWithoutWaitingForTheSound) {
    auto p = play(fixture("av.mkv"));
    ASSERT_NE(p, nullptr);
    p->setClockEnabled(false);
    ASSERT_TRUE(finish(*p, 3)) << "paced by the sound";
    EXPECT_GE(p->stats().presented, 149u);
    EXPECT_EQ(p->stats().dropped, 0u);
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
}

// Headers that declare a minute and no packet after them: playing ends at once, not after
// the declared length, with nothing shown.
TEST_F(PlayerFile, AnInputWithHeadersButNoPacketsEndsAtOnce) {
    auto p = play(fixture("header_only.mp4"));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(finish(*p, 10)) << "waits out the declared length";
    EXPECT_EQ(p->stats().presented, 0u);
    EXPECT_EQ(delegate.eventList(), std::vector<std::string>{"stopPlaying"});
}

// The optimiser copies the picture into MP4 and the sound beside it. When the output cannot
// be made whole it says why, and leaves nothing that could pass for a finished file: a
// picture codec MP4 cannot hold, a disk too small for the output.
TEST(Optimise, BrokenOutputIsReportedAndRemoved) {
    namespace fs = std::filesystem;
    std::string docs = fs::temp_directory_path() / ("optimise-" + std::to_string(getpid()));
    fs::create_directories(docs);
    struct Case {
        std::string input, folder;
        bool ok;
    } cases[] = {{fixture("av.mkv"), docs, true}, {fixture("wma.wmv"), docs, false}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A 200 KiB disk; av.mkv's picture alone is larger.
    std::string small = docs + "/small";
    fs::create_directories(small);
    bool mounted =
        std::system(("mount -t tmpfs -o size=200k tmpfs " + small + " 2>/dev/null").c_str()) == 0;
    if (mounted)
        all.push_back({fixture("av.mkv"), small, false});
    for (const auto& c : all) {
        SCOPED_TRACE(c.input + " into " + c.folder);
        std::vector<float> reports;
        kestrel::Transcode2::Reporter r;
        r.progress = [&](float p, const std::string&) { reports.push_back(p); };
        kestrel::Transcode2 run(c.folder, r);
        EXPECT_EQ(run.transcode(c.input), c.ok) << run.failure;
        EXPECT_EQ(run.failure.empty(), c.ok);
        EXPECT_EQ(fs::exists(run.outVideo), c.ok);
        EXPECT_EQ(fs::exists(run.outAudio), c.ok);
        EXPECT_EQ(!reports.empty() && reports.back() == 100.0f, c.ok);
        std::error_code ec;
        fs::remove(run.outVideo, ec);
        fs::remove(run.outAudio, ec);
    }
    if (mounted)
        std::system(("umount " + small).c_str());
    fs::remove_all(docs);
    EXPECT_TRUE(mounted) << "the small disk could not be mounted";
}

// The display matrix of a file's video stream as quarter turns, or -1 without one.
namespace {
int storedTurn(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return -2;
    FormatContextPtr ctx(raw);
    avformat_find_stream_info(ctx.get(), nullptr);
    int v = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0)
        return -2;
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(ctx->streams[v], AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!m)
        return -1;
    return static_cast<int>(
        std::lround(av_display_rotation_get(reinterpret_cast<const int32_t*>(m)) / 90));
}
} // namespace

// A run is finished only when the input was read to its end: a read error, packets that stop
// well short of the length the input states, or nothing at all to copy fail the run, remove
// its outputs and say why; a run that works keeps the picture's turn.
TEST(Optimise, AnInputReadShortOrEmptyFailsAndTheTurnIsKept) {
    namespace fs = std::filesystem;
    std::string docs = fs::temp_directory_path() / ("optimise-short-" + std::to_string(getpid()));
    fs::create_directories(docs);
    FileServer server(fixture("seek.mkv"), FileServer::Ranges::CutShort,
                      fs::file_size(fixture("seek.mkv")) / 2);
    ASSERT_FALSE(server.url("seek.mkv").empty());
    struct Case {
        std::string input;
        std::string why; // empty: the run works
    } cases[] = {
        {fixture("header_only.mp4"), "the input holds no pictures to copy"},
        {fixture("half.mkv"), "the input ended at 0:00:"},
        {server.url("seek.mkv"), "the input could not be read past 0:00:"},
        {fixture("rot90.mp4"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<float> reports;
        kestrel::Transcode2::Reporter r;
        r.progress = [&](float p, const std::string&) { reports.push_back(p); };
        kestrel::Transcode2 run(docs, r);
        const bool ok = c.why.empty();
        EXPECT_EQ(run.transcode(c.input), ok) << run.failure;
        EXPECT_EQ(run.failure.substr(0, c.why.size()), c.why) << run.failure;
        EXPECT_EQ(fs::exists(run.outVideo), ok);
        EXPECT_EQ(fs::exists(run.outAudio), ok);
        EXPECT_EQ(!reports.empty() && reports.back() == 100.0f, ok);
        if (ok) {
            EXPECT_EQ(storedTurn(run.outVideo), storedTurn(c.input));
            EXPECT_NE(storedTurn(run.outVideo), -1) << "the display matrix was dropped";
        }
        std::error_code ec;
        fs::remove(run.outVideo, ec);
        fs::remove(run.outAudio, ec);
    }
    fs::remove_all(docs);
}
