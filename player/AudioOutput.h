// The sound side both players share: decoded sound converted to 16-bit stereo, queued in
// records no larger than an output buffer, and handed to the audio queue buffer by buffer
// from its callback; at the end of the input the output is stopped once it holds the last
// record.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioQueue.h"
#include "platform/media/FFmpegPtr.h"
#include "player/AudioPacketQueue.h"
#include "player/StereoConverter.h"

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    std::atomic<int> decodeDone{0};
    std::mutex decodeDoneLock;
    std::atomic<bool> quitRequested{false};
    std::unique_ptr<platform::AudioQueue> audioQueue;
    std::vector<platform::AudioQueueBufferRef> audioBuffers;
    std::atomic<platform::AudioQueueBufferRef> emptyAudioBuffer{nullptr};
    platform::AudioStreamBasicDescription audioFormat;
    AudioPacketQueue audioPacketQueue;
    std::atomic<bool> primed{false};

    // Moves queued records into a buffer and enqueues it (the output's callback, priming, and
    // the buffer that found the queue empty once sound arrives).
    void fillAudioBuffer(platform::AudioQueueBufferRef buffer);

protected:
    enum class SoundDecoder { Opened, Failed, Missing };
    // Opens the decoder of sound stream `index` into `decoder` and sets `duration` to the
    // input's whole seconds. Missing, with the error logged, when no decoder takes the codec.
    SoundDecoder openSoundDecoder(AVFormatContext& input, int index, CodecContextPtr& decoder,
                                  std::atomic<int>& duration);
    // Describes the stereo output for the decoder's sample rate, creates the output queue
    // and `bufferCount` buffers sized so that every decoded packet fits. False, with the
    // error logged and no queue left, when the output cannot be made.
    bool openOutput(const AVCodecContext& decoder, int64_t bitRate, int bufferCount);
    // Decodes one sound packet into 16-bit stereo; false when the packet gave nothing usable.
    bool decodeSamples(AVCodecContext& decoder, const AVPacket& packet, std::vector<uint8_t>& samples);
    // Queues decoded sound in records of at most one buffer and refills a starved buffer.
    void queueSamples(std::vector<uint8_t> samples);
    // Fills every buffer the output does not hold and primes the output.
    void primeOutput();
    void forgetStarvedBuffer() { emptyAudioBuffer = nullptr; }
    // Reads the next packet and records the result in `decodeDone` under its lock: nonzero
    // is the end of the input, except that a read that would block on a network input is
    // not its end (the I/O context's error is cleared and `decodeDone` stays 0). Returns the
    // read's own result.
    int readPacket(AVFormatContext* input, AVPacket* packet);

    std::mutex fillMutex_;

private:
    std::unique_ptr<StereoConverter> converter_;
    FramePtr audioFrame_{av_frame_alloc()};
    uint32_t framesPerRecord_ = 0;
};
