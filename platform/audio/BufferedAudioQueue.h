// The part both output back-ends share: the held buffers in order, the state machine and
// the thread that gives consumed buffers back through the callback. A back-end only pulls
// bytes while the queue runs and keeps its own clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/AudioQueue.h"

namespace platform::audio {

class BufferedAudioQueue : public AudioQueue {
public:
    BufferedAudioQueue(const AudioStreamBasicDescription& format, OutputCallback callback);
    ~BufferedAudioQueue() override;

    int enqueueBuffer(AudioQueueBufferRef buffer) override;
    int prime() override;
    int start() override;
    int pause() override;
    int stop(bool immediate) override;
    int flush() override;
    int dispose(bool immediate) override;
    bool isRunning() const override;

protected:
    enum class State { Stopped, Running, Paused, Draining, Disposed };

    // Copies up to `bytes` of held audio into `dst` (or skips them when `dst` is null) and
    // gives back every buffer it used up. Returns the bytes taken; 0 when not running.
    size_t pull(uint8_t* dst, size_t bytes);
    // Called with the lock held when a stop discards what the device still has.
    virtual void discardDevice() {}
    // Called with the lock held at a start after a stop: the sample time begins at 0.
    virtual void restartClock() {}
    // Called once before the buffers go away, without the lock.
    virtual void shutdown() {}

    void stopCallbacks();

    AudioStreamBasicDescription format_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = State::Stopped;
    bool clockRestart_ = true;
    bool drainPending_ = false;

private:
    void returnBuffer(AudioQueueBufferRef buffer);
    void discardHeld();
    void callbackLoop();

    OutputCallback callback_;
    std::deque<AudioQueueBufferRef> held_;
    size_t headOffset_ = 0;
    std::deque<AudioQueueBufferRef> returned_;
    bool callbacksStop_ = false;
    std::thread callbackThread_;
};

std::unique_ptr<AudioQueue> makeNullAudioQueue(const AudioStreamBasicDescription& format,
                                               AudioQueue::OutputCallback callback);
// Null when no PulseAudio server answers.
std::unique_ptr<AudioQueue> makePulseAudioQueue(const AudioStreamBasicDescription& format,
                                                AudioQueue::OutputCallback callback);

} // namespace platform::audio
