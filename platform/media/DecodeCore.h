// What the FFmpeg players share around their decode loops (with the opening of the input in
// Input.h): the decode thread and the end of its run, the pause gate the thread waits at, and
// the request to quit that ends every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::media {

// One decode thread and what the other threads use to steer it. The quit flag belongs to the
// owner (other parts of it read the flag too); the core sets it and wakes every wait on it.
class DecodeCore {
public:
    using Clock = std::chrono::steady_clock;
    using Condition = std::function<bool()>;

    explicit DecodeCore(std::atomic<bool>& quit) : quit_(quit) {}
    ~DecodeCore() { joinOrLeave(); }
    DecodeCore(const DecodeCore&) = delete;
    DecodeCore& operator=(const DecodeCore&) = delete;

    // ---- the decode thread ----
    // Runs `body` on a new thread with the quit flag cleared; false, and nothing done, while a
    // run goes on. The thread holds `keepAlive` until the run is marked ended and lets it go
    // as its very last act, so the owner may end with it.
    bool start(std::function<void()> body, std::shared_ptr<void> keepAlive = nullptr);
    bool running() const { return running_; }
    // Waits at most `seconds` for the run to end; true when none runs.
    bool waitUntilStopped(double seconds);
    // Waits for the thread to end; called on the thread itself, returns at once.
    void join();
    // The owner's destructor: as join(), except that on the thread itself (its last owner let
    // go there) the thread is left to run out on its own.
    void joinOrLeave();

    // ---- quitting ----
    void quit();
    bool quitting() const { return quit_; }

    // ---- the pause gate ----
    // Other threads: close and open the gate.
    void hold();
    void release();
    bool held() const { return held_; }
    // Decode thread: waits while the gate is held, until quit or `wakeEarly` holds (looked at
    // again whenever wake() is called). False when asked to quit.
    bool pass(const Condition& wakeEarly = nullptr);
    // Decode thread: sleeps until `deadline`, ending early on quit or once `wakeEarly` holds.
    // False when asked to quit.
    bool sleepUntil(Clock::time_point deadline, const Condition& wakeEarly = nullptr);
    bool sleepFor(Clock::duration d, const Condition& wakeEarly = nullptr) {
        return sleepUntil(Clock::now() + d, wakeEarly);
    }
    // Other threads: something a wait looks at (a seek request) has changed.
    void wake();

private:
    std::atomic<bool>& quit_;
    std::atomic<bool> held_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace platform::media
