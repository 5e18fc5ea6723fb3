#include "renderer/pass_block_pool.h"

#include <new>

namespace QAV {

PassBlockPool::PassBlockPool() { free_.reserve(kMaxPooled); }

PassBlockPool::~PassBlockPool()
{
    for (Header* block : free_)
        ::operator delete(block, std::align_val_t(alignof(Header)));
}

PassBlockPool::Header* PassBlockPool::headerOf(void* data) { return static_cast<Header*>(data) - 1; }

std::uint8_t* PassBlockPool::acquire(std::uint32_t bytes) noexcept
{
    std::lock_guard<std::mutex> guard(lock_);
    if (failuresToInject_ > 0) {
        --failuresToInject_;
        return nullptr;
    }
    Header* block = nullptr;
    while (!free_.empty()) {
        Header* candidate = free_.back();
        free_.pop_back();
        if (candidate->capacity >= bytes) {
            block = candidate;
            break;
        }
        ::operator delete(candidate, std::align_val_t(alignof(Header)));  // too small for this stream
    }
    if (block == nullptr) {
        const std::uint64_t rounded = (std::uint64_t(bytes) + kGranularity - 1) / kGranularity * kGranularity;
        const std::uint32_t capacity = rounded > 0xFFFFFFFFu ? bytes : static_cast<std::uint32_t>(rounded);
        void* raw = ::operator new(sizeof(Header) + std::size_t(capacity), std::align_val_t(alignof(Header)),
                                   std::nothrow);
        if (raw == nullptr)
            return nullptr;
        block = static_cast<Header*>(raw);
        block->capacity = capacity;
        ++allocations_;
    }
    ++outstanding_;
    return reinterpret_cast<std::uint8_t*>(block + 1);
}

void PassBlockPool::release(void* data) noexcept
{
    if (data == nullptr)
        return;
    Header* block = headerOf(data);
    std::lock_guard<std::mutex> guard(lock_);
    if (outstanding_ > 0)
        --outstanding_;
    if (free_.size() < kMaxPooled)
        free_.push_back(block);  // capacity reserved: never allocates
    else
        ::operator delete(block, std::align_val_t(alignof(Header)));
}

std::size_t PassBlockPool::outstanding() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return outstanding_;
}

std::size_t PassBlockPool::allocations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return allocations_;
}

void PassBlockPool::failAcquisitionsForTesting(int count)
{
    std::lock_guard<std::mutex> guard(lock_);
    failuresToInject_ = count;
}

}  // namespace QAV
