/*
 * Checks CacheBuffer's contract as a ring of frames: a writer takes a slot, fills it and commits
 * it, and a reader then takes the committed slots and gives each back. The try calls return null
 * when no slot can be had. Single-threaded cases pin down capacity and visibility, and the later
 * ones use a second thread to check what a held slot does to other callers.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "player/CacheBuffer.h"
#include "player/FrameData.h"

using namespace std::chrono_literals;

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
    // The one slot given back is enough for a write to succeed again.
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr);
    ring.putWriteBuffer();
}

TEST(CacheBuffer, EmptyRingYieldsNothingToRead) {
    CacheBuffer<FrameData> ring(10);
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr);
    ring.tryGetWriteBuffer();
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr) << "an uncommitted slot is not readable";
    ring.putWriteBuffer();
    ASSERT_NE(ring.tryGetReadBuffer(), nullptr);
    ring.putReadBuffer();
}

TEST(CacheBuffer, HeldSlotsMakeOtherThreadsFailAtOnceInsteadOfBlocking) {
    CacheBuffer<FrameData> ring(10);
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr); // held by this thread
    ring.putWriteBuffer();
    // Only one of the nine usable slots is committed here, so the other thread's refusal comes
    // from the hold, not from a full ring.
    ASSERT_NE(ring.tryGetWriteBuffer(), nullptr); // second write slot held
    ASSERT_NE(ring.tryGetReadBuffer(), nullptr);  // read slot held
    auto other = std::async(std::launch::async, [&] {
        auto start = std::chrono::steady_clock::now();
        bool write = ring.tryGetWriteBuffer() != nullptr;
        bool read = ring.tryGetReadBuffer() != nullptr;
        return std::make_tuple(write, read, std::chrono::steady_clock::now() - start);
    });
    ASSERT_EQ(other.wait_for(2s), std::future_status::ready) << "a try call blocked";
    auto [write, read, took] = other.get();
    EXPECT_FALSE(write);
    EXPECT_FALSE(read);
    EXPECT_LT(took, 100ms);
    ring.putWriteBuffer();
    ring.putReadBuffer();
}

TEST(CacheBuffer, ResetWaitsForAHeldSlotThenEmptiesTheRing) {
    CacheBuffer<FrameData> ring(10);
    for (int i = 0; i < 3; ++i) {
        ring.tryGetWriteBuffer();
        ring.putWriteBuffer();
    }
    std::promise<void> holding;
    std::atomic<bool> released{false};
    std::thread reader([&] {
        ASSERT_NE(ring.tryGetReadBuffer(), nullptr);
        holding.set_value();
        std::this_thread::sleep_for(200ms);
        // Set before the slot is given back, so a reset that waits for the slot cannot return
        // while the flag is still false.
        released = true;
        ring.putReadBuffer();
    });
    // Without this wait, reset could run before the reader has its slot and would have nothing to
    // wait for.
    holding.get_future().wait();
    ring.reset();
    EXPECT_TRUE(released) << "reset returned while the reader held its slot";
    reader.join();
    EXPECT_EQ(ring.tryGetReadBuffer(), nullptr) << "the ring is empty after reset";
    // Nine commits fit again, so the two frames never read no longer take up room.
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(ring.tryGetWriteBuffer(), nullptr);
        ring.putWriteBuffer();
    }
    EXPECT_EQ(ring.tryGetWriteBuffer(), nullptr);
}
