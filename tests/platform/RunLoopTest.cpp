#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

using platform::RunLoop;

TEST(RunLoop, PostedWorkRunsInOrderIncludingWorkPostedFromOtherThreads) {
    auto& loop = RunLoop::main();
    std::vector<int> seen;
    loop.post([&] { seen.push_back(1); });
    std::thread other([&] { loop.post([&] { seen.push_back(2); }); });
    other.join();
    loop.post([&] {
        seen.push_back(3);
        loop.post([&] { seen.push_back(4); }); // posted while running: after what is queued
    });
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 4; }, 2));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunLoop, TimersFireOnceOrRepeatAndCancelStopsThem) {
    auto& loop = RunLoop::main();
    int once = 0, repeat = 0, cancelled = 0;
    std::vector<char> order;
    loop.schedule(0.05, [&] {
        ++once;
        order.push_back('b');
    });
    loop.schedule(0.01, [&] { order.push_back('a'); });
    auto repeating = loop.schedule(
        0.01, [&] { ++repeat; }, true);
    auto doomed = loop.schedule(0.05, [&] { ++cancelled; });
    loop.cancel(doomed);
    ASSERT_TRUE(loop.runUntil([&] { return repeat >= 5 && once == 1; }, 3));
    loop.cancel(repeating);
    int atCancel = repeat;
    loop.runFor(0.1);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(repeat, atCancel);
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
}

TEST(RunLoop, ATimerCancelledByAnEarlierTimerDoesNotFire) {
    auto& loop = RunLoop::main();
    bool fired = false, first = false;
    RunLoop::TimerId second = 0;
    loop.schedule(0.01, [&] {
        first = true;
        loop.cancel(second);
    });
    second = loop.schedule(0.011, [&] { fired = true; });
    loop.runFor(0.1);
    EXPECT_TRUE(first);
    EXPECT_FALSE(fired);
}

TEST(RunLoop, ATimerScheduledFromAnotherThreadWakesAWaitingLoop) {
    auto& loop = RunLoop::main();
    std::atomic<bool> fired{false};
    std::thread other([&] { loop.schedule(0.02, [&] { fired = true; }); });
    other.join();
    EXPECT_TRUE(loop.runUntil([&] { return fired.load(); }, 1));
}

TEST(RunLoop, PostAndWaitRunsOnTheMainThreadFromAWorkerAndInlineOnTheMainThread) {
    auto& loop = RunLoop::main();
    ASSERT_TRUE(RunLoop::isMainThread());

    bool inline_ran = false;
    loop.postAndWait([&] { inline_ran = RunLoop::isMainThread(); });
    EXPECT_TRUE(inline_ran); // ran before postAndWait returned, without a loop turn

    std::atomic<bool> workerDone{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        EXPECT_FALSE(RunLoop::isMainThread());
        loop.postAndWait([&] { ranOnMain = RunLoop::isMainThread(); });
        workerDone = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return workerDone.load(); }, 2));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(RunLoop, PostAndWaitPassesAnExceptionBackToTheWaiter) {
    auto& loop = RunLoop::main();
    std::atomic<bool> caught{false}, done{false};
    std::thread worker([&] {
        try {
            loop.postAndWait([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        done = true;
    });
    loop.runUntil([&] { return done.load(); }, 2);
    worker.join();
    EXPECT_TRUE(caught);
}

TEST(RunLoop, StopEndsRunFromAnotherThread) {
    auto& loop = RunLoop::main();
    bool ran = false;
    loop.post([&] { ran = true; });
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.stop();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(ran);
}

// At shutdown a player thread reports its end with postAndWait while the main loop has
// already ended: it must get its answer at once, not wait for a loop that never turns again.
TEST(RunLoop, PostAndWaitOnALoopThatHasEndedReturnsAtOnceAndTheWorkNeverRuns) {
    RunLoop loop;
    std::atomic<bool> lateRan{false}, afterRan{false};
    std::promise<void> released;
    auto releasedFuture = released.get_future();
    std::thread waiter;
    // The waiter posts while the loop is still running but has been asked to stop: it is
    // let go when run() ends, and its work is dropped.
    loop.post([&] {
        loop.stop();
        waiter = std::thread([&] {
            loop.postAndWait([&] { lateRan = true; });
            released.set_value();
        });
    });
    loop.run();
    EXPECT_TRUE(loop.stopped());
    if (releasedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        waiter.detach();
        FAIL() << "a thread waiting on the loop was not let go when the loop ended";
    }
    waiter.join();

    // After the end: returns at once.
    std::promise<void> returned;
    auto returnedFuture = returned.get_future();
    std::thread after([&] {
        loop.postAndWait([&] { afterRan = true; });
        returned.set_value();
    });
    if (returnedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        after.detach();
        FAIL() << "postAndWait on an ended loop waited";
    }
    after.join();

    // Driven again, the loop serves waiters again; the dropped work stays dropped. The waiter
    // starts once the loop turns (a task of it), so it cannot post while the loop still counts
    // as ended.
    std::atomic<bool> againRan{false}, againDone{false};
    std::thread again;
    loop.post([&] {
        again = std::thread([&] {
            loop.postAndWait([&] { againRan = true; });
            againDone = true;
        });
    });
    EXPECT_TRUE(loop.runUntil([&] { return againDone.load(); }, 10));
    if (again.joinable())
        again.join();
    EXPECT_TRUE(againRan);
    EXPECT_FALSE(lateRan);
    EXPECT_FALSE(afterRan);
    EXPECT_FALSE(loop.stopped());
}
