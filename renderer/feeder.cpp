// The feeder thread: keeps the buffer queue filled from the attached client port,
// drops buffers that are already late, and rebuilds the engine after a lost or
// changed output device. Runs only on the renderer's own feeder thread.
#include <algorithm>
#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

#include "platform/xaudio2/platform_audio.h"
#include "renderer/renderer.h"

namespace QAV {

void Sonvelt::FeedXAudio()
{
    if (stopRequested.load())
        return;
    do {
        feederPass();
        finishedFeederPasses.store(finishedFeederPasses.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    } while (!stopRequested.load());
}

void Sonvelt::feederPass()
{
    if (rebuildRequested.load())
        rebuildEngine();

    // Pull only while a stream plays into a free slot from an attached client port, and
    // only inside the component's created span (the host's clock and notifications).
    if (!playing.load()) {
        // No stream plays: wait until something changes that (a preroll or start, a
        // rebuild request, the end), instead of waking a hundred times a second. The
        // bounded wait covers a change made without wakeFeeder.
        waitForWake(std::chrono::milliseconds(100));
        return;
    }
    if (audioPort->clientPort.load() == nullptr || componentHost.load() == nullptr || hostClock.load() == nullptr) {
        // Playing but nothing to fetch from: look again in 10 ms, or at once when an
        // attach, start or rebuild request wakes the feeder.
        waitForWake(kIdleStep);
        return;
    }
    if (bufferQueue.count() >= BufferQueue::kCapacity) {
        // Full: sleep while the render passes play the queue down (see untilRefill),
        // then pull the freed slots in one go: a wake-up per batch of buffers, not one
        // every 10 ms. A start, attach or rebuild request cuts the wait short.
        waitForWake(untilRefill());
        return;
    }

    MediaBuffer* late = nullptr;
    Pull got;
    {
        // The fetch, the lateness test and the append happen under transportLock, so a
        // buffer fetched before a flush or reset is never queued after it, and none is
        // fetched after one.
        boost::lock_guard<boost::recursive_mutex> transport(transportLock);
        // A pause, flush, reset or detach that held the lock meanwhile ends the pass: no
        // buffer is taken for a stream that has just been stopped.
        if (audioPort->clientPort.load() == nullptr || !playing.load())
            return;
        got = pullBuffer(&late);
    }
    const bool nothingCame = got == Pull::Nothing;
    if (nothingCame) {
        // The host has nothing ready (buffering, a slow decoder, the end of its
        // content): asking again at once would spin a core. Ask again soon only while
        // the queue is about to run dry; otherwise (more in hand, or already dry, as at
        // the end of the content) after an idle step. A start, preroll, attach, rebuild
        // request or the end cuts the wait short. The entries' length is reading
        // enough here; the host's clock is left to the passes.
        const std::int64_t ahead = entriesUs();
        waitForWake(ahead > 0 && ahead <= kRunningDryUs ? kEmptyPortWait : kIdleStep);
        return;
    }
    if (late != nullptr)
        dropLate(late);
}

Sonvelt::Pull Sonvelt::pullBuffer(MediaBuffer** late)
{
    PortInterface* client = audioPort->clientPort.load();
    if (client == nullptr)
        return Pull::Nothing;
    PropertyValue answer;
    answer.payload.pointer = nullptr;
    bool handedOver = client->getProperty(PROPERTY_NEXT_BUFFER, &answer) && answer.payload.pointer != nullptr;
    if (!handedOver) {
        client = audioPort->clientPort.load();
        if (client != nullptr)
            handedOver = client->getProperty(PROPERTY_NEXT_BUFFER, &answer) && answer.payload.pointer != nullptr;
    }
    if (!handedOver)
        return Pull::Nothing;
    auto* buffer = static_cast<MediaBuffer*>(answer.payload.pointer);
    HostClock* clock = hostClock.load();
    const std::uint32_t now = clock != nullptr ? clock->getCurrentTime() : 0;
    const std::uint32_t end = buffer->timestamp + buffer->duration;  // wraps at 2^32
    if (end < now) {
        *late = buffer;
        return Pull::Late;
    }
    QueuedBuffer entry;
    entry.data = nullptr;
    entry.auxWord = buffer->auxWord;
    entry.length = buffer->length;
    entry.offset = 0;
    entry.timestamp = buffer->timestamp;
    entry.duration = buffer->duration;
    entry.buffer = buffer;
    boost::lock_guard<boost::recursive_mutex> queue(queueLock);
    if (!bufferQueue.pushBack(entry)) {
        *late = buffer;  // no place after all (only the feeder appends): give it back
        return Pull::Late;
    }
    queuedEnd = end;
    queuedDuration = buffer->duration;
    return Pull::Queued;
}

void Sonvelt::dropLate(MediaBuffer* late)
{
    if (ComponentHost* component = componentHost.load())
        component->notifyBuffer(streamId.load(), BUFFER_DROPPED, late);
    late->release();
}

std::size_t Sonvelt::fillAfterRebuild(std::array<MediaBuffer*, BufferQueue::kCapacity>& late)
{
    // The new voice's first request comes as soon as its stream is up, and would find
    // the queue empty while this thread is still taking the old engine down (which waits
    // for the server): its passes would play silence and run the clock on past what
    // the host hands over again. A few buffers ahead of the start prevent that.
    constexpr std::size_t kFill = 3;
    std::size_t dropped = 0;
    while (bufferQueue.count() < kFill && dropped < late.size()) {
        MediaBuffer* one = nullptr;
        const Pull got = pullBuffer(&one);
        if (one != nullptr)
            late[dropped++] = one;
        if (got == Pull::Nothing)
            break;
    }
    return dropped;
}

std::chrono::microseconds Sonvelt::untilRefill()
{
    // The queue holds the media time up to the end of the last buffer appended, and no
    // more than its entries' length (each taken as long as the last one); the passes
    // consume it at the clock's pace, so the feeder can sleep until only kKeepQueued of
    // it is left, and then pull the freed slots in one go. The smaller of the two
    // readings counts, so a clock that stands still or runs apart from the passes (a
    // prerolled stream, a host's own clock) cannot make the queue run dry: the start, a
    // flush and a rebuild wake the feeder anyway. A queue that holds less than that is
    // looked at every 10 ms, as a full queue always was.
    constexpr std::int64_t kKeepQueuedUs = 70000;  // the device's first request at a start, and the pulls
    constexpr std::chrono::microseconds kShortest = std::chrono::milliseconds(10);
    // At most this long, so a full queue (400 ms of 40 ms buffers) is topped up about four
    // times a second, with 150 ms or more still queued each time.
    constexpr std::chrono::microseconds kLongest = std::chrono::milliseconds(250);
    return std::clamp(std::chrono::microseconds(queuedAheadUs() - kKeepQueuedUs), kShortest, kLongest);
}

std::int64_t Sonvelt::entriesUs() { return std::int64_t(queuedDuration) * 1000 * std::int64_t(bufferQueue.count()); }

std::int64_t Sonvelt::queuedAheadUs()
{
    std::int64_t aheadUs = entriesUs();
    if (HostClock* clock = hostClock.load()) {
        const auto ahead = static_cast<std::int32_t>(queuedEnd - clock->getCurrentTime());  // wraps at 2^32
        aheadUs = std::min<std::int64_t>(aheadUs, std::max<std::int32_t>(ahead, 0) * std::int64_t(1000));
    }
    return aheadUs;
}

void Sonvelt::waitForWake(std::chrono::microseconds longest)
{
    std::unique_lock<std::mutex> lock(feederWakeLock);
    feederWake.wait_for(lock, longest,
                        [this] { return feederWakePending || rebuildRequested.load() || stopRequested.load(); });
    feederWakePending = false;
}

void Sonvelt::wakeFeeder()
{
    {
        std::lock_guard<std::mutex> guard(feederWakeLock);
        feederWakePending = true;
    }
    feederWake.notify_one();
}

std::uint64_t Sonvelt::playedSinceLastPass()
{
    // A running stream's clock is the bytes handed over plus the time since the last
    // pass. Stopping the old voice halts it at the bytes alone: a step back of up to a
    // pass, which the new voice would carry for good, since its first pass lines up at
    // the stepped-back time. At most one pass counts, so a device that stalled before it
    // was given up does not move the clock on by the stall.
    constexpr std::uint64_t kOnePassMs = 10;
    boost::lock_guard<boost::recursive_mutex> clock(clockLock);
    if (lastPassTick == 0)
        return 0;
    const std::uint64_t elapsed = std::min<std::uint64_t>(std::uint64_t(GetTickCount()) - lastPassTick, kOnePassMs);
    const std::uint64_t bytes = elapsed * bytesPerSecond.load() / 1000;
    const std::uint32_t frame = sourceBlockAlign.load();
    return frame != 0 ? bytes - bytes % frame : bytes;
}

std::uint64_t Sonvelt::unheardBytes(IXAudio2* old)
{
    const std::uint64_t usec = old != nullptr ? SonveltEngineUnheardUsec(old) : 0;
    const std::uint64_t bytes = usec * bytesPerSecond.load() / 1000000;
    const std::uint32_t frame = sourceBlockAlign.load();
    return frame != 0 ? bytes - bytes % frame : bytes;
}

std::uint64_t Sonvelt::clockStart()
{
    boost::lock_guard<boost::recursive_mutex> clock(clockLock);
    return clockFloor;
}

void Sonvelt::keepInClock(std::uint64_t bytes)
{
    boost::lock_guard<boost::recursive_mutex> clock(clockLock);
    bytesSubmitted += bytes;
}

void Sonvelt::setClockBack(std::uint64_t unheard, std::uint64_t floor)
{
    boost::lock_guard<boost::recursive_mutex> clock(clockLock);
    // What the old device had not played out yet is to be played by the next one: the
    // clock goes back to what was heard, but not past the start of the data the stream
    // plays since its last flush (the old device may still have held audio from before
    // it, which nobody wants again).
    if (unheard != 0)
        bytesSubmitted = std::max(bytesSubmitted > unheard ? bytesSubmitted - unheard : 0, floor);
    // The old voice's reset started no new data; a new voice's flush sets the floor where
    // the clock now stands (a later rebuild goes back no further than what this one kept).
    clockFloor = floor;
}

void Sonvelt::rebuildEngine()
{
    // The rebuild opens the new device with no lock held, so port events, transport
    // steps, volume changes, create and destroy never wait on it; the new engine is
    // swapped in under engineLock and transportLock, which are held only for the swap.
    std::uint64_t epoch;
    {
        std::lock_guard<std::mutex> guard(engineLock);
        if (!engineWanted) {
            // Outside create ... destroy there is no engine to move: building one here
            // would leave it running with nobody to take it down.
            rebuildRequested.store(false);
            return;
        }
        epoch = engineEpoch;
    }
    BuiltEngine fresh = bringUpEngine("QAV::Sonvelt::AddToCreate");

    BuiltEngine old;
    std::array<MediaBuffer*, BufferQueue::kCapacity> late{};
    std::size_t lateCount = 0;
    {
        std::lock_guard<std::mutex> engineGuard(engineLock);
        if (!engineWanted || engineEpoch != epoch) {
            // Destroyed (or created anew) while the device was opened: nothing to move.
            std::swap(old, fresh);
        } else {
            boost::lock_guard<boost::recursive_mutex> transport(transportLock);
            // The stream's transport state, to be given back on the new voice: a paused
            // stream stays paused, a prerolled one prerolled, a started one started.
            const bool hadVoice = sourceVoice.load() != nullptr;
            // Without a voice (the last rebuild failed) the state is the one the host
            // gave it since.
            const bool wasRunning = hadVoice ? voiceRunning.load() : heldRunning;
            const bool wasPlaying = hadVoice ? playing.load() : (heldRunning || playing.load());
            const std::uint64_t playedOfLastPass = hadVoice && wasRunning ? playedSinceLastPass() : 0;
            // Read while the old voice still plays: from the stop on its engine writes
            // silence, which the clock does not count.
            const std::uint64_t unheard = hadVoice && wasRunning ? unheardBytes(engine.load()) : 0;
            const std::uint64_t floor = clockStart();
            StopXAudio();
            resetVoice();
            old = detachEngine();
            // Also when no new engine comes up now: the clock then stands at what was
            // heard until one does.
            setClockBack(unheard, floor);
            bool succeeded = fresh.engine != nullptr;
            if (succeeded) {
                engine.store(fresh.engine);
                masteringVoice.store(fresh.mastering);
                ++engineEpoch;
                // Before the host has described a stream there is no voice to rebuild.
                if (streamFormatKnown()) {
                    succeeded = createSourceVoice() == S_OK;
                    if (succeeded) {
                        if (unheard == 0)
                            keepInClock(playedOfLastPass);
                        FlushXAudio();
                        if (wasPlaying && componentHost.load() != nullptr && hostClock.load() != nullptr)
                            lateCount = fillAfterRebuild(late);
                        if (wasRunning)
                            StartXAudio();
                        if (!wasPlaying)
                            playing.store(false);  // a flushed or paused stream pulls nothing
                        else if (!wasRunning)
                            playing.store(true);  // prerolled: the feeder fills, the voice waits
                    }
                }
            }
            if (!succeeded)
                heldRunning = wasRunning;  // stopped now; started again when a rebuild succeeds
            rebuildFailed.store(!succeeded);
            wakeFeeder();
        }
    }
    for (std::size_t i = 0; i < lateCount; ++i)
        dropLate(late[i]);
    // The old engine (or one nobody wants any more) goes without any lock held; the
    // request is done once it has gone.
    releaseEngine(old);
    rebuildRequested.store(false);
}

}  // namespace QAV
