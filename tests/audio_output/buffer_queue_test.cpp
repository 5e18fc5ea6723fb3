// The buffer queue: clearQueue and the destructor give every queued buffer back exactly
// once without a notification, and the held-front protocol keeps a clear on one thread
// from double-releasing or losing the entry a render pass is working on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "host/testing/assertions.h"
#include "tests/audio_output/fixture.h"
#include "tests/framework/abi_layouts.h"

namespace sonvelt::testing {
namespace {

using QAV::BufferQueue;
using QAV::QueuedBuffer;

// The entry the feeder thread appends for a buffer handed over by the client port.
QueuedBuffer entryFor(QAV::MediaBuffer* buffer)
{
    QueuedBuffer e;
    e.auxWord = buffer->auxWord;
    e.length = buffer->length;
    e.timestamp = buffer->timestamp;
    e.duration = buffer->duration;
    e.buffer = buffer;
    return e;
}

// The entry's layout for this build's target: seven 32-bit words on i386, the two
// pointers widened (and padded) on x86-64.
constexpr const auto& kQueued = abi::kTarget.queuedBuffer;
static_assert(offsetof(QueuedBuffer, data) == kQueued.data);
static_assert(offsetof(QueuedBuffer, auxWord) == kQueued.auxWord);
static_assert(offsetof(QueuedBuffer, length) == kQueued.length);
static_assert(offsetof(QueuedBuffer, offset) == kQueued.offset);
static_assert(offsetof(QueuedBuffer, timestamp) == kQueued.timestamp);
static_assert(offsetof(QueuedBuffer, duration) == kQueued.duration);
static_assert(offsetof(QueuedBuffer, buffer) == kQueued.buffer);
static_assert(sizeof(QueuedBuffer) == kQueued.size);

class BufferQueueTest : public AudioOutputTest {
protected:
    BufferQueueTest() { EXPECT_TRUE(component()->create(&host)); }  // a host that would see any notification

    void append(QAV::MediaBuffer* buffer)
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        renderer->bufferQueue.pushBack(entryFor(buffer));
    }
    void appendEntry(const QueuedBuffer& entry)
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        renderer->bufferQueue.pushBack(entry);
    }
    BufferQueue& queue() { return renderer->bufferQueue; }
};

// ---- clearQueue and the destructor --------------------------------------------------------

TEST_F(BufferQueueTest, ClearingAnEmptyQueueLeavesTheLockFree)
{
    renderer->clearQueue();
    EXPECT_EQ(queue().count(), 0u);
    bool lockable = false;
    std::thread other([&] {
        lockable = renderer->queueLock.try_lock();
        if (lockable)
            renderer->queueLock.unlock();
    });
    other.join();
    EXPECT_TRUE(lockable);
}

TEST_F(BufferQueueTest, EntriesWithoutABufferAreDroppedWithoutARelease)
{
    QueuedBuffer bare;
    bare.length = 100;
    bare.timestamp = 40;
    appendEntry(bare);
    appendEntry(QueuedBuffer());
    TestMediaBuffer* real = ledger.make({1, 2, 3, 4}, 80, 20);
    append(real);
    renderer->clearQueue();
    EXPECT_EQ(queue().count(), 0u);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

TEST_F(BufferQueueTest, ClearQueueReleasesEachOfThreeBuffersOnceWithoutNotifying)
{
    for (std::uint32_t i = 0; i < 3; ++i)
        append(ledger.makePattern(64, i * 10, 10));
    ASSERT_EQ(queue().count(), 3u);
    renderer->clearQueue();
    EXPECT_EQ(queue().count(), 0u);
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        EXPECT_TRUE(queue().isEmpty());
    }
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
    EXPECT_EQ(host.notificationCount(), 0u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ledger.at(i)->unlocks(), 0) << "no unlockData for a cleared buffer";

    renderer->clearQueue();  // a second clear has nothing left to give back
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

TEST_F(BufferQueueTest, ClearQueueMayBeCalledWithTheLockAlreadyHeld)
{
    append(ledger.make({0}, 0, 1));
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        renderer->clearQueue();  // the lock is recursive
    }
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

TEST_F(BufferQueueTest, TheDestructorReleasesQueuedBuffersOnceWithoutNotifying)
{
    for (std::uint32_t i = 0; i < 3; ++i)
        append(ledger.makePattern(32, i * 10, 10));
    releaseRenderer();
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
    EXPECT_EQ(host.notificationCount(), 0u);
}

TEST_F(BufferQueueTest, EntryCountIsReadableWithoutTheLockWhileTheQueueChanges)
{
    std::thread feeder([&] {
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 10; ++i)
                append(ledger.make({0}, 0, 1));
            renderer->clearQueue();
        }
    });
    std::size_t most = 0;
    for (int i = 0; i < 20000; ++i)
        most = std::max(most, queue().count());
    feeder.join();
    EXPECT_LE(most, BufferQueue::kCapacity);
    EXPECT_EQ(queue().count(), 0u);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

TEST_F(BufferQueueTest, ARingOfTenKeepsOrderAcrossItsEndAndRefusesAnEleventh)
{
    // Taking from the front and appending at the back walk round the ring many times;
    // the order stays, and a full ring refuses another entry without keeping it.
    std::vector<QAV::MediaBuffer*> made;
    auto make = [&](std::uint32_t ts) {
        made.push_back(ledger.make({0}, ts, 1));
        return made.back();
    };
    std::uint32_t next = 0, expectedFront = 0;
    for (int i = 0; i < 7; ++i)
        append(make(next++));
    for (int round = 0; round < 25; ++round) {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        QueuedBuffer held;
        ASSERT_TRUE(queue().holdFront(held));
        EXPECT_EQ(held.timestamp, expectedFront++);
        held.buffer->release();
        QueuedBuffer following;
        EXPECT_TRUE(queue().removeHeld(following));
        queue().releaseHold();
        ASSERT_TRUE(queue().pushBack(entryFor(make(next++))));
        EXPECT_EQ(queue().size(), 7u);
    }
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        while (queue().size() < BufferQueue::kCapacity)
            ASSERT_TRUE(queue().pushBack(entryFor(make(next++))));
        QAV::MediaBuffer* extra = ledger.make({0}, 999, 1);
        EXPECT_FALSE(queue().pushBack(entryFor(extra)));
        extra->release();  // refused: still the caller's
        const auto entries = queue().snapshot();
        ASSERT_EQ(entries.size(), BufferQueue::kCapacity);
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].timestamp, expectedFront + i);
    }
    renderer->clearQueue();
    EXPECT_EQ(queue().count(), 0u);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

// ---- the held front ---------------------------------------------------------------------
// The render pass copies the front entry under the lock, works on its copy without the
// lock, then puts it back, removes it, or lets go of it. A clear in between must neither
// release the held buffer (the pass still uses it and will release it) nor let the pass
// put a cleared entry back or pop an entry that arrived after the clear.

TEST_F(BufferQueueTest, WithoutAClearThePassPutsItsCopyBackOrMovesOn)
{
    TestMediaBuffer* a = ledger.make(std::vector<std::uint8_t>(400), 0, 10);
    TestMediaBuffer* b = ledger.make(std::vector<std::uint8_t>(400), 10, 10);
    append(a);
    append(b);
    boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
    QueuedBuffer held;
    ASSERT_TRUE(queue().holdFront(held));
    EXPECT_EQ(held.buffer, a);
    held.offset = 100;
    EXPECT_TRUE(queue().putBackHeld(held));
    EXPECT_EQ(queue().front().offset, 100u);
    EXPECT_EQ(queue().size(), 2u);

    ASSERT_TRUE(queue().holdFront(held));
    EXPECT_EQ(held.offset, 100u);
    a->release();  // the pass used it up and gave it back
    QueuedBuffer next;
    ASSERT_TRUE(queue().removeHeld(next));
    EXPECT_EQ(next.buffer, b) << "the next entry is now held";
    EXPECT_EQ(queue().count(), 1u);
    EXPECT_FALSE(queue().releaseHold()) << "not cleared";
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(a->releases(), 1);
    EXPECT_EQ(b->releases(), 0);
}

TEST_F(BufferQueueTest, HoldingAnEmptyQueueFails)
{
    boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
    QueuedBuffer held;
    EXPECT_FALSE(queue().holdFront(held));
}

TEST_F(BufferQueueTest, AClearWhileTheFrontIsHeldHandsItsReleaseToThePass)
{
    // Each way the pass can end its hold after a clear took the entry.
    enum class End { PutBack, Remove, LetGo };
    for (End end : {End::PutBack, End::Remove, End::LetGo}) {
        SCOPED_TRACE(int(end));
        BufferLedger own;
        TestMediaBuffer* front = own.make(std::vector<std::uint8_t>(400), 0, 10);
        TestMediaBuffer* behind = own.make(std::vector<std::uint8_t>(400), 10, 10);
        append(front);
        append(behind);

        QueuedBuffer held;
        {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
            ASSERT_TRUE(queue().holdFront(held));
        }
        renderer->clearQueue();  // a flush on a host thread while the pass copies
        EXPECT_EQ(front->releases(), 0) << "the held buffer is not the clear's to release";
        EXPECT_EQ(behind->releases(), 1);

        // The feeder appends a new buffer after the clear, before the pass returns.
        TestMediaBuffer* newer = own.make(std::vector<std::uint8_t>(400), 20, 10);
        append(newer);

        {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
            QueuedBuffer next;
            switch (end) {
            case End::PutBack:
                // The answer tells the pass that the release is now its own.
                EXPECT_FALSE(queue().putBackHeld(held));
                break;
            case End::Remove:
                // A pass that used the buffer up gives it back first, then removes the entry.
                front->release();
                EXPECT_FALSE(queue().removeHeld(next)) << "nothing of the old queue follows";
                break;
            case End::LetGo: EXPECT_TRUE(queue().releaseHold()) << "the clear is reported"; break;
            }
            ASSERT_EQ(queue().size(), 1u) << "the newer entry is neither overwritten nor popped";
            EXPECT_EQ(queue().front().buffer, newer);
            EXPECT_EQ(queue().front().timestamp, 20u);
        }
        if (end != End::Remove)
            front->release();  // the pass gives back what the clear left to it
        renderer->clearQueue();
        EXPECT_TRUE(EveryBufferReleasedExactlyOnce(own));
    }
}

TEST_F(BufferQueueTest, ASecondClearAfterTheHeldOneReleasesNewerEntriesNormally)
{
    TestMediaBuffer* held = ledger.make({0}, 0, 10);
    append(held);
    QueuedBuffer copy;
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        ASSERT_TRUE(queue().holdFront(copy));
    }
    renderer->clearQueue();
    TestMediaBuffer* newer = ledger.make({0}, 10, 10);
    append(newer);
    renderer->clearQueue();  // the newer entry is at the front now, but it is not the held one
    EXPECT_EQ(newer->releases(), 1);
    EXPECT_EQ(held->releases(), 0);
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
        EXPECT_TRUE(queue().releaseHold());
    }
    held->release();
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

TEST_F(BufferQueueTest, ClearOnAHostThreadWhileThePassThreadHoldsTheFront)
{
    TestMediaBuffer* front = ledger.make(std::vector<std::uint8_t>(64), 0, 10);
    append(front);
    append(ledger.make(std::vector<std::uint8_t>(64), 10, 10));

    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // guarded by m: 1 the pass holds, 2 the clear is done
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        std::lock_guard<std::mutex> lock(m);
        stage = s;
        cv.notify_all();
    };

    std::thread pass([&] {
        QueuedBuffer copy;
        {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
            if (!queue().holdFront(copy))
                return;
        }
        const std::uint8_t* data = copy.buffer->lockData();  // copying, without the queue lock
        advance(1);
        waitFor(2);
        (void)data;
        copy.buffer->unlockData();
        copy.offset = 32;
        bool putBack;
        {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->queueLock);
            putBack = queue().putBackHeld(copy);
        }
        if (!putBack)
            copy.buffer->release();
    });
    waitFor(1);
    renderer->clearQueue();
    advance(2);
    pass.join();
    EXPECT_EQ(queue().count(), 0u);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
    EXPECT_EQ(front->locks(), 1);
    EXPECT_EQ(host.notificationCount(), 0u);
}

}  // namespace
}  // namespace sonvelt::testing
