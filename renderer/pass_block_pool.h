// Recycled audio blocks for the render pass: one block per pass, handed to the
// engine with the submission and returned through OnBufferEnd. Recycling keeps the
// engine's thread off the system allocator in steady state.
// Threads: acquire runs on the engine's processing thread; release on the engine's
// thread or on a host thread whose flush or voice destruction ends buffers. No lock:
// each free block sits in one of a fixed set of atomic slots, and whoever exchanges it
// out of its slot owns it, so a pass pays one atomic exchange to take a block and one
// compare-and-swap to give it back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace QAV {

class PassBlockPool {
public:
    PassBlockPool() = default;
    ~PassBlockPool();  // frees every pooled block; blocks still out must have come back
    PassBlockPool(const PassBlockPool&) = delete;
    PassBlockPool& operator=(const PassBlockPool&) = delete;

    // A block of at least `bytes` bytes, or null when memory is exhausted.
    std::uint8_t* acquire(std::uint32_t bytes) noexcept;
    // Gives back a block from acquire; null is ignored.
    void release(void* data) noexcept;

    // Blocks currently handed out (acquired and not yet released). Exact while no
    // acquire or release runs (tests and diagnostics).
    std::size_t outstanding() const;
    // Blocks allocated from the system allocator since construction.
    std::size_t allocations() const;
    // Test seam: the next `count` acquisitions fail as if memory were exhausted.
    void failAcquisitionsForTesting(int count);

private:
    struct alignas(64) Header {  // a whole cache line: the block starts on one
        std::uint32_t capacity;
    };
    static constexpr std::size_t kMaxPooled = 16;
    static constexpr std::uint32_t kGranularity = 4096;

    static Header* headerOf(void* data);
    static void freeBlock(Header* block) noexcept;

    std::array<std::atomic<Header*>, kMaxPooled> slots_{};  // a free block, or null
    std::atomic<std::size_t> allocations_{0};
    std::atomic<std::size_t> live_{0};  // allocated and not yet freed: pooled or handed out
    std::atomic<int> failuresToInject_{0};
};

}  // namespace QAV
