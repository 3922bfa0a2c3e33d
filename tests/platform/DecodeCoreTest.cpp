// The decode thread the FFmpeg players share: its run, its pause gate, quitting, and opening
// an input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/media/DecodeCore.h"
#include "platform/media/Input.h"

using platform::media::DecodeCore;
using namespace std::chrono_literals;

namespace {

// Reached only when something hangs; a passing wait returns as soon as its future is ready.
constexpr auto kBound = 5s;

// Waits for a future with the bound every wait of these tests has.
template <class T> bool ready(std::future<T>& f) {
    // A timeout gives false, so a stuck thread becomes a failed check and not an endless wait. The
    // value stays in the future for a later get().
    return f.wait_for(kBound) == std::future_status::ready;
}

// A second of 16-bit mono silence as a WAV file.
std::string silenceWav() {
    std::string path = std::string(KESTREL_BINARY_DIR) + "/decode-core-silence.wav";
    // 8000 samples of 2 bytes make 16000 bytes for the one second.
    const uint32_t rate = 8000, bytes = rate * 2;
    std::ofstream out(path, std::ios::binary);
    // Numbers are written as they lie in memory, which matches WAV's little-endian fields on a
    // little-endian machine.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header give 36, so 16036 here.
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(rate);
    // Bytes per second, followed by the bytes per sample frame and the bits per sample.
    u32(rate * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(bytes);
    std::vector<char> samples(bytes, 0);
    out.write(samples.data(), bytes);
    return path;
}

} // namespace

TEST(DecodeCore, ARunEndsForItsWaitersAndAnotherMayStartAfterIt) {
    std::atomic<bool> quit{true}; // left over from an earlier run
    DecodeCore core(quit);
    std::promise<void> go;
    auto goSignal = go.get_future().share();
    std::promise<bool> sawQuit;
    auto sawQuitResult = sawQuit.get_future();
    // The run reports the flag it sees and then stays parked on goSignal, so the checks of
    // running() and of the refused second start cannot race with its end.
    ASSERT_TRUE(core.start([&] {
        sawQuit.set_value(quit.load());
        goSignal.wait();
    }));
    ASSERT_TRUE(ready(sawQuitResult));
    EXPECT_FALSE(sawQuitResult.get()) << "a run starts with the quit flag cleared";
    EXPECT_TRUE(core.running());
    EXPECT_FALSE(core.start([] {})) << "a second run while one goes on";
    go.set_value();
    ASSERT_TRUE(core.waitUntilStopped(5));
    EXPECT_FALSE(core.running());
    std::promise<void> second;
    auto secondRan = second.get_future();
    // Started with no join() in between: waitUntilStopped is enough for the core to accept another
    // run.
    ASSERT_TRUE(core.start([&] { second.set_value(); }));
    ASSERT_TRUE(ready(secondRan));
    ASSERT_TRUE(core.waitUntilStopped(5));
    core.join();
}

// Each way out of a held gate: opened, quit, or the early-wake condition once told.
TEST(DecodeCore, AHeldGateKeepsTheThreadUntilReleasedQuitOrWokenForItsCondition) {
    enum class Way { Release, Quit, Wake };
    struct Case {
        Way way;
        // What pass() must return: true tells the thread to go on, false that it has to quit.
        bool passResult;
    } cases[] = {{Way::Release, true}, {Way::Quit, false}, {Way::Wake, true}};
    for (const Case& c : cases) {
        std::atomic<bool> quit{false};
        std::atomic<bool> seek{false};
        DecodeCore core(quit);
        // Held before the thread starts, so its first pass() already meets a closed gate.
        core.hold();
        std::promise<void> waiting;
        auto atGate = waiting.get_future();
        std::promise<bool> passed;
        auto result = passed.get_future();
        core.start([&] {
            waiting.set_value();
            passed.set_value(core.pass([&] { return seek.load(); }));
        });
        ASSERT_TRUE(ready(atGate));
        // The thread announces itself just before pass(), so 50 ms without a result shows that it
        // is being kept there.
        EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout)
            << "passed a held gate, case " << static_cast<int>(c.way);
        switch (c.way) {
        case Way::Release:
            core.release();
            break;
        case Way::Quit:
            core.quit();
            break;
        case Way::Wake:
            // The condition is made true before the wake. The other way round, the thread could
            // check it, find it still false and go back to waiting.
            seek = true;
            core.wake();
            break;
        }
        ASSERT_TRUE(ready(result)) << "still at the gate, case " << static_cast<int>(c.way);
        EXPECT_EQ(result.get(), c.passResult) << static_cast<int>(c.way);
        // Release alone opens the gate; after a quit or a wake it is still held, although the
        // thread got past it.
        EXPECT_EQ(core.held(), c.way != Way::Release);
        EXPECT_TRUE(core.waitUntilStopped(5));
    }
}

TEST(DecodeCore, AnOpenGatePassesAtOnceAndQuitEndsALongSleep) {
    std::atomic<bool> quit{false};
    DecodeCore core(quit);
    std::promise<bool> slept;
    auto result = slept.get_future();
    core.start([&] {
        EXPECT_TRUE(core.pass());
        // An hour is far beyond kBound, so a result within the bound has to come from quit(), and
        // false marks a sleep cut short.
        slept.set_value(core.sleepFor(1h));
    });
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the sleep ended early";
    core.quit();
    ASSERT_TRUE(ready(result)) << "quit did not end the sleep";
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(quit.load()) << "the owner's flag is the one set";
}

// The decode thread holding the last reference ends its owner on that very thread.
TEST(DecodeCore, AnOwnerReleasedLastByItsOwnThreadEndsThere) {
    struct Owner {
        std::atomic<bool> quit{false};
        DecodeCore core{quit};
        std::promise<void>* ended = nullptr;
        ~Owner() {
            // Runs on the decode thread in this test, and a thread cannot join itself, so a plain
            // join would not do here.
            core.joinOrLeave();
            // The promise belongs to the test and is reached by pointer, because it has to outlive
            // the owner that reports through it.
            ended->set_value();
        }
    };
    std::promise<void> ended;
    auto endedSignal = ended.get_future();
    std::promise<void> go;
    auto goSignal = go.get_future().share();
    {
        auto owner = std::make_shared<Owner>();
        owner->ended = &ended;
        Owner* raw = owner.get();
        // The owner handed to start() is kept alive by the run. The thread waits on goSignal until
        // the block has dropped the test's reference, which leaves the thread's as the last one.
        ASSERT_TRUE(raw->core.start([goSignal] { goSignal.wait(); }, owner));
    }
    go.set_value();
    EXPECT_TRUE(ready(endedSignal)) << "the owner was never destroyed";
}

TEST(MediaInput, OpensAFileAndNamesTheStepThatFailed) {
    using platform::media::OpenFailure;
    std::string wav = silenceWav();
    std::string text = std::string(KESTREL_BINARY_DIR) + "/decode-core-not-media.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // openInput reads it.
    std::ofstream(text) << "plain words, no media here\n";
    std::atomic<bool> clear{false}, set{true};
    struct Case {
        std::string url;
        const std::atomic<bool>* interrupt;
        OpenFailure failure;
    } cases[] = {
        {wav, nullptr, OpenFailure::None},
        {wav, &clear, OpenFailure::None},
        {wav, &set, OpenFailure::Open}, // an interrupted read gives up
        {wav + ".missing", nullptr, OpenFailure::Open},
        {text, nullptr, OpenFailure::Open},
        {"", nullptr, OpenFailure::Open},
    };
    for (const Case& c : cases) {
        auto opened = platform::media::openInput(c.url, c.interrupt);
        EXPECT_EQ(opened.failure, c.failure) << c.url;
        // Failure, input and error must agree: success has an input and error 0, a failure has no
        // input and a nonzero error.
        EXPECT_EQ(opened.input != nullptr, c.failure == OpenFailure::None) << c.url;
        EXPECT_EQ(opened.error != 0, c.failure != OpenFailure::None) << c.url;
        if (opened.input) {
            // An assertion, since streams[0] may be read only if there is a stream.
            ASSERT_EQ(opened.input->nb_streams, 1u);
            EXPECT_EQ(opened.input->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
        }
    }
}
