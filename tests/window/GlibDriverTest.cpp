// The run loop driven from GLib's main context: its work is dispatched by a GSource.
#include <atomic>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/ui/gtk/GlibDriver.h"

using platform::RunLoop;
using platform::gtk::GlibDriver;

namespace {

// Turns GLib's context (not the run loop's own API) until the condition holds or a bound
// passes; a watchdog source keeps a blocking turn from waiting forever.
bool iterateUntil(const std::function<bool()>& done, double seconds = 5) {
    auto deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    guint watchdog = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(watchdog);
    return done();
}

} // namespace

TEST(GlibDriver, PostedWorkAndTimersRunFromGlibInOrder) {
    RunLoop& loop = RunLoop::main();
    GlibDriver driver(loop);
    std::vector<std::string> ran;
    // From other threads: posted work in order of posting, on the main thread.
    std::thread t([&] {
        loop.post([&] { ran.push_back("post1"); });
        loop.post([&] { ran.push_back("post2"); });
    });
    t.join();
    // Timers in order of their due time, whatever the order of scheduling; a cancelled one
    // stays silent.
    loop.schedule(0.06, [&] { ran.push_back("late"); });
    loop.schedule(0.02, [&] { ran.push_back("early"); });
    auto cancelled = loop.schedule(0.04, [&] { ran.push_back("cancelled"); });
    loop.cancel(cancelled);
    bool onMain = false;
    loop.post([&] { onMain = RunLoop::isMainThread(); });
    ASSERT_TRUE(iterateUntil([&] { return ran.size() >= 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"post1", "post2", "early", "late"}));
    EXPECT_TRUE(onMain);
}

TEST(GlibDriver, IdleLoopHasNoTickAndWakesForWorkFromAnotherThread) {
    RunLoop& loop = RunLoop::main();
    GlibDriver driver(loop);
    // Drain anything left over, then nothing is due: GLib may sleep without a timeout.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_LT(loop.secondsUntilDue(), 0);
    EXPECT_FALSE(g_main_context_pending(nullptr));
    // A timer far off: GLib's sleep is bounded by it, not by a polling interval.
    auto far = loop.schedule(30, [] {});
    double due = loop.secondsUntilDue();
    EXPECT_GT(due, 29);
    EXPECT_FALSE(g_main_context_pending(nullptr));
    loop.cancel(far);

    // A blocking turn of GLib's context wakes for work posted from another thread.
    std::atomic<bool> ran{false};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.post([&] { ran = true; });
    });
    auto started = g_get_monotonic_time();
    ASSERT_TRUE(iterateUntil([&] { return ran.load(); }));
    // Woken by the post, long before the watchdog's tick could have seen it twice.
    EXPECT_LT(g_get_monotonic_time() - started, 1'000'000);
    t.join();
}

TEST(GlibDriver, RunLoopWaitsTurnGlibSoToolkitSourcesRunToo) {
    RunLoop& loop = RunLoop::main();
    GlibDriver driver(loop);
    bool idleRan = false;
    g_idle_add_once([](gpointer flag) { *static_cast<bool*>(flag) = true; }, &idleRan);
    // Work that waits for other work inside a dispatched task (a nested wait) still runs it.
    bool innerRan = false, outerDone = false;
    loop.post([&] {
        loop.post([&] { innerRan = true; });
        outerDone = loop.runUntil([&] { return innerRan; }, 5);
    });
    EXPECT_TRUE(loop.runUntil([&] { return idleRan && outerDone; }, 5));
    EXPECT_TRUE(innerRan);
    // stop() from another thread ends run() while GLib drives the loop.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        loop.stop();
    });
    loop.run();
    stopper.join();
}

TEST(GlibDriver, WithoutDriverTheLoopRunsOnItsOwn) {
    RunLoop& loop = RunLoop::main();
    {
        GlibDriver driver(loop);
        EXPECT_EQ(loop.driver(), &driver);
    }
    EXPECT_EQ(loop.driver(), nullptr);
    bool ran = false;
    loop.post([&] { ran = true; });
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, 2));
}
