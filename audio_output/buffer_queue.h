// The short FIFO of buffers between the feeder thread (appends at the back) and the
// audio engine's thread (works on the front), and the record of one entry.
//
// Threads and locks: every operation below requires the owner's queueLock held by the
// caller, except count(), which any thread may read without it. The render pass
// holds a private copy of the front entry while it copies audio without the lock; the
// "held front" bookkeeping makes a clear on another thread during that time skip that
// entry's release and hand the release to the pass, so each buffer is released
// exactly once and no cleared entry is ever put back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/host_contract.h"

namespace QAV {

// One entry. An all-zero QueuedBuffer stands for "no entry".
struct QueuedBuffer {
    const std::uint8_t* data = nullptr;  // set only while the render pass copies
    std::uint32_t auxWord = 0;
    std::uint32_t length = 0;       // bytes of audio
    std::uint32_t offset = 0;       // bytes already consumed
    std::uint32_t timestamp = 0;    // ms of the first sample
    std::uint32_t duration = 0;     // ms spanned
    MediaBuffer* buffer = nullptr;  // the one reference the queue holds

    bool empty() const { return buffer == nullptr && length == 0 && offset == 0 && timestamp == 0 && duration == 0; }
};

class BufferQueue {
public:
    static constexpr std::size_t kCapacity = 10;

    // Lock-free read of the entry count (the feeder's "is there room" test).
    std::size_t count() const { return count_.load(std::memory_order_acquire); }

    // --- caller holds queueLock -----------------------------------------------------
    std::size_t size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    const QueuedBuffer& front() const { return entries_[head_]; }
    // A copy of every entry, front first (tests and diagnostics; allocates).
    std::vector<QueuedBuffer> snapshot() const
    {
        std::vector<QueuedBuffer> out;
        for (std::size_t i = 0; i < size_; ++i)
            out.push_back(at(i));
        return out;
    }

    // Appends at the back; never allocates. Answers false, keeping nothing, when all
    // kCapacity places are taken (the feeder appends only below that).
    bool pushBack(const QueuedBuffer& entry)
    {
        if (size_ == kCapacity)
            return false;
        at(size_) = entry;
        ++size_;
        publish();
        return true;
    }

    // The render pass takes a private copy of the front entry and marks it held.
    // Answers false when the queue is empty.
    bool holdFront(QueuedBuffer& copy)
    {
        if (size_ == 0)
            return false;
        copy = front();
        held_ = true;
        heldCleared_ = false;
        return true;
    }

    // The pass puts its updated copy back in place of the front entry. Answers false
    // when a clear took the entry meanwhile: the pass then owns the buffer's release.
    bool putBackHeld(const QueuedBuffer& copy)
    {
        const bool cleared = endHold();
        if (!cleared)
            at(0) = copy;
        return !cleared;
    }

    // The pass is done with the held entry and removes it (it has already given the
    // buffer back). If the entry was not cleared meanwhile and another follows, the
    // next front is copied into `next`, held, and true is answered.
    bool removeHeld(QueuedBuffer& next)
    {
        const bool cleared = endHold();
        if (!cleared) {
            at(0) = QueuedBuffer{};
            head_ = (head_ + 1) % kCapacity;
            --size_;
            publish();
        }
        if (cleared || size_ == 0)
            return false;
        return holdFront(next);
    }

    // The pass leaves the held entry where it is. Answers true when a clear took the
    // entry meanwhile: the pass then owns the buffer's release.
    bool releaseHold() { return endHold(); }

    // Empties the queue, calling release on every buffer except the one a pass holds
    // (its release passes to the pass). No notification, no unlockData.
    void clear()
    {
        for (std::size_t i = 0; i < size_; ++i) {
            QueuedBuffer& entry = at(i);
            if (i == 0 && held_ && !heldCleared_) {
                heldCleared_ = true;
            } else if (entry.buffer != nullptr) {
                entry.buffer->release();
            }
            entry = QueuedBuffer{};
        }
        head_ = 0;
        size_ = 0;
        publish();
    }

private:
    // Ends the pass's hold; answers whether the held entry was cleared meanwhile.
    bool endHold()
    {
        const bool cleared = held_ && heldCleared_;
        held_ = false;
        heldCleared_ = false;
        return cleared;
    }

    void publish() { count_.store(size_, std::memory_order_release); }
    QueuedBuffer& at(std::size_t i) { return entries_[(head_ + i) % kCapacity]; }
    const QueuedBuffer& at(std::size_t i) const { return entries_[(head_ + i) % kCapacity]; }

    // A fixed ring of kCapacity places: appending and removing never allocate.
    std::array<QueuedBuffer, kCapacity> entries_{};  // guarded by queueLock
    std::size_t head_ = 0;                           // guarded by queueLock
    std::size_t size_ = 0;                           // guarded by queueLock
    bool held_ = false;                              // guarded by queueLock: the pass holds the front entry
    bool heldCleared_ = false;                       // guarded by queueLock: a clear took the held entry
    std::atomic<std::size_t> count_{0};
};

}  // namespace QAV
