#include "platform/RunLoop.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

namespace platform {

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {}

RunLoop& RunLoop::main() {
    static RunLoop loop;
    return loop;
}

bool RunLoop::isMainThread() {
    return main().isOwnerThread();
}

// Wake-ups happen under the lock: a loop that is running its last task and then destroyed
// (a synchronous request's private loop) must not be touched once the lock is released.
void RunLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    wakeLocked();
}

void RunLoop::wakeLocked() {
    wake_.notify_all();
    if (Driver* d = driver_.load())
        d->wake();
}

void RunLoop::postAndWait(const Task& task) {
    if (isOwnerThread()) {
        task();
        return;
    }
    // The waiter and the posted work share this record: a waiter released by the loop's end
    // leaves behind work that must no longer run, and that finds it so here.
    struct Waiter {
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
    };
    auto waiter = std::make_shared<Waiter>();
    std::unique_lock lock(mutex_);
    // A loop that has ended runs nothing more; waiting for it would wait for ever.
    if (stopped_)
        return;
    queue_.push_back([this, waiter, task] {
        {
            std::lock_guard guard(mutex_);
            if (waiter->abandoned)
                return;
        }
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(mutex_);
        waiter->error = error;
        waiter->done = true;
        wake_.notify_all();
    });
    wake_.notify_all();
    wake_.wait(lock, [&] { return waiter->done || stopped_; });
    if (!waiter->done) {
        waiter->abandoned = true;
        return;
    }
    if (waiter->error)
        std::rethrow_exception(waiter->error);
}

RunLoop::TimerId RunLoop::schedule(double delaySeconds, Task task, bool repeats,
                                   double intervalSeconds) {
    auto toDuration = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(s < 0 ? 0 : s));
    };
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        auto interval = toDuration(intervalSeconds > 0 ? intervalSeconds : delaySeconds);
        // A repeating timer with no interval would spin; a millisecond keeps it a timer.
        if (repeats && interval <= Clock::duration::zero())
            interval = std::chrono::milliseconds(1);
        timers_.emplace(
            id, Timer{Clock::now() + toDuration(delaySeconds), std::move(task), repeats, interval});
        timersChanged_ = true;
        wakeLocked();
    }
    return id;
}

void RunLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

// Runs everything posted so far and the timers that are due. The lock is released while a
// task runs, so tasks may post, schedule and cancel freely.
bool RunLoop::runReady(std::unique_lock<std::mutex>& lock) {
    bool ran = false;
    std::deque<Task> batch;
    batch.swap(queue_);
    while (!batch.empty()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        lock.unlock();
        task();
        ran = true;
        lock.lock();
        ++dispatched_;
    }
    auto now = Clock::now();
    // Timers fire in order of their due time; a timer cancelled by an earlier one stays silent.
    for (;;) {
        auto earliest = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due <= now &&
                (earliest == timers_.end() || it->second.due < earliest->second.due))
                earliest = it;
        if (earliest == timers_.end())
            break;
        Task task = earliest->second.task;
        if (earliest->second.repeats)
            earliest->second.due = now + earliest->second.interval;
        else
            timers_.erase(earliest);
        lock.unlock();
        task();
        ran = true;
        lock.lock();
        ++dispatched_;
    }
    return ran;
}

bool RunLoop::runOnce(double maxWaitSeconds) {
    if (Driver* d = driver_.load()) {
        uint64_t before;
        {
            std::lock_guard lock(mutex_);
            before = dispatched_;
        }
        d->iterate(maxWaitSeconds);
        std::lock_guard lock(mutex_);
        return dispatched_ != before;
    }
    std::unique_lock lock(mutex_);
    if (runReady(lock))
        return true;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(maxWaitSeconds));
    for (const auto& [id, t] : timers_)
        if (t.due < deadline)
            deadline = t.due;
    timersChanged_ = false;
    wake_.wait_until(lock, deadline,
                     [&] { return !queue_.empty() || stopRequested_ || timersChanged_; });
    return runReady(lock);
}

void RunLoop::run() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                stopped_ = true;
                // Threads waiting for work they posted are let go: it will not run now.
                wake_.notify_all();
                return;
            }
        }
        runOnce(0.5);
    }
}

bool RunLoop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void RunLoop::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    wakeLocked();
}

bool RunLoop::runUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    {
        // Driven again: waiting for it makes sense again.
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds));
    while (!condition()) {
        auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0)
            return condition();
        runOnce(left < 0.05 ? left : 0.05);
    }
    return true;
}

void RunLoop::runFor(double seconds) {
    runUntil([] { return false; }, seconds);
}

void RunLoop::setDriver(Driver* driver) {
    std::lock_guard lock(mutex_);
    driver_ = driver;
    if (driver)
        driver->wake();
}

double RunLoop::secondsUntilDue() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty())
        return 0;
    if (timers_.empty())
        return -1;
    auto due = Clock::time_point::max();
    for (const auto& [id, t] : timers_)
        due = std::min(due, t.due);
    double left = std::chrono::duration<double>(due - Clock::now()).count();
    return left < 0 ? 0 : left;
}

bool RunLoop::dispatch() {
    std::unique_lock lock(mutex_);
    return runReady(lock);
}

size_t RunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace platform
