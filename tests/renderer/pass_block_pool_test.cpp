// The render pass's block pool: blocks taken on the engine thread and given back on
// another thread are reused, never handed to two holders at once, and replaced when a
// stream needs bigger ones.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "renderer/pass_block_pool.h"

namespace sonvelt::testing {
namespace {

TEST(PassBlockPool, BlocksGivenBackOnAnotherThreadAreReusedAndNeverShared)
{
    QAV::PassBlockPool pool;
    constexpr std::uint32_t kBytes = 1920;
    constexpr int kBlocks = 20000;
    constexpr std::size_t kInFlight = 6;  // about what an engine holds
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::uint8_t*> handedOver;  // guarded by lock
    std::atomic<int> overwritten{0};

    // The "host" side: checks that nobody else wrote into a block while it was out,
    // then gives it back, as OnBufferEnd or a flush would.
    std::thread giver([&] {
        for (int i = 0; i < kBlocks; ++i) {
            std::uint8_t* block;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return !handedOver.empty(); });
                block = handedOver.front();
                handedOver.pop_front();
            }
            changed.notify_all();
            const auto mark = static_cast<std::uint8_t>(i);
            for (std::uint32_t b = 0; b < kBytes; b += 97)
                if (block[b] != mark)
                    overwritten.fetch_add(1);
            pool.release(block);
        }
    });
    for (int i = 0; i < kBlocks; ++i) {
        std::uint8_t* block = pool.acquire(kBytes);
        ASSERT_NE(block, nullptr);
        std::memset(block, static_cast<std::uint8_t>(i), kBytes);
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return handedOver.size() < kInFlight; });
            handedOver.push_back(block);
        }
        changed.notify_all();
    }
    giver.join();
    EXPECT_EQ(overwritten.load(), 0) << "a block was handed out while another holder still had it";
    EXPECT_LE(pool.allocations(), kInFlight + 2) << "blocks given back are taken again";
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(PassBlockPool, TooSmallBlocksMakeWayForBiggerOnes)
{
    QAV::PassBlockPool pool;
    pool.release(pool.acquire(100));
    EXPECT_EQ(pool.allocations(), 1u);
    pool.release(pool.acquire(4000));  // still fits the first block (whole pages)
    EXPECT_EQ(pool.allocations(), 1u);
    std::uint8_t* big = pool.acquire(20000);
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5A, 20000);  // the sanitizers see a block that is too short
    EXPECT_EQ(pool.allocations(), 2u);
    EXPECT_EQ(pool.outstanding(), 1u);
    pool.release(big);
    EXPECT_EQ(pool.outstanding(), 0u);
    pool.release(nullptr);  // ignored
    EXPECT_EQ(pool.outstanding(), 0u);
}

}  // namespace
}  // namespace sonvelt::testing
