// The audio output queue and the audio session: the application hands the queue buffers of
// 16-bit PCM; the queue plays them in order and gives each one back, on its own thread,
// through the callback once it has been consumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Result codes of the queue operations (0 is success), in the style of the platform's.
enum AudioQueueStatus : int {
    kAudioQueueNoErr = 0,
    kAudioQueueErrInvalidBuffer = -66687,
    kAudioQueueErrBufferInQueue = -66686,
    kAudioQueueErrDisposed = -66683,
    kAudioQueueErrInvalidParameter = -50,
    kAudioQueueErrCannotStart = -66681,
    kAudioQueueErrNoDevice = -66680,
};

constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d; // 'lpcm'
constexpr uint32_t kLinearPCMFormatFlagIsSignedInteger = 4;
constexpr uint32_t kLinearPCMFormatFlagIsPacked = 8;

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

struct AudioStreamPacketDescription {
    int64_t mStartOffset = 0;
    uint32_t mVariableFramesInPacket = 0;
    uint32_t mDataByteSize = 0;
};

// One buffer of the queue. The application fills `mAudioData` up to `mAudioDataByteSize`
// and the packet descriptions up to `mPacketDescriptionCount`, then enqueues it.
struct AudioQueueBuffer {
    uint32_t mAudioDataBytesCapacity = 0;
    uint32_t mAudioDataByteSize = 0;
    std::vector<uint8_t> mAudioData;
    uint32_t mPacketDescriptionCapacity = 0;
    uint32_t mPacketDescriptionCount = 0;
    std::vector<AudioStreamPacketDescription> mPacketDescriptions;
    // Set while the queue holds the buffer; cleared when it is given back or discarded.
    std::atomic<bool> enqueued{false};
};
using AudioQueueBufferRef = AudioQueueBuffer*;

class AudioQueue {
public:
    // Runs on the queue's own thread with a buffer the queue has finished with.
    using OutputCallback = std::function<void(AudioQueue&, AudioQueueBufferRef)>;

    virtual ~AudioQueue() = default;

    // Creates an output queue on the back-end chosen with setBackend(). Only 16-bit signed
    // packed linear PCM is accepted. Returns a status and sets `out` on success.
    static int newOutput(const AudioStreamBasicDescription& format, OutputCallback callback,
                         std::unique_ptr<AudioQueue>& out);

    // "auto" (PulseAudio when a server answers, else null), "null" or "pulse".
    static void setBackend(const std::string& name);
    static std::string backend();

    // The buffer belongs to the queue and lives until dispose().
    int allocateBufferWithPacketDescriptions(uint32_t byteCapacity, uint32_t packetCapacity,
                                             AudioQueueBufferRef& out);
    virtual int enqueueBuffer(AudioQueueBufferRef buffer) = 0;
    // Readies the held buffers for playing; does not start.
    virtual int prime() = 0;
    virtual int start() = 0;
    virtual int pause() = 0;
    // Immediately: discards what is held, the sample time goes back to 0 at the next start.
    // Otherwise: plays out what is held, then stops.
    virtual int stop(bool immediate) = 0;
    // Drops what is held without stopping.
    virtual int flush() = 0;
    // Stops and releases the buffers. Called once; the object is destroyed afterwards.
    virtual int dispose(bool immediate) = 0;
    // Frames played since the last start after a stop.
    virtual int getCurrentSampleTime(double& sampleTime) = 0;
    virtual bool isRunning() const = 0;

protected:
    std::vector<std::unique_ptr<AudioQueueBuffer>> buffers_;
};

// The audio session: category and activation. On Linux only bookkeeping.
class AudioSession {
public:
    enum class Category { Ambient, MediaPlayback };
    static AudioSession& shared();
    void initialize() { initialized_ = true; }
    void setCategory(Category category) { category_ = category; }
    Category category() const { return category_; }
    void setActive(bool active) { active_ = active; }
    bool active() const { return active_; }

private:
    std::atomic<bool> initialized_{false};
    std::atomic<Category> category_{Category::Ambient};
    std::atomic<bool> active_{false};
};

} // namespace platform
