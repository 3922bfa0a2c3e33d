// Decoded audio waiting for the output, oldest first, and the rules that move it into the
// output's buffers.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/AudioQueue.h"

// Reading pauses once this much decoded audio waits.
constexpr size_t kAudioQueueLimit = 1638400;

// Byte capacity of an output buffer: ten seconds of the compressed stream, or 120,000
// bytes when the decoder reports no bit rate.
uint32_t audioBufferByteCapacity(int64_t bitRate);
// Packet descriptions per buffer: ten seconds of decoder frames, plus one.
uint32_t audioBufferPacketCapacity(int sampleRate, int frameSize);

class AudioPacketQueue {
public:
    enum class Fill { Empty, Filled, TooLarge };

    // Appends decoded samples (under the lock).
    void append(std::vector<uint8_t> samples);
    // Copies whole records, oldest first, while they fit in the buffer's free bytes and
    // descriptions. The buffer's sizes start from 0. Holds the lock for the whole buffer, so
    // two buffers filled from two threads never interleave their records.
    Fill fill(platform::AudioQueueBuffer& buffer, uint32_t framesPerRecord);
    void clear();
    size_t size() const;  // bytes queued
    size_t count() const; // records queued
    bool empty() const;

    // Guards the records and the byte count.
    mutable std::mutex lock;

private:
    std::deque<std::vector<uint8_t>> records_;
    size_t bytes_ = 0;
};
