/*
 * Keeps released blocks in atomic slots and hands them out again; a caller's pointer lies just
 * past the Header that records its block's capacity. acquire empties slots until a block fits,
 * else allocates; release parks the block, or frees it when it finds no empty slot. live_ ignores
 * pooling, so outstanding subtracts the filled slots from it.
 */
#include "renderer/pass_block_pool.h"

#include <new>

namespace QAV {

PassBlockPool::~PassBlockPool()
{
    for (std::atomic<Header*>& slot : slots_)
        freeBlock(slot.exchange(nullptr));
}

PassBlockPool::Header* PassBlockPool::headerOf(void* data) { return static_cast<Header*>(data) - 1; }

void PassBlockPool::freeBlock(Header* block) noexcept
{
    if (block != nullptr)
        ::operator delete(block, std::align_val_t(alignof(Header)));
}

std::uint8_t* PassBlockPool::acquire(std::uint32_t bytes) noexcept
{
    int failures = failuresToInject_.load(std::memory_order_relaxed);
    // A failed exchange reloads failures, so the loop ends with one injected failure claimed or
    // none left.
    while (failures > 0 && !failuresToInject_.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0)
        return nullptr;
    // Releases fill the lowest free slot, so in steady state the first slot holds the
    // block the last pass gave back.
    for (std::atomic<Header*>& slot : slots_) {
        if (slot.load(std::memory_order_relaxed) == nullptr)
            continue;
        // Pairs with the release order in release(), making the last user's writes visible before
        // reuse.
        Header* candidate = slot.exchange(nullptr, std::memory_order_acquire);
        if (candidate == nullptr)
            continue;  // another acquire took it first
        if (candidate->capacity >= bytes)
            return reinterpret_cast<std::uint8_t*>(candidate + 1);
        freeBlock(candidate);  // too small for this stream
        live_.fetch_sub(1, std::memory_order_relaxed);
    }
    // 64-bit so the sum cannot wrap: 5000 becomes 8192, while a request above 0xFFFFF000 would
    // round to 2^32 and keeps its exact size.
    const std::uint64_t rounded = (std::uint64_t(bytes) + kGranularity - 1) / kGranularity * kGranularity;
    const std::uint32_t capacity = rounded > 0xFFFFFFFFu ? bytes : static_cast<std::uint32_t>(rounded);
    void* raw = ::operator new(sizeof(Header) + std::size_t(capacity), std::align_val_t(alignof(Header)), std::nothrow);
    if (raw == nullptr)
        return nullptr;
    auto* block = static_cast<Header*>(raw);
    block->capacity = capacity;
    allocations_.fetch_add(1, std::memory_order_relaxed);
    live_.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<std::uint8_t*>(block + 1);
}

void PassBlockPool::release(void* data) noexcept
{
    if (data == nullptr)
        return;
    Header* block = headerOf(data);
    for (std::atomic<Header*>& slot : slots_) {
        Header* empty = nullptr;
        // The strong exchange cannot fail spuriously and so pass over an empty slot.
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    freeBlock(block);  // every slot taken: more blocks out than the engine ever holds
    live_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t PassBlockPool::outstanding() const
{
    std::size_t pooled = 0;
    for (const std::atomic<Header*>& slot : slots_)
        pooled += slot.load() != nullptr ? 1 : 0;
    const std::size_t live = live_.load();
    // Slots and live_ are read at different moments, so pooled may exceed live; the unsigned
    // subtraction would then wrap.
    return live > pooled ? live - pooled : 0;
}

std::size_t PassBlockPool::allocations() const { return allocations_.load(); }

void PassBlockPool::failAcquisitionsForTesting(int count) { failuresToInject_.store(count); }

}  // namespace QAV
