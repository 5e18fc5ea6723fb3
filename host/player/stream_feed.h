// The player's upstream port (the ClientPort attached to the renderer): a fixed pool of
// PCM buffers that the control thread fills with decoded, timestamped audio and the
// renderer pulls with PROPERTY_NEXT_BUFFER. Every buffer goes back to the pool when its
// last reference is released, so the pool never grows.
//
// A buffer of the stretch being fed that the renderer lets go of without saying what
// became of it (its engine was rebuilt for a new device or a server that came back) is
// not lost: it goes back to the front of the ready queue, in timestamp order, and is
// handed over again. The renderer's clock stands still while it has no voice, at what
// the old device had played out (what it held unheard is to be played again), so the
// new voice lines the stream up there. That may lie in buffers the renderer had already
// finished: the last few finished buffers of the stretch are kept out of the pool (a
// fixed number, each until newer ones have finished) and go back to the ready queue
// with the rest, ahead of them, marked as replays. The renderer drops those that end
// before its clock and plays the rest from the clock's time on; what it reports of a
// replay is not news (the buffer was reported once). The player's own flushes, format
// changes and take-down close the stretch first, so what they let go of returns to the
// pool.
//
// Threads: the control thread configures, acquires, publishes, discards and opens and
// closes stretches; the renderer's feeder thread pulls (getProperty, under the
// renderer's transport lock); the feeder, audio engine and control threads release
// buffers (a rebuild's release runs on the feeder thread under the renderer's transport
// and queue locks, so mutex_ comes after those and is never held while calling into
// the plug-in).
// Locks: mutex_ guards free_, kept_, ready_, wakeRequested_ and the open stretch; a PcmBuffer's
// fields are written by the control thread only while the buffer is out of the
// renderer's hands and handed over through mutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/host_contract.h"
#include "framework/port_interface.h"

namespace sonvelt::player {

class StreamFeed;

// One pooled buffer. Threads: the control thread writes the bytes and the MediaBuffer
// fields while it alone holds the buffer; the renderer's feeder and audio engine
// threads read them and release it. refs_ and settled_ are atomics; the rest passes
// between the threads through StreamFeed::mutex_ (publish, getProperty, recycle).
class PcmBuffer final : public QAV::MediaBuffer {
public:
    PcmBuffer(StreamFeed& owner, std::size_t capacityBytes);

    void retain() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override;  // the last release returns the buffer to the pool
    const std::uint8_t* lockData() override { return bytes_.data(); }
    void unlockData() override {}

    std::uint8_t* data() { return bytes_.data(); }
    std::size_t capacityBytes() const { return bytes_.size(); }

    // Set when the renderer reports what became of the buffer (done or dropped); a
    // buffer released without a report was let go of by a flush, reset or rebuild.
    void markSettled() { settled_.store(true, std::memory_order_relaxed); }
    // A finished buffer handed over again after a rebuild (see StreamFeed): what the
    // renderer reports of it was reported before.
    bool replayed() const { return replayed_.load(std::memory_order_relaxed); }

    // Written by the control thread with the audio: the playlist index of the file the
    // audio comes from, and the stretch of continuous feeding it belongs to (a new one
    // after every jump the player makes: seek, format change, loop).
    std::size_t file = 0;
    std::uint32_t stretch = 0;

private:
    friend class StreamFeed;
    StreamFeed& owner_;
    std::vector<std::uint8_t> bytes_;
    std::atomic<int> refs_{0};
    std::atomic<bool> settled_{false};
    std::atomic<bool> replayed_{false};
};

// The client port. Threads and locks as said at the top of this file.
class StreamFeed final : public QAV::PortInterface {
public:
    // How many finished buffers of the open stretch are kept to be handed over again
    // after a rebuild: with the player's 40 ms buffers, 160 ms, more than a sound server
    // holds unplayed (PulseAudio at our latency about 30 ms, PipeWire's pulse server up
    // to about 90 ms).
    static constexpr std::size_t kKeptBuffers = 4;

    // `wake` is called (from any thread, never under mutex_) when the renderer has
    // taken the ready queue down to the low-water mark, so the control thread refills.
    // `keep`: finished buffers kept for a rebuild (out of `poolSize`).
    StreamFeed(std::size_t poolSize, std::size_t lowWater, void (*wake)(void*), void* wakeContext,
               std::size_t keep = kKeptBuffers);
    ~StreamFeed() override;

    // Control thread, before the port is attached: buffers of `capacityBytes` each.
    void configure(std::size_t capacityBytes);

    // Control thread: a free buffer to fill (one reference, owned by the caller), or
    // null when all are in use.
    PcmBuffer* acquire();
    // Control thread: queues a filled buffer for the renderer; the reference passes to
    // the queue and from it to the renderer.
    void publish(PcmBuffer* buffer);
    // Control thread: drops every queued buffer (after a flush or a format change).
    void discardReady();
    // Control thread: buffers of `stretch` that the renderer lets go of unasked are fed
    // again, with the last finished ones before them (see the top of this file), until
    // closeStretch.
    void openStretch(std::uint32_t stretch);
    // Control thread, before a flush, format change or take-down of its own: what the
    // renderer lets go of from now on returns to the pool, counted as discarded.
    void closeStretch();

    // Control thread: whether more buffers may still be published. While they may, the
    // renderer's ask on an empty queue waits a moment for the decoder; once everything
    // is published it answers at once (the tail of a file is asked for until it ends).
    void setMoreToCome(bool more);

    std::size_t readyCount() const;
    std::size_t heldElsewhere() const;  // taken by the renderer (or being filled)
    bool allReturned() const;           // every buffer is back in the pool (or kept, finished)
    // Buffers the renderer let go of without saying what became of them that went back
    // to the pool (outside an open stretch: flushes, resets), and their media time.
    std::uint64_t discarded() const { return discarded_.load(std::memory_order_relaxed); }
    std::uint64_t discardedMs() const { return discardedMs_.load(std::memory_order_relaxed); }
    // Buffers of the open stretch let go of unasked and queued again, and their media
    // time: each one a sign that the renderer rebuilt its engine.
    std::uint64_t refed() const { return refed_.load(std::memory_order_relaxed); }
    std::uint64_t refedMs() const { return refedMs_.load(std::memory_order_relaxed); }
    // Finished buffers handed over again after a rebuild, ahead of those.
    std::uint64_t replays() const { return replays_.load(std::memory_order_relaxed); }
    bool owns(const QAV::MediaBuffer* buffer) const;

    // PortInterface: the renderer only asks PROPERTY_NEXT_BUFFER, on its feeder thread.
    bool query(std::uint32_t code, std::uint32_t argument) override;
    bool sendEvent(std::uint32_t code, const QAV::PropertyValue* argument) override;
    bool getProperty(std::uint32_t code, QAV::PropertyValue* out) override;
    bool setProperty(std::uint32_t code, const QAV::PropertyValue* value) override;

private:
    friend class PcmBuffer;
    void recycle(PcmBuffer* buffer);

    // Under mutex_: a finished buffer of the open stretch joins kept_ (the oldest goes
    // back to the pool when it is full), any other goes back to the pool.
    void keepOrFreeLocked(PcmBuffer* buffer);
    // Under mutex_: kept_ back into the pool (the stretch closed or changed).
    void freeKeptLocked();
    // Under mutex_: `buffer` into the ready queue ahead of every buffer that starts later.
    void requeueLocked(PcmBuffer* buffer);

    const std::size_t poolSize_;
    const std::size_t lowWater_;
    const std::size_t keep_;
    void (*const wake_)(void*);
    void* const wakeContext_;
    std::vector<std::unique_ptr<PcmBuffer>> pool_;  // built by configure, then fixed

    mutable std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::vector<PcmBuffer*> free_;
    std::vector<PcmBuffer*> kept_;  // finished, oldest first; capacity keep_, fixed by configure
    std::deque<PcmBuffer*> ready_;
    bool wakeRequested_ = false;
    bool moreToCome_ = true;
    bool stretchOpen_ = false;
    std::uint32_t openStretch_ = 0;
    // The media time of the first buffer handed over since the stretch opened or a
    // buffer was last fed again. A buffer let go of that starts before it comes too late
    // to be fed again (a pass held it while the feeder went on to later ones).
    bool handedSinceRequeue_ = false;
    std::uint32_t firstHandedSinceRequeue_ = 0;
    std::atomic<std::uint64_t> discarded_{0};
    std::atomic<std::uint64_t> discardedMs_{0};
    std::atomic<std::uint64_t> refed_{0};
    std::atomic<std::uint64_t> refedMs_{0};
    std::atomic<std::uint64_t> replays_{0};
};

}  // namespace sonvelt::player
