// Recycled audio blocks for the render pass: one block per pass, handed to the
// engine with the submission and returned through OnBufferEnd. Recycling keeps the
// engine's thread off the system allocator in steady state.
// Threads: acquire runs on the engine's processing thread; release on the engine's
// thread or on a host thread whose flush or voice destruction ends buffers. `lock_`
// guards the free list; nothing else is called while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QAV {

class PassBlockPool {
public:
    PassBlockPool();
    ~PassBlockPool();  // frees every pooled block; blocks still out must have come back
    PassBlockPool(const PassBlockPool&) = delete;
    PassBlockPool& operator=(const PassBlockPool&) = delete;

    // A block of at least `bytes` bytes, or null when memory is exhausted.
    std::uint8_t* acquire(std::uint32_t bytes) noexcept;
    // Gives back a block from acquire; null is ignored.
    void release(void* data) noexcept;

    // Blocks currently handed out (acquired and not yet released).
    std::size_t outstanding() const;
    // Blocks allocated from the system allocator since construction.
    std::size_t allocations() const;
    // Test seam: the next `count` acquisitions fail as if memory were exhausted.
    void failAcquisitionsForTesting(int count);

private:
    struct alignas(16) Header {
        std::uint32_t capacity;
    };
    static constexpr std::size_t kMaxPooled = 16;
    static constexpr std::uint32_t kGranularity = 4096;

    static Header* headerOf(void* data);

    mutable std::mutex lock_;
    std::vector<Header*> free_;    // guarded by lock_; capacity reserved up front
    std::size_t outstanding_ = 0;  // guarded by lock_
    std::size_t allocations_ = 0;  // guarded by lock_
    int failuresToInject_ = 0;     // guarded by lock_
};

}  // namespace QAV
