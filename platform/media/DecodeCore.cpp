#include "platform/media/DecodeCore.h"

namespace platform::media {

bool DecodeCore::start(std::function<void()> body, std::shared_ptr<void> keepAlive) {
    std::lock_guard lock(mutex_);
    if (running_)
        return false;
    // The run before has ended; its thread only has its last steps left.
    if (thread_.joinable())
        thread_.join();
    quit_ = false;
    running_ = true;
    thread_ = std::thread([this, body = std::move(body), keep = std::move(keepAlive)]() mutable {
        body();
        {
            std::lock_guard ended(mutex_);
            running_ = false;
        }
        cv_.notify_all();
        // Nothing of the core is touched after this: the owner may go with it.
        keep.reset();
    });
    return true;
}

bool DecodeCore::waitUntilStopped(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_; });
}

void DecodeCore::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void DecodeCore::joinOrLeave() {
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void DecodeCore::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
}

void DecodeCore::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void DecodeCore::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    cv_.notify_all();
}

void DecodeCore::wake() {
    // Taking the lock orders the change the waiter looks for before its next look.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

bool DecodeCore::pass(const Condition& wakeEarly) {
    if (!held_)
        return !quit_;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !held_ || quit_ || (wakeEarly && wakeEarly()); });
    return !quit_;
}

bool DecodeCore::sleepUntil(Clock::time_point deadline, const Condition& wakeEarly) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return quit_ || (wakeEarly && wakeEarly()); });
    return !quit_;
}

} // namespace platform::media
