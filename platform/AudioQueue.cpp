/*
 * Chooses a back-end for each new output queue and allocates the buffers that queue owns. Creation
 * validates the format, then tries PulseAudio or goes to the null queue, depending on a
 * process-wide name guarded by a mutex. Playing itself is left to the concrete queues behind the
 * virtual methods. The audio session is one object, built on first use.
 */
#include "platform/AudioQueue.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/audio/BufferedAudioQueue.h"

namespace platform {

namespace {
std::mutex backendMutex;
std::string backendName = "auto";
} // namespace

void AudioQueue::setBackend(const std::string& name) {
    std::lock_guard lock(backendMutex);
    backendName = name;
}

std::string AudioQueue::backend() {
    std::lock_guard lock(backendMutex);
    return backendName;
}

int AudioQueue::newOutput(const AudioStreamBasicDescription& format, OutputCallback callback,
                          std::unique_ptr<AudioQueue>& out) {
    // The frame size must match the channel count at two bytes per sample: stereo needs
    // mBytesPerFrame 4.
    if (format.mFormatID != kAudioFormatLinearPCM || format.mBitsPerChannel != 16 ||
        format.mChannelsPerFrame < 1 || format.mChannelsPerFrame > 8 || format.mSampleRate < 1 ||
        format.mSampleRate > 384000 || format.mBytesPerFrame != format.mChannelsPerFrame * 2)
        return kAudioQueueErrInvalidParameter;
    std::string name = backend();
    if (name == "pulse" || name == "auto") {
        // The callback is not moved here, because the null queue still needs it when no PulseAudio
        // queue can be made.
        out = audio::makePulseAudioQueue(format, callback);
        if (out)
            return kAudioQueueNoErr;
        if (name == "pulse")
            return kAudioQueueErrNoDevice;
    }
    // Reached by "auto" without PulseAudio, by "null" and by any other name.
    out = audio::makeNullAudioQueue(format, std::move(callback));
    return kAudioQueueNoErr;
}

int AudioQueue::allocateBufferWithPacketDescriptions(uint32_t byteCapacity, uint32_t packetCapacity,
                                                     AudioQueueBufferRef& out) {
    if (byteCapacity == 0 || packetCapacity == 0)
        return kAudioQueueErrInvalidParameter;
    auto buffer = std::make_unique<AudioQueueBuffer>();
    buffer->mAudioDataBytesCapacity = byteCapacity;
    buffer->mAudioData.resize(byteCapacity);
    buffer->mPacketDescriptionCapacity = packetCapacity;
    buffer->mPacketDescriptions.resize(packetCapacity);
    // The raw pointer stays valid as buffers_ grows, since the vector moves the owning pointers
    // and not the buffers.
    out = buffer.get();
    buffers_.push_back(std::move(buffer));
    return kAudioQueueNoErr;
}

AudioSession& AudioSession::shared() {
    static AudioSession session;
    return session;
}

} // namespace platform
