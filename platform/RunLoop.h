// The main run loop: work posted from any thread runs, in order, on the loop's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class RunLoop {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // Another event loop that runs this one from inside its own (a toolkit's main loop). It is
    // woken from any thread when work is posted or timers change, and runs the loop's work
    // through dispatch() when secondsUntilDue() says some is due.
    class Driver {
    public:
        virtual ~Driver() = default;
        virtual void wake() = 0;
        // Runs one round of the other loop, waiting at most `maxWaitSeconds` for something.
        virtual void iterate(double maxWaitSeconds) = 0;
    };

    // A loop owned by the calling thread.
    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The process's main loop; its thread is the one that first asks for it.
    static RunLoop& main();
    // True on the main loop's thread.
    static bool isMainThread();

    bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }

    // Runs the task on the loop's thread after the work already posted.
    void post(Task task);
    // Runs the task on the loop's thread and returns when it has run. On the loop's own
    // thread it runs at once, so it can never wait for itself. Once run() has ended (the
    // process is shutting down) it returns at once without running the task, and a caller
    // still waiting when run() ends is let go; the task then never runs.
    void postAndWait(const Task& task);

    // Runs the task after the delay; a repeating timer runs again every `interval`
    // (the delay when zero) until cancelled.
    TimerId schedule(double delaySeconds, Task task, bool repeats = false,
                     double intervalSeconds = 0);
    void cancel(TimerId id);

    // Runs until stop() is called from any thread. From its end until it is run again
    // (run or runUntil) the loop counts as stopped (see postAndWait).
    void run();
    bool stopped() const;
    void stop();
    // Runs posted work and due timers once, waiting at most `maxWaitSeconds` for some.
    // Returns true when something ran.
    bool runOnce(double maxWaitSeconds);
    // Runs until the condition holds (checked after every piece of work) or the time has
    // passed. Returns whether the condition holds.
    bool runUntil(const std::function<bool()>& condition, double timeoutSeconds);
    void runFor(double seconds);

    // Hands waiting over to the driver (null: the loop waits on its own). The loop's thread
    // sets it before running; the driver must outlive its use.
    void setDriver(Driver* driver);
    Driver* driver() const { return driver_.load(); }
    // For a driver: 0 when posted work waits, the seconds until the next timer, or a negative
    // number when there is nothing to run.
    double secondsUntilDue();
    // For a driver: runs posted work and due timers without waiting; true when something ran.
    bool dispatch();

    // How many posted tasks wait to run (for tests and diagnostics).
    size_t pendingCount() const;

private:
    struct Timer {
        Clock::time_point due;
        Task task;
        bool repeats;
        Clock::duration interval;
    };

    bool runReady(std::unique_lock<std::mutex>& lock);
    void wakeLocked();

    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    bool stopRequested_ = false;
    bool stopped_ = false;
    bool timersChanged_ = false;
    std::atomic<Driver*> driver_{nullptr};
    uint64_t dispatched_ = 0;
};

} // namespace platform
