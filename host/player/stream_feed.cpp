/*
 * Passes PCM buffers from the control thread to the renderer and takes them back. A buffer goes
 * from free_ through acquire() and publish() into ready_, leaves through getProperty(), and
 * returns through recycle() when its last reference is released. From there it is freed, kept as
 * recently finished, or queued again if the renderer let go of it unplayed within the open
 * stretch. mutex_ guards the lists and the stretch state, so code that holds it must neither
 * release a buffer nor call `wake_`.
 */
#include "stream_feed.h"

#include <algorithm>

namespace sonvelt::player {
namespace {

// An empty answer makes the renderer's feeder ask again at once, without sleeping, so
// an empty queue waits this long for the control thread before answering no.
constexpr auto kEmptyWait = std::chrono::milliseconds(2);

}  // namespace

PcmBuffer::PcmBuffer(StreamFeed& owner, std::size_t capacityBytes) : owner_(owner), bytes_(capacityBytes) {}

void PcmBuffer::release()
{
    // The caller that sees 1 held the last reference. The acquire-release order makes what other
    // holders wrote visible before the buffer is used again.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        owner_.recycle(this);
}

StreamFeed::StreamFeed(std::size_t poolSize, std::size_t lowWater, void (*wake)(void*), void* wakeContext,
                       std::size_t keep)
    : poolSize_(poolSize), lowWater_(lowWater), keep_(std::min(keep, poolSize)), wake_(wake), wakeContext_(wakeContext)
{
}

StreamFeed::~StreamFeed() = default;

void StreamFeed::configure(std::size_t capacityBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The lists hold plain pointers into pool_, which owns the buffers, so they are emptied first.
    // No buffer may be in use outside the feed at this time, as it would be destroyed under its
    // holder.
    free_.clear();
    kept_.clear();
    kept_.reserve(keep_);
    ready_.clear();
    pool_.clear();
    for (std::size_t i = 0; i < poolSize_; ++i) {
        pool_.push_back(std::make_unique<PcmBuffer>(*this, capacityBytes));
        free_.push_back(pool_.back().get());
    }
}

PcmBuffer* StreamFeed::acquire()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Null means that the pool is used up for now; the caller has to try again after buffers
    // return.
    if (free_.empty())
        return nullptr;
    PcmBuffer* buffer = free_.back();
    free_.pop_back();
    // This one reference belongs to the caller; publish() hands it on to the queue without
    // counting again.
    buffer->refs_.store(1, std::memory_order_relaxed);
    buffer->settled_.store(false, std::memory_order_relaxed);
    buffer->replayed_.store(false, std::memory_order_relaxed);
    return buffer;
}

void StreamFeed::publish(PcmBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(buffer);
        // Arms the wake-up again, so the control thread is woken at most once between two
        // publishes.
        wakeRequested_ = false;
    }
    readyChanged_.notify_one();
}

void StreamFeed::discardReady()
{
    std::deque<PcmBuffer*> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock and released outside it, because release() can reach
        // recycle(), which locks the same mutex.
        dropped.swap(ready_);
    }
    for (PcmBuffer* buffer : dropped) {
        buffer->markSettled();  // never handed over: not a discard by the renderer
        buffer->release();
    }
}

void StreamFeed::openStretch(std::uint32_t stretch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept buffers belong to the stretch before; replaying them in the new one would repeat old
    // audio.
    freeKeptLocked();
    stretchOpen_ = true;
    openStretch_ = stretch;
    handedSinceRequeue_ = false;
}

void StreamFeed::closeStretch()
{
    std::lock_guard<std::mutex> lock(mutex_);
    freeKeptLocked();
    stretchOpen_ = false;
}

std::size_t StreamFeed::readyCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_.size();
}

std::size_t StreamFeed::heldElsewhere() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // What is in none of the lists is being filled or is with the renderer: 32 in the pool, less
    // 15 free, 4 kept and 3 ready, leaves 10.
    return pool_.size() - free_.size() - kept_.size() - ready_.size();
}

void StreamFeed::setMoreToCome(bool more)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (moreToCome_ == more)
            return;
        moreToCome_ = more;
    }
    // Ends the wait in getProperty() early when nothing more will come.
    readyChanged_.notify_all();
}

bool StreamFeed::allReturned() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size() + kept_.size() == pool_.size();
}

bool StreamFeed::owns(const QAV::MediaBuffer* buffer) const
{
    for (const auto& b : pool_)
        if (b.get() == buffer)
            return true;
    return false;
}

bool StreamFeed::query(std::uint32_t, std::uint32_t) { return false; }
bool StreamFeed::sendEvent(std::uint32_t, const QAV::PropertyValue*) { return false; }
bool StreamFeed::setProperty(std::uint32_t, const QAV::PropertyValue*) { return false; }

bool StreamFeed::getProperty(std::uint32_t code, QAV::PropertyValue* out)
{
    if (code != QAV::PROPERTY_NEXT_BUFFER || out == nullptr)
        return false;
    PcmBuffer* buffer = nullptr;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready_.empty() && moreToCome_)
            readyChanged_.wait_for(lock, kEmptyWait, [this] { return !ready_.empty() || !moreToCome_; });
        if (ready_.empty())
            return false;
        buffer = ready_.front();
        ready_.pop_front();
        if (!handedSinceRequeue_) {
            // The first buffer handed out after a requeue marks how far the renderer has come;
            // recycle() measures late returns against it.
            handedSinceRequeue_ = true;
            firstHandedSinceRequeue_ = buffer->timestamp;
        }
        if (ready_.size() <= lowWater_ && !wakeRequested_) {
            wakeRequested_ = true;
            wake = true;
        }
    }
    // Called with the lock released, so the callback may use the feed itself.
    if (wake && wake_ != nullptr)
        wake_(wakeContext_);
    // The queue's reference passes to the renderer, which gives it back with release().
    out->payload.pointer = static_cast<QAV::MediaBuffer*>(buffer);
    return true;
}

void StreamFeed::recycle(PcmBuffer* buffer)
{
    const bool settled = buffer->settled_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The signed difference keeps the order across the 32-bit wrap: 0xFFFFFFF0 against a mark
        // of 0x10 gives -32, so it is earlier. Such a buffer comes back too late to be queued
        // again, since later audio has already been handed out.
        const bool overtaken = handedSinceRequeue_ &&
                               static_cast<std::int32_t>(buffer->timestamp - firstHandedSinceRequeue_) < 0;
        if (settled || !stretchOpen_ || buffer->stretch != openStretch_ || overtaken) {
            if (!settled) {
                discarded_.fetch_add(1, std::memory_order_relaxed);
                discardedMs_.fetch_add(buffer->duration, std::memory_order_relaxed);
            }
            keepOrFreeLocked(buffer);
            return;
        }
        // Let go of by a rebuild: back into the ready queue, holding the queue's
        // reference again, and with it the finished buffers kept, which may hold what
        // the old device had not played out yet.
        requeueLocked(buffer);
        refed_.fetch_add(1, std::memory_order_relaxed);
        refedMs_.fetch_add(buffer->duration, std::memory_order_relaxed);
        // The finished buffers count as unplayed again, so their settled mark is cleared and
        // recycle() will judge them afresh on their next return.
        for (PcmBuffer* finished : kept_) {
            finished->settled_.store(false, std::memory_order_relaxed);
            finished->replayed_.store(true, std::memory_order_relaxed);
            requeueLocked(finished);
            replays_.fetch_add(1, std::memory_order_relaxed);
        }
        kept_.clear();
        // The queue may now start earlier than before, so the next buffer handed out sets a new
        // mark.
        handedSinceRequeue_ = false;
    }
    readyChanged_.notify_one();
}

void StreamFeed::requeueLocked(PcmBuffer* buffer)
{
    // All of one stretch, so their media times are in order, modulo 2^32.
    buffer->refs_.store(1, std::memory_order_relaxed);
    // Finds the first queued buffer that is later: 200 returning to a queue of 100 and 300 goes
    // between them, and with none later it goes to the end.
    auto place = std::find_if(ready_.begin(), ready_.end(), [buffer](const PcmBuffer* queued) {
        return static_cast<std::int32_t>(queued->timestamp - buffer->timestamp) > 0;
    });
    ready_.insert(place, buffer);
}

void StreamFeed::keepOrFreeLocked(PcmBuffer* buffer)
{
    const bool finished = buffer->settled_.load(std::memory_order_relaxed);
    // Only finished buffers of the open stretch are worth keeping; the rest can be filled anew at
    // once.
    if (!finished || keep_ == 0 || !stretchOpen_ || buffer->stretch != openStretch_) {
        free_.push_back(buffer);
        return;
    }
    // The oldest makes room: with four kept, a fifth pushes out the first, so the latest audio
    // stays available for a replay.
    if (kept_.size() == keep_) {
        free_.push_back(kept_.front());
        kept_.erase(kept_.begin());
    }
    kept_.push_back(buffer);
}

void StreamFeed::freeKeptLocked()
{
    free_.insert(free_.end(), kept_.begin(), kept_.end());
    kept_.clear();
}

}  // namespace sonvelt::player
