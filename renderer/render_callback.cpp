// The render pass and the other engine callbacks. Runs on the engine's processing
// thread (OnCriticalError on an engine thread; OnBufferEnd also on a host thread whose
// flush or voice destruction ends submitted blocks).
//
// The pass copies the front entry of the queue into a private copy, works on it
// without queueLock, and takes the lock again only to put it back, remove it or read
// the next one. The queue's held-front bookkeeping hands the buffer's release to the
// pass when a flush clears the queue meanwhile, so each buffer is released once.
#include <algorithm>
#include <cstring>

#include "renderer/renderer.h"

namespace QAV {

void Sonvelt::endHold(const QueuedBuffer& entry)
{
    bool releaseIsOurs;
    {
        boost::lock_guard<boost::recursive_mutex> guard(queueLock);
        releaseIsOurs = bufferQueue.releaseHold();
    }
    if (releaseIsOurs && entry.buffer != nullptr)
        entry.buffer->release();
}

void Sonvelt::notifyFromPass(ComponentHost* component, std::int32_t stream, std::int32_t code, MediaBuffer* buffer,
                             std::uint64_t flushMark)
{
    // The pass says it is notifying before it looks at the flush generation, and a flush
    // bumps the generation before it waits for notifications in progress (both in
    // sequentially consistent order): either this pass sees the flush and stays silent,
    // or the flush waits for this notification. So a flush or reset that has returned is
    // never followed by a notification from a pass that began before it, and the
    // engine thread never waits for a host thread here.
    passesCommitting.fetch_add(1);
    if (component != nullptr && flushGeneration.load() == flushMark)
        component->notifyBuffer(stream, code, buffer);
    passesCommitting.fetch_sub(1);
}

void Sonvelt::OnVoiceProcessingPassStart(UINT32 bytesRequired)
{
    const std::uint32_t R = bytesRequired;
    // What this pass began under: a stop, flush or reset that lands while it runs
    // changes these, and the commit below then keeps the pass out of the clock (stop)
    // or off the device altogether (flush, reset).
    const std::uint64_t stopMark = stopGeneration.load();
    const bool runningAtStart = voiceRunning.load();
    HostClock* const clock = hostClock.load();
    ComponentHost* const component = componentHost.load();
    const std::int32_t stream = streamId.load();
    const std::uint32_t T = clock != nullptr ? clock->getCurrentTime() : 0;  // the one clock read of the pass
    const std::uint64_t tick = GetTickCount();
    // A pass that asks for nothing needs no block: it submits an empty descriptor.
    std::uint8_t* const block = R != 0 ? passBlocks.acquire(R) : nullptr;
    if (R != 0 && block == nullptr)
        return;  // no memory: nothing taken from the queue, nothing submitted or counted
    std::uint32_t filled = 0;

    // Alignment as this pass sees it; written back only when the pass commits.
    bool isAligned = aligned.load();
    std::uint32_t expected = expectedTime.load();

    QueuedBuffer E;
    bool held;
    std::uint64_t flushMark;
    {
        // Read with the front entry: a flush bumps the generation and clears the queue
        // in one queueLock section, so the mark always matches the entry taken.
        boost::lock_guard<boost::recursive_mutex> guard(queueLock);
        flushMark = flushGeneration.load();
        held = bufferQueue.holdFront(E);
    }

    bool silenceWholePass = false;  // the pass clears aligned and plays silence
    if (held && (audioPort->clientPort.load() == nullptr || clock == nullptr)) {
        Logger::instance()->write("Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                  clock == nullptr ? "No host clock for Audio stream: playing silence"
                                                   : "No Client Port for Audio stream");
        endHold(E);
        held = false;
        silenceWholePass = true;
    } else if (held) {
        const std::uint32_t blockAlign = sourceBlockAlign.load();
        bool gap = false;
        while (filled < R) {
            if (E.offset >= E.length)
                break;
            if (isAligned) {
                if (E.timestamp > expected + 10) {
                    gap = true;
                    break;
                }
            } else {
                if (E.timestamp > T) {
                    gap = true;
                    break;
                }
                if (E.timestamp != 0 && T > E.timestamp + E.duration) {
                    // Wholly in the past: drop it and look at the next one.
                    notifyFromPass(component, stream, BUFFER_DROPPED, E.buffer, flushMark);
                    if (E.buffer != nullptr)
                        E.buffer->release();
                    boost::lock_guard<boost::recursive_mutex> guard(queueLock);
                    held = bufferQueue.removeHeld(E);
                    if (!held) {
                        E = QueuedBuffer{};
                        break;
                    }
                    continue;
                }
            }

            // Copy from the read position.
            const std::uint8_t* base = E.buffer != nullptr ? E.buffer->lockData() : E.data;
            E.data = base;
            std::uint32_t len = E.length - E.offset;
            std::uint32_t t0 = E.timestamp + (E.duration * E.offset) / E.length;
            std::uint32_t remDur = E.timestamp + E.duration - t0;
            if (!isAligned && t0 != 0 && t0 < T && T < t0 + remDur && blockAlign != 0) {
                // Start inside the buffer at the last whole frame at or before T.
                const std::uint32_t blocks = len / blockAlign;
                const std::uint32_t delta = T - t0;
                std::uint32_t skip = ((blocks * delta) / remDur) * blockAlign;
                if (skip > len)
                    skip = blocks * blockAlign;  // a wrapped product must not run past the data
                E.offset += skip;
                len -= skip;
                t0 = T;
                remDur -= delta;
            }
            const std::uint32_t n = std::min(len, R - filled);
            if (base != nullptr)
                std::memcpy(block + filled, base + E.offset, n);
            else
                std::memset(block + filled, 0, n);  // a buffer without bytes plays as silence
            filled += n;
            E.offset += n;
            expected = t0 + remDur;
            isAligned = true;
            if (E.buffer != nullptr) {
                E.data = nullptr;
                E.buffer->unlockData();
            }

            if (E.offset != E.length) {
                // The block is full before the buffer is: keep the rest for the next pass.
                bool putBack;
                {
                    boost::lock_guard<boost::recursive_mutex> guard(queueLock);
                    putBack = bufferQueue.putBackHeld(E);
                }
                if (!putBack && E.buffer != nullptr)
                    E.buffer->release();  // cleared meanwhile: the release is ours
                held = false;
                break;
            }

            // Finished: report it, give it back, move on to the next one.
            notifyFromPass(component, stream, BUFFER_DONE, E.buffer, flushMark);
            if (E.buffer != nullptr)
                E.buffer->release();
            {
                boost::lock_guard<boost::recursive_mutex> guard(queueLock);
                held = bufferQueue.removeHeld(E);
            }
            if (held)
                notifyFromPass(component, stream, BUFFER_STARTED, E.buffer, flushMark);
            else
                E = QueuedBuffer{};
        }
        if (gap) {
            Logger::instance()->write("Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                      "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u", -1, E.timestamp,
                                      E.duration, T);
            silenceWholePass = true;
        } else if (filled == 0 && R != 0) {
            // Nothing could be taken from a non-empty queue: line up afresh. A pass that
            // asks for nothing (the engine has enough queued) is no reason to.
            silenceWholePass = true;
        }
        if (held) {
            endHold(E);  // the entry stays at the front as it is
            held = false;
        }
    }

    if (silenceWholePass) {
        isAligned = false;
        filled = 0;  // also discards what was copied earlier in this pass
    }
    if (filled < R)
        std::memset(block + filled, 0, R - filled);

    XAUDIO2_BUFFER descriptor{};
    descriptor.Flags = 0;
    descriptor.AudioBytes = R;
    descriptor.pAudioData = block;
    descriptor.pContext = block;

    // The commit: whether the pass's block reaches the device and the clock is decided
    // against the stop and flush generations the pass began with. The pass says it is
    // committing before it looks at them, and stop, flush and reset advance them before
    // they wait for a commit in progress (sequentially consistent order on both sides):
    // either the pass sees the change, or the host thread waits for this commit, so the
    // engine thread never waits for a host thread here.
    passesCommitting.fetch_add(1);
    commitPass(descriptor, block, R, tick, stopMark, runningAtStart, flushMark, isAligned, expected);
    passesCommitting.fetch_sub(1);
}

void Sonvelt::commitPass(XAUDIO2_BUFFER& descriptor, std::uint8_t* block, std::uint32_t R, std::uint64_t tick,
                         std::uint64_t stopMark, bool runningAtStart, std::uint64_t flushMark, bool isAligned,
                         std::uint32_t expected)
{
    if (flushGeneration.load() != flushMark) {
        // A flush or reset landed inside the pass: what it copied was cleared with the
        // queue, so none of it is submitted and alignment stays as the flush left it.
        passBlocks.release(block);
        return;
    }
    // What the pass took from the queue is gone from it either way: alignment follows.
    aligned.store(isAligned);
    expectedTime.store(expected);
    IXAudio2SourceVoice* const voice = sourceVoice.load();
    const HRESULT hr = voice != nullptr ? voice->SubmitSourceBuffer(&descriptor, nullptr) : XAUDIO2_E_INVALID_CALL;
    if (FAILED(hr)) {
        passBlocks.release(block);  // refused: it will never come back through OnBufferEnd
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(clockLock);
    if (stopGeneration.load() != stopMark || !runningAtStart || !voiceRunning.load()) {
        // Stopped while (or before) the pass ran: the block stays with the voice and
        // plays after the next start, so its bytes count then, and the clock holds.
        carriedBytes += R;
        return;
    }
    bytesSubmitted += R + carriedBytes;
    carriedBytes = 0;
    lastPassTick = tick;
}

void Sonvelt::OnBufferEnd(void* bufferContext) { passBlocks.release(bufferContext); }

void Sonvelt::OnCriticalError(HRESULT error)
{
    if (error == AUDCLNT_E_DEVICE_INVALIDATED) {
        rebuildRequested.store(true);
        wakeFeeder();
    }
}

}  // namespace QAV
