/*
 * Holds queued audio buffers in order, lets a back-end take their bytes with pull(), and hands
 * used-up buffers to the client's callback on a separate thread. A buffer goes from
 * enqueueBuffer() into held_, through pull() into returned_, and from there to callbackLoop(),
 * after which the client may enqueue it again. mutex_ guards this state but is let go during the
 * callback, so the client can call back into the queue.
 */
#include "platform/audio/BufferedAudioQueue.h"

#include <algorithm>
#include <cstring>

namespace platform::audio {

BufferedAudioQueue::BufferedAudioQueue(const AudioStreamBasicDescription& format,
                                       OutputCallback callback)
    : format_(format), callback_(std::move(callback)) {
    callbackThread_ = std::thread([this] { callbackLoop(); });
}

BufferedAudioQueue::~BufferedAudioQueue() {
    stopCallbacks();
}

void BufferedAudioQueue::stopCallbacks() {
    {
        std::lock_guard lock(mutex_);
        callbacksStop_ = true;
    }
    wake_.notify_all();
    // A client may dispose of the queue from inside its callback, which runs on this very thread;
    // a thread cannot join itself, so the loop is left to end once the callback returns.
    if (callbackThread_.joinable() && callbackThread_.get_id() != std::this_thread::get_id())
        callbackThread_.join();
}

int BufferedAudioQueue::enqueueBuffer(AudioQueueBufferRef buffer) {
    std::lock_guard lock(mutex_);
    if (state_ == State::Disposed)
        return kAudioQueueErrDisposed;
    // Compares addresses only, so a pointer this queue does not own is rejected before anything is
    // read through it.
    bool ours = std::any_of(buffers_.begin(), buffers_.end(),
                            [&](const auto& b) { return b.get() == buffer; });
    if (!ours)
        return kAudioQueueErrInvalidBuffer;
    if (buffer->enqueued)
        return kAudioQueueErrBufferInQueue;
    if (buffer->mAudioDataByteSize == 0 ||
        buffer->mAudioDataByteSize > buffer->mAudioDataBytesCapacity)
        return kAudioQueueErrInvalidParameter;
    buffer->enqueued = true;
    held_.push_back(buffer);
    return kAudioQueueNoErr;
}

int BufferedAudioQueue::prime() {
    std::lock_guard lock(mutex_);
    return state_ == State::Disposed ? kAudioQueueErrDisposed : kAudioQueueNoErr;
}

int BufferedAudioQueue::start() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Disposed)
            return kAudioQueueErrDisposed;
        // Set at first and after a stop but not by pause(), so resuming from a pause keeps the
        // sample time going.
        if (clockRestart_) {
            restartClock();
            clockRestart_ = false;
        }
        // A stop(false) made while paused leaves drainPending_ set, and this start then plays out
        // the held buffers and stops.
        state_ = drainPending_ ? State::Draining : State::Running;
    }
    wake_.notify_all();
    return kAudioQueueNoErr;
}

int BufferedAudioQueue::pause() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Disposed)
        return kAudioQueueErrDisposed;
    if (state_ == State::Running || state_ == State::Draining)
        state_ = State::Paused;
    return kAudioQueueNoErr;
}

int BufferedAudioQueue::stop(bool immediate) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Disposed)
            return kAudioQueueErrDisposed;
        if (!immediate && !held_.empty()) {
            // Plays out what it holds: now when running, else from the next start.
            drainPending_ = true;
            if (state_ == State::Running)
                state_ = State::Draining;
            return kAudioQueueNoErr;
        }
        drainPending_ = false;
        discardHeld();
        discardDevice();
        state_ = State::Stopped;
        clockRestart_ = true;
    }
    wake_.notify_all();
    return kAudioQueueNoErr;
}

int BufferedAudioQueue::flush() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Disposed)
        return kAudioQueueErrDisposed;
    // The state is left alone: a running queue keeps running, and a draining one stops at the next
    // pull(), which finds nothing held.
    discardHeld();
    discardDevice();
    drainPending_ = false;
    return kAudioQueueNoErr;
}

int BufferedAudioQueue::dispose(bool) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Disposed)
            return kAudioQueueErrDisposed;
        discardHeld();
        state_ = State::Disposed;
        returned_.clear();
    }
    wake_.notify_all();
    // Must run without the lock, since a back-end's shutdown() takes it and joins a thread that
    // takes it too.
    shutdown();
    stopCallbacks();
    return kAudioQueueNoErr;
}

bool BufferedAudioQueue::isRunning() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Running || state_ == State::Draining;
}

// Needs the lock. Discarded buffers can be enqueued again at once but do not pass through the
// callback.
void BufferedAudioQueue::discardHeld() {
    for (auto* b : held_)
        b->enqueued = false;
    held_.clear();
    headOffset_ = 0;
}

void BufferedAudioQueue::returnBuffer(AudioQueueBufferRef buffer) {
    buffer->enqueued = false;
    returned_.push_back(buffer);
    wake_.notify_all();
}

size_t BufferedAudioQueue::pull(uint8_t* dst, size_t bytes) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running && state_ != State::Draining)
        return 0;
    // Whole frames only, so that the channels never swap.
    size_t frameBytes = std::max<uint32_t>(1, format_.mBytesPerFrame);
    // With 4-byte frames a request for 1023 bytes becomes 1020.
    bytes -= bytes % frameBytes;
    size_t taken = 0;
    while (taken < bytes && !held_.empty()) {
        AudioQueueBufferRef head = held_.front();
        size_t left = head->mAudioDataByteSize - headOffset_;
        size_t n = std::min(left, bytes - taken);
        if (dst)
            std::memcpy(dst + taken, head->mAudioData.data() + headOffset_, n);
        taken += n;
        headOffset_ += n;
        // A buffer may span several pulls: of 1000 bytes, a pull of 600 leaves headOffset_ at 600,
        // and the next takes the other 400 before going on to the following buffer.
        if (headOffset_ >= head->mAudioDataByteSize) {
            held_.pop_front();
            headOffset_ = 0;
            returnBuffer(head);
        }
    }
    // The end of a drain counts as a stop, so the next start begins the clock anew.
    if (held_.empty() && state_ == State::Draining) {
        state_ = State::Stopped;
        drainPending_ = false;
        clockRestart_ = true;
    }
    return taken;
}

void BufferedAudioQueue::callbackLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return callbacksStop_ || !returned_.empty(); });
        // Checked before returned_, so buffers still waiting there at a stop are not delivered.
        if (callbacksStop_)
            return;
        AudioQueueBufferRef buffer = returned_.front();
        returned_.pop_front();
        lock.unlock();
        if (callback_)
            callback_(*this, buffer);
        lock.lock();
    }
}

} // namespace platform::audio
