/*
 * Checks how queued audio records are packed into device buffers of limited size, and how the null
 * output plays such buffers and hands them back. The packing tests need no device: they append
 * records, call fill on a buffer made by hand, and look at the bytes, the descriptions and what
 * stays queued. The last test takes a real queue through enqueue, start, pause, stop and dispose.
 * It sleeps in real time, so its sample times follow the clock.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/AudioQueue.h"
#include "player/AudioPacketQueue.h"

using platform::AudioQueueBuffer;

namespace {
// Builds a buffer without an audio queue. The vectors get exactly the sizes stated as capacities,
// so code that keeps to the capacities stays inside them. The caller owns the buffer.
std::unique_ptr<AudioQueueBuffer> makeBuffer(uint32_t bytes, uint32_t packets) {
    auto b = std::make_unique<AudioQueueBuffer>();
    b->mAudioDataBytesCapacity = bytes;
    b->mAudioData.resize(bytes);
    b->mPacketDescriptionCapacity = packets;
    b->mPacketDescriptions.resize(packets);
    return b;
}
// Every byte has the same value, so a single copied byte tells which record it came from.
std::vector<uint8_t> record(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }
} // namespace

TEST(AudioFill, BufferSizes) {
    // The byte capacity is ten seconds of the stream: 128000 / 8 * 10 = 160000. A rate that is
    // zero or negative gets the same 120000 as 96000 bits per second.
    struct Case {
        int64_t bitRate;
        uint32_t bytes;
    } byteCases[] = {{128000, 160000}, {96000, 120000}, {0, 120000}, {-1, 120000}};
    for (const auto& c : byteCases)
        EXPECT_EQ(audioBufferByteCapacity(c.bitRate), c.bytes) << c.bitRate;
    // Ten seconds of packets, rounded up: 44100 * 10 / 1024 is 430.7, giving 431, and 48000 * 10 /
    // 1536 is 312.5, giving 313.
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
    // The second record starts right where the first one ends, without padding.
    EXPECT_EQ(b.mPacketDescriptions[1].mStartOffset, 400);
    EXPECT_EQ(b.mPacketDescriptions[1].mDataByteSize, 400u);
    EXPECT_EQ(b.mPacketDescriptions[1].mVariableFramesInPacket, 1024u);
    EXPECT_EQ(b.mAudioData[400], 1) << "records are copied oldest first";
    // Filling takes the copied records off the queue: 2000 - 800 = 1200 bytes remain.
    EXPECT_EQ(q.size(), 1200u);
    // Two descriptions: two records, although bytes remain.
    auto cp = makeBuffer(100000, 2);
    AudioQueueBuffer& c = *cp;
    ASSERT_EQ(q.fill(c, 1024), AudioPacketQueue::Fill::Filled);
    EXPECT_EQ(c.mPacketDescriptionCount, 2u);
    EXPECT_EQ(q.count(), 1u);
}

TEST(AudioFill, EmptyQueueStarvesAndALargerRecordIsNeverCopied) {
    AudioPacketQueue q;
    auto bp = makeBuffer(1000, 10);
    AudioQueueBuffer& b = *bp;
    b.mAudioDataByteSize = 77; // left over from last time
    EXPECT_EQ(q.fill(b, 1024), AudioPacketQueue::Fill::Empty);
    // The size is cleared even when there is nothing to copy, so old bytes can't pass for new
    // audio.
    EXPECT_EQ(b.mAudioDataByteSize, 0u);
    // One byte more than the buffer holds. The result differs from Empty because waiting for more
    // data would not help here.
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
    f.mBytesPerFrame = 4;
    // Declared before the queue, so it outlives the queue whose callback refers to it. It is
    // atomic because buffers may come back on another thread.
    std::atomic<int> returned{0};
    std::unique_ptr<platform::AudioQueue> q;
    ASSERT_EQ(platform::AudioQueue::newOutput(
                  f, [&](platform::AudioQueue&, platform::AudioQueueBufferRef) { ++returned; }, q),
              0);
    std::vector<platform::AudioQueueBufferRef> bufs(3);
    for (auto& b : bufs) {
        // 19200 bytes at 4 bytes a frame are 4800 frames, so the three buffers together hold 14400
        // frames, or 0.3 s.
        ASSERT_EQ(q->allocateBufferWithPacketDescriptions(19200, 4, b), 0);
        b->mAudioDataByteSize = 19200; // 0.1 s each
        ASSERT_EQ(q->enqueueBuffer(b), 0);
    }
    // A buffer that is still queued is refused; it can be enqueued again only after it has come
    // back.
    EXPECT_EQ(q->enqueueBuffer(bufs[0]), platform::kAudioQueueErrBufferInQueue);
    ASSERT_EQ(q->start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    double t = 0;
    q->getCurrentSampleTime(t);
    // 0.15 s at 48000 is 7200 frames, and the tolerance of 2400 allows 0.05 s for inexact
    // sleeping.
    EXPECT_NEAR(t, 7200, 2400) << "about 0.15 s played";
    EXPECT_GE(returned.load(), 1);
    q->pause();
    double held = 0;
    q->getCurrentSampleTime(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double later = 0;
    q->getCurrentSampleTime(later);
    EXPECT_EQ(held, later) << "paused: the clock stands";
    // Starting after a pause goes on from the held time. With 0.25 s more, the clock would pass
    // the 0.3 s supplied, so it ends at exactly 14400.
    q->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    q->getCurrentSampleTime(t);
    EXPECT_EQ(t, 14400) << "stops at what it was given";
    EXPECT_EQ(returned.load(), 3);
    q->stop(true);
    q->start();
    q->getCurrentSampleTime(t);
    EXPECT_EQ(t, 0) << "a stop starts the sample time again";
    q->dispose(true);
}
