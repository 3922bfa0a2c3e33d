/*
 * Checks how audio buffers are sized and filled with records, and how the null audio device plays
 * them. The fill tests put byte records into an AudioPacketQueue and copy them into hand-made
 * buffers, so no device is involved. The playback test sends three buffers of silence through a
 * real AudioQueue and compares its sample clock with the steady clock. waitFor serves both ways
 * there: to wait for something to happen, and to show that nothing changes for a while.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/AudioQueue.h"
#include "player/AudioPacketQueue.h"

using platform::AudioQueueBuffer;

namespace {
// The storage is resized to match the stated capacities, because fill writes straight into these
// vectors up to those limits.
std::unique_ptr<AudioQueueBuffer> makeBuffer(uint32_t bytes, uint32_t packets) {
    auto b = std::make_unique<AudioQueueBuffer>();
    b->mAudioDataBytesCapacity = bytes;
    b->mAudioData.resize(bytes);
    b->mPacketDescriptionCapacity = packets;
    b->mPacketDescriptions.resize(packets);
    return b;
}
// All bytes of a record share one value, so a copied byte tells which record it came from.
std::vector<uint8_t> record(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
}

// Looks at `done` every millisecond until it holds or `bound` has passed.
template <class Done> bool waitFor(Done done, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // bound of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double sampleTime(platform::AudioQueue& q) {
    // Starts from 0, so the result is defined even if the call leaves t unwritten.
    double t = 0;
    q.getCurrentSampleTime(t);
    return t;
}
} // namespace

TEST(AudioFill, BufferSizes) {
    struct Case {
        int64_t bitRate;
        uint32_t bytes;
    } byteCases[] = {{128000, 160000}, {96000, 120000}, {0, 120000}, {-1, 120000}};
    for (const auto& c : byteCases)
        EXPECT_EQ(audioBufferByteCapacity(c.bitRate), c.bytes) << c.bitRate;
    // Ten seconds again, rounded up: 441000 / 1024 is 430.7 and gives 431, and 480000 / 1536 is
    // 312.5 and gives 313.
    EXPECT_EQ(audioBufferPacketCapacity(44100, 1024), 431u);
    EXPECT_EQ(audioBufferPacketCapacity(48000, 1536), 313u);
    // No fixed frame size (PCM): still a sensible, non-zero capacity.
    EXPECT_GT(audioBufferPacketCapacity(44100, 0), 1u);
}

TEST(AudioFill, StopsAtTheByteAndDescriptionCapacities) {
    AudioPacketQueue q;
    for (int i = 0; i < 5; ++i)
        q.append(record(400, static_cast<uint8_t>(i)));
    // 1000 bytes hold two records of 400, not a third.
    auto bp = makeBuffer(1000, 10);
    AudioQueueBuffer& b = *bp;
    ASSERT_EQ(q.fill(b, 1024), AudioPacketQueue::Fill::Filled);
    EXPECT_EQ(b.mAudioDataByteSize, 800u);
    EXPECT_EQ(b.mPacketDescriptionCount, 2u);
    EXPECT_EQ(b.mPacketDescriptions[1].mStartOffset, 400);
    EXPECT_EQ(b.mPacketDescriptions[1].mDataByteSize, 400u);
    // The frame count passed to fill is written into every packet description.
    EXPECT_EQ(b.mPacketDescriptions[1].mVariableFramesInPacket, 1024u);
    EXPECT_EQ(b.mAudioData[400], 1) << "records are copied oldest first";
    // Copied records leave the queue: 2000 bytes less 800.
    EXPECT_EQ(q.size(), 1200u);
    // Two descriptions: two records, although bytes remain.
    auto cp = makeBuffer(100000, 2);
    AudioQueueBuffer& c = *cp;
    ASSERT_EQ(q.fill(c, 1024), AudioPacketQueue::Fill::Filled);
    EXPECT_EQ(c.mPacketDescriptionCount, 2u);
    // Three records were left after the first fill; this one takes two.
    EXPECT_EQ(q.count(), 1u);
}

TEST(AudioFill, EmptyQueueStarvesAndALargerRecordIsNeverCopied) {
    AudioPacketQueue q;
    auto bp = makeBuffer(1000, 10);
    AudioQueueBuffer& b = *bp;
    // A stale size must not survive, or a buffer that got nothing would seem to hold 77 bytes of
    // sound.
    b.mAudioDataByteSize = 77; // left over from last time
    EXPECT_EQ(q.fill(b, 1024), AudioPacketQueue::Fill::Empty);
    EXPECT_EQ(b.mAudioDataByteSize, 0u);
    // One byte over the buffer's capacity. It could not fit even an empty buffer, so fill answers
    // TooLarge rather than Filled with nothing in it.
    q.append(record(1001, 9));
    EXPECT_EQ(q.fill(b, 1024), AudioPacketQueue::Fill::TooLarge);
    EXPECT_EQ(b.mPacketDescriptionCount, 0u);
    EXPECT_EQ(q.size(), 1001u) << "the record stays queued";
}

// The null device plays buffers at the stream's rate and gives them back.
TEST(AudioQueueNull, PlaysInRealTimeAndReturnsBuffers) {
    platform::AudioQueue::setBackend("null");
    platform::AudioStreamBasicDescription f;
    f.mSampleRate = 48000;
    f.mFormatID = platform::kAudioFormatLinearPCM;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    // Two channels of 16 bits make 4 bytes a frame, so 19200 bytes are 4800 frames, or 0.1 s at
    // 48000.
    f.mBytesPerFrame = 4;
    // The handler may run on another thread, hence the atomic. It is declared before the queue
    // because the handler refers to it for as long as the queue lives.
    std::atomic<int> returned{0};
    std::unique_ptr<platform::AudioQueue> q;
    ASSERT_EQ(platform::AudioQueue::newOutput(
                  f, [&](platform::AudioQueue&, platform::AudioQueueBufferRef) { ++returned; }, q),
              0);
    std::vector<platform::AudioQueueBufferRef> bufs(3);
    for (auto& b : bufs) {
        ASSERT_EQ(q->allocateBufferWithPacketDescriptions(19200, 4, b), 0);
        b->mAudioDataByteSize = 19200; // 0.1 s each
        ASSERT_EQ(q->enqueueBuffer(b), 0);
    }
    // A buffer that is still queued is refused, so exactly three are waiting when playback starts.
    EXPECT_EQ(q->enqueueBuffer(bufs[0]), platform::kAudioQueueErrBufferInQueue);
    using std::chrono::milliseconds;
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(q->start(), 0);
    // The first buffer comes back once its 0.1 s have played, and the clock has kept to the
    // wall clock meanwhile.
    ASSERT_TRUE(waitFor([&] { return returned >= 1; }, milliseconds(5000)));
    double t = sampleTime(*q);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(t, 4800) << "a buffer came back before it was played";
    EXPECT_NEAR(t / 48000, elapsed, 0.05) << "the clock keeps to the wall clock";
    q->pause();
    double held = sampleTime(*q);
    // The wait is meant to fail: it watches the clock for 100 ms and ends early only if the time
    // moves.
    EXPECT_FALSE(waitFor([&] { return sampleTime(*q) != held; }, milliseconds(100)))
        << "paused: the clock stands";
    q->start();
    // Three buffers of 4800 frames make 14400. Both the count and the clock are awaited, since
    // they need not get there at the same moment.
    ASSERT_TRUE(
        waitFor([&] { return returned == 3 && sampleTime(*q) >= 14400; }, milliseconds(5000)));
    EXPECT_EQ(sampleTime(*q), 14400) << "stops at what it was given";
    EXPECT_FALSE(waitFor([&] { return sampleTime(*q) != 14400; }, milliseconds(50)))
        << "stops at what it was given";
    EXPECT_EQ(returned.load(), 3);
    // Nothing is queued after the stop, so the restarted clock has nothing to play and reads 0.
    q->stop(true);
    q->start();
    q->getCurrentSampleTime(t);
    EXPECT_EQ(t, 0) << "a stop starts the sample time again";
    q->dispose(true);
}
