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

void Sonvelt::OnVoiceProcessingPassStart(UINT32 bytesRequired)
{
    const std::uint32_t R = bytesRequired;
    HostClock* const clock = hostClock.load();
    ComponentHost* const component = componentHost.load();
    const std::int32_t stream = streamId.load();
    const std::uint32_t T = clock != nullptr ? clock->getCurrentTime() : 0;
    const std::uint64_t tick = GetTickCount();
    std::uint8_t* const block = passBlocks.acquire(R);
    if (block == nullptr)
        return;  // no memory: nothing taken from the queue, nothing submitted or counted
    std::uint32_t filled = 0;

    QueuedBuffer E;
    bool held;
    {
        boost::lock_guard<boost::recursive_mutex> guard(queueLock);
        held = bufferQueue.holdFront(E);
    }

    bool silenceWholePass = false;  // the pass clears aligned and plays silence
    if (held && (audioPort->clientPort.load() == nullptr || clock == nullptr)) {
        Logger::instance()->write("Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                  "No Client Port for Audio stream");
        endHold(E);
        held = false;
        silenceWholePass = true;
    } else if (held) {
        const std::uint32_t blockAlign = sourceBlockAlign.load();
        bool gap = false;
        while (filled < R) {
            if (E.offset >= E.length)
                break;
            if (aligned.load()) {
                if (E.timestamp > expectedTime.load() + 10) {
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
                    if (component != nullptr)
                        component->notifyBuffer(stream, BUFFER_DROPPED, E.buffer);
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
            if (!aligned.load() && t0 != 0 && t0 < T && T < t0 + remDur && blockAlign != 0) {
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
            expectedTime.store(t0 + remDur);
            aligned.store(true);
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
            if (component != nullptr)
                component->notifyBuffer(stream, BUFFER_DONE, E.buffer);
            if (E.buffer != nullptr)
                E.buffer->release();
            {
                boost::lock_guard<boost::recursive_mutex> guard(queueLock);
                held = bufferQueue.removeHeld(E);
            }
            if (held) {
                if (component != nullptr)
                    component->notifyBuffer(stream, BUFFER_STARTED, E.buffer);
            } else {
                E = QueuedBuffer{};
            }
        }
        if (gap) {
            Logger::instance()->write("Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                      "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u", -1,
                                      E.timestamp, E.duration, T);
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
        aligned.store(false);
        filled = 0;  // also discards what was copied earlier in this pass
    }
    if (filled < R)
        std::memset(block + filled, 0, R - filled);

    XAUDIO2_BUFFER descriptor{};
    descriptor.Flags = 0;
    descriptor.AudioBytes = R;
    descriptor.pAudioData = block;
    descriptor.pContext = block;
    IXAudio2SourceVoice* const voice = sourceVoice.load();
    const HRESULT hr = voice != nullptr ? voice->SubmitSourceBuffer(&descriptor, nullptr) : XAUDIO2_E_INVALID_CALL;
    if (FAILED(hr)) {
        passBlocks.release(block);  // refused: it will never come back through OnBufferEnd
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(clockLock);
    bytesSubmitted += R;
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
