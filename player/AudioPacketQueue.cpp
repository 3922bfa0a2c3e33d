/*
 * Holds decoded sound between the decoding side and the output, and works out how large the
 * output's buffers should be. Records go in at the back and leave whole from the front, and the
 * byte count changes under the same lock as the records, so the two agree.
 */
#include "player/AudioPacketQueue.h"

#include <cstring>

uint32_t audioBufferByteCapacity(int64_t bitRate) {
    if (bitRate > 0) {
        // 128,000 bits a second gives 160,000 bytes; 20,000,000 would give 25,000,000 and is held
        // to 16,777,216.
        int64_t bytes = bitRate * 10 / 8;
        // Absurd bit rates from a broken header must not ask for gigabytes.
        return static_cast<uint32_t>(bytes > 16 * 1024 * 1024 ? 16 * 1024 * 1024 : bytes);
    }
    return 120000;
}

uint32_t audioBufferPacketCapacity(int sampleRate, int frameSize) {
    // Codecs without a fixed frame size (PCM and the like) count as 1024 samples a frame.
    if (frameSize <= 0)
        frameSize = 1024;
    if (sampleRate <= 0)
        sampleRate = 44100;
    // 44,100 Hz with 1024-sample frames gives 441,000 / 1024 = 430, plus one for the part frame:
    // 431. The product is widened first so that a huge rate cannot overflow an int.
    return static_cast<uint32_t>(static_cast<int64_t>(sampleRate) * 10 / frameSize + 1);
}

void AudioPacketQueue::append(std::vector<uint8_t> samples) {
    std::lock_guard guard(lock);
    bytes_ += samples.size();
    records_.push_back(std::move(samples));
}

AudioPacketQueue::Fill AudioPacketQueue::fill(platform::AudioQueueBuffer& buffer,
                                              uint32_t framesPerRecord) {
    buffer.mAudioDataByteSize = 0;
    buffer.mPacketDescriptionCount = 0;
    std::lock_guard guard(lock);
    if (records_.empty())
        return Fill::Empty;
    while (buffer.mPacketDescriptionCount < buffer.mPacketDescriptionCapacity &&
           !records_.empty()) {
        const std::vector<uint8_t>& record = records_.front();
        // With 10,000 bytes free and three records of 4096, two are copied and the third waits, as
        // only 1808 bytes remain. The used size never passes the capacity, so the subtraction
        // cannot wrap.
        if (record.size() > buffer.mAudioDataBytesCapacity - buffer.mAudioDataByteSize)
            break;
        std::memcpy(buffer.mAudioData.data() + buffer.mAudioDataByteSize, record.data(),
                    record.size());
        auto& desc = buffer.mPacketDescriptions[buffer.mPacketDescriptionCount];
        desc.mStartOffset = buffer.mAudioDataByteSize;
        desc.mVariableFramesInPacket = framesPerRecord;
        desc.mDataByteSize = static_cast<uint32_t>(record.size());
        buffer.mAudioDataByteSize += static_cast<uint32_t>(record.size());
        buffer.mPacketDescriptionCount++;
        bytes_ -= record.size();
        records_.pop_front();
    }
    return buffer.mPacketDescriptionCount > 0 ? Fill::Filled : Fill::TooLarge;
}

void AudioPacketQueue::clear() {
    std::lock_guard guard(lock);
    records_.clear();
    bytes_ = 0;
}

size_t AudioPacketQueue::size() const {
    std::lock_guard guard(lock);
    return bytes_;
}

size_t AudioPacketQueue::count() const {
    std::lock_guard guard(lock);
    return records_.size();
}

bool AudioPacketQueue::empty() const {
    std::lock_guard guard(lock);
    return records_.empty();
}
