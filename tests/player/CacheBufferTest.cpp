/*
 * Checks the CacheBuffer ring, which passes slots from a writer to a reader. Each side takes a
 * slot with a try call and gives it back with the matching put call; only a put makes a written
 * slot readable, or a read slot free again. The first tests run on one thread and fix the capacity
 * and order. The later ones hold slots on one thread while another tries to take them or resets
 * the ring.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "player/CacheBuffer.h"
#include "player/FrameData.h"

using namespace std::chrono_literals;

// A ring built with 10 takes only nine unread commits, so one slot is always kept back.
TEST(CacheBuffer, AcceptsNineCommitsThenRefusesTheTenthWrite) {
    CacheBuffer<FrameData> ring(10);
    for (int i = 0; i < 9; ++i) {
        FrameData* slot = ring.tryGetWriteBuffer();
        ASSERT_NE(slot, nullptr) << "commit " << i;
        slot->pts = i;
        ring.putWriteBuffer();
    }
    EXPECT_EQ(ring.tryGetWriteBuffer(), nullptr);
    // Reading frees one slot, in order.
    FrameData* first = ring.tryGetReadBuffer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pts, 0);
    ring.putReadBuffer();
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr);
    ring.putWriteBuffer();
}

TEST(CacheBuffer, EmptyRingYieldsNothingToRead) {
    CacheBuffer<FrameData> ring(10);
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr);
    // Takes the slot without committing it, so the read below has to fail until putWriteBuffer is
    // called.
    ring.tryGetWriteBuffer();
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr) << "an uncommitted slot is not readable";
    ring.putWriteBuffer();
    ASSERT_NE(ring.tryGetReadBuffer(), nullptr);
    ring.putReadBuffer();
}

TEST(CacheBuffer, HeldSlotsMakeOtherThreadsFailAtOnceInsteadOfBlocking) {
    CacheBuffer<FrameData> ring(10);
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr); // held by this thread
    // One slot is committed first, because the read slot can only be held if there is something to
    // read.
    ring.putWriteBuffer();
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr); // second write slot held
    ASSERT_NE(ring.tryGetReadBuffer(), nullptr);  // read slot held
    // A try call that blocked would not come back while the slots are held, and one that
    // waited even a little would, a thousand times over, outlast the bound.
    auto other = std::async(std::launch::async, [&] {
        int writes = 0, reads = 0;
        for (int i = 0; i < 1000; ++i) {
            // Each success adds 1, so the totals stay 0 only if all thousand tries fail.
            writes += ring.tryGetWriteBuffer() != nullptr;
            reads += ring.tryGetReadBuffer() != nullptr;
        }
        return std::make_pair(writes, reads);
    });
    ASSERT_EQ(other.wait_for(2s), std::future_status::ready) << "a try call blocked";
    auto [writes, reads] = other.get();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(reads, 0);
    // The slots are given back by the thread that took them, after the other thread is done.
    ring.putWriteBuffer();
    ring.putReadBuffer();
}

TEST(CacheBuffer, ResetWaitsForAHeldSlotThenEmptiesTheRing) {
    CacheBuffer<FrameData> ring(10);
    for (int i = 0; i < 3; ++i) {
        ring.tryGetWriteBuffer();
        ring.putWriteBuffer();
    }
    // Two signals set the order: holding says that the reader has its slot, and letGo tells it to
    // give the slot back.
    std::promise<void> holding, letGo;
    std::atomic<bool> released{false};
    std::thread reader([&, letGoSignal = letGo.get_future()] {
        FrameData* slot = ring.tryGetReadBuffer();
        EXPECT_NE(slot, nullptr) << "no slot to hold";
        // Signalled before the null check, so the main thread is not left waiting when no slot was
        // available.
        holding.set_value();
        if (!slot)
            return;
        letGoSignal.wait();
        // Set before the slot is given back: once reset gets past the held slot, released is
        // already true.
        released = true;
        ring.putReadBuffer();
    });
    holding.get_future().wait();
    auto resetting = std::async(std::launch::async, [&] { ring.reset(); });
    // The reader cannot let go before letGo is set, so a reset that is ready within 200 ms did not
    // wait for it.
    bool returnedEarly = resetting.wait_for(200ms) == std::future_status::ready;
    letGo.set_value();
    reader.join();
    ASSERT_EQ(resetting.wait_for(5s), std::future_status::ready) << "reset never returned";
    EXPECT_FALSE(returnedEarly) << "reset returned while the reader held its slot";
    EXPECT_TRUE(released);
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr) << "the ring is empty after reset";
    // Without the reset, two of the three commits would still be unread and only seven more would
    // fit. Nine show that the whole capacity is back.
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(ring.tryGetWriteBuffer(), nullptr);
        ring.putWriteBuffer();
    }
    EXPECT_EQ(ring.tryGetWriteBuffer(), nullptr);
}
