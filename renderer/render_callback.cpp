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
    PassState pass;
    if (!beginPass(bytesRequired, pass))
        return;  // no memory: nothing taken from the queue, nothing submitted or counted
    holdFrontEntry(pass);
    const bool silenceWholePass = fillFromQueue(pass);
    completeBlock(pass, silenceWholePass);
    // The commit: whether the pass's block reaches the device and the clock is decided
    // against the stop and flush generations the pass began with. The pass says it is
    // committing before it looks at them, and stop, flush and reset advance them before
    // they wait for a commit in progress (sequentially consistent order on both sides):
    // either the pass sees the change, or the host thread waits for this commit, so the
    // engine thread never waits for a host thread here.
    passesCommitting.fetch_add(1);
    commitPass(pass);
    passesCommitting.fetch_sub(1);
    wakeFeederIfRunningDry(pass);
}

bool Sonvelt::beginPass(std::uint32_t bytesRequired, PassState& pass)
{
    pass.required = bytesRequired;
    // What this pass began under: a stop, flush or reset that lands while it runs
    // changes these, and the commit then keeps the pass out of the clock (stop) or off
    // the device altogether (flush, reset).
    pass.stopMark = stopGeneration.load();
    pass.runningAtStart = voiceRunning.load();
    pass.clock = hostClock.load();
    pass.component = componentHost.load();
    pass.stream = streamId.load();
    // The tick before the clock: the time since the last pass taken off the reading
    // below is then never more than the clock itself counted (both count whole
    // milliseconds; read the other way round, a millisecond that turned between the two
    // put the pass's start a millisecond early, and a stream due there waited a whole
    // pass in silence).
    pass.tick = GetTickCount();
    pass.mediaTime = pass.clock != nullptr ? pass.clock->getCurrentTime() : 0;  // the one clock read of the pass
    // The clock runs on between passes for the audio of the last one, so a reading
    // between two passes is up to a pass past the sample this pass hands over first.
    // Lining a stream up against the reading itself would start it up to a pass ahead
    // of the clock, by however long ago the last pass ran: a stream that lines up on a
    // pass right after a flush (no last pass) and one that lines up after silent
    // passes (a rebuild, a queue filled late) would keep leads a pass apart.
    std::uint64_t lastTick;
    {
        boost::lock_guard<boost::recursive_mutex> guard(clockLock);
        lastTick = lastPassTick;
    }
    const std::uint64_t sincePass = lastTick != 0 && pass.tick > lastTick ? pass.tick - lastTick : 0;
    pass.startTime = pass.mediaTime - static_cast<std::uint32_t>(std::min<std::uint64_t>(sincePass, pass.mediaTime));
    // A pass that asks for nothing needs no block: it submits an empty descriptor.
    if (bytesRequired != 0) {
        pass.block = passBlocks.acquire(bytesRequired);
        if (pass.block == nullptr)
            return false;
    }
    return true;
}

void Sonvelt::holdFrontEntry(PassState& pass)
{
    // Read with the front entry: a flush bumps the generation and clears the queue in
    // one queueLock section, so the mark always matches the entry taken.
    boost::lock_guard<boost::recursive_mutex> guard(queueLock);
    pass.flushMark = flushGeneration.load();
    pass.held = bufferQueue.holdFront(pass.entry);
    pass.tookFront = pass.held;
    // Alignment is read after the queue: an entry appended after a flush was appended
    // after the flush cleared alignment, and the lock makes that visible here.
    pass.isAligned = aligned.load(std::memory_order_relaxed);
    pass.expected = expectedTime.load(std::memory_order_relaxed);
}

bool Sonvelt::fillFromQueue(PassState& pass)
{
    if (!pass.held)
        return false;  // an underrun: silence, and alignment stays as it is
    if (audioPort->clientPort.load() == nullptr || pass.clock == nullptr) {
        Logger::instance()->write("Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                  pass.clock == nullptr ? "No host clock for Audio stream: playing silence"
                                                        : "No Client Port for Audio stream");
        endHold(pass.entry);
        pass.held = false;
        return true;
    }
    const std::uint32_t blockAlign = sourceBlockAlign.load();
    bool gap = false;
    while (pass.filled < pass.required && pass.entry.offset < pass.entry.length) {
        const FrontTiming timing = timingOfFront(pass);
        if (timing == FrontTiming::Gap) {
            gap = true;
            break;
        }
        if (timing == FrontTiming::Past) {
            dropFront(pass);
            if (!pass.held)
                break;
            continue;
        }
        copyFromFront(pass, blockAlign);
        if (!moveOnAfterCopy(pass))
            break;
    }
    bool silenceWholePass = false;
    if (gap) {
        const QueuedBuffer& E = pass.entry;
        Logger::instance()->write("Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", __LINE__,
                                  "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u", -1, E.timestamp,
                                  E.duration, pass.mediaTime);
        silenceWholePass = true;
    } else if (pass.filled == 0 && pass.required != 0) {
        // Nothing could be taken from a non-empty queue: line up afresh. A pass that
        // asks for nothing (the engine has enough queued) is no reason to.
        silenceWholePass = true;
    }
    if (pass.held) {
        endHold(pass.entry);  // the entry stays at the front as it is
        pass.held = false;
    }
    return silenceWholePass;
}

Sonvelt::FrontTiming Sonvelt::timingOfFront(const PassState& pass) const
{
    const QueuedBuffer& E = pass.entry;
    const std::uint32_t T = pass.startTime;
    if (pass.isAligned)
        return E.timestamp > pass.expected + 10 ? FrontTiming::Gap : FrontTiming::Play;
    if (E.timestamp > T)
        return FrontTiming::Gap;  // starts in the future: silence until the passes get there
    // A buffer that ends where the pass begins has nothing left to play (one fed again
    // after a rebuild may end exactly where the old device's sound stopped).
    if (E.timestamp != 0 && E.duration != 0 && T >= E.timestamp + E.duration)
        return FrontTiming::Past;
    return FrontTiming::Play;
}

void Sonvelt::wakeFeederIfRunningDry(const PassState& pass)
{
    // While the host has nothing new the feeder sleeps its idle step, and up to there
    // the queue in hand lasts at the clock's pace. A device asks in bursts, though: a
    // first request at a start runs two or three passes back to back, which can leave
    // less than the next pass needs while the feeder sleeps on, and that pass would
    // play silence that the clock counts. So the pass that leaves the queue about to
    // run dry wakes it (each entry taken as long as the one just freed), if it pulls at
    // all (a stream prerolled or playing). A queue kept full never gets there; a
    // draining one at most once per buffer freed.
    if (pass.freedDuration != 0 && playing.load() &&
        std::int64_t(bufferQueue.count()) * std::int64_t(pass.freedDuration) * 1000 <= kRunningDryUs)
        wakeFeeder();
}

void Sonvelt::dropFront(PassState& pass)
{
    pass.freedDuration = pass.entry.duration;
    notifyFromPass(pass.component, pass.stream, BUFFER_DROPPED, pass.entry.buffer, pass.flushMark);
    if (pass.entry.buffer != nullptr)
        pass.entry.buffer->release();
    boost::lock_guard<boost::recursive_mutex> guard(queueLock);
    pass.held = bufferQueue.removeHeld(pass.entry);
    if (!pass.held)
        pass.entry = QueuedBuffer{};
}

void Sonvelt::copyFromFront(PassState& pass, std::uint32_t blockAlign)
{
    QueuedBuffer& E = pass.entry;
    const std::uint32_t T = pass.startTime;
    const std::uint8_t* base = E.buffer != nullptr ? E.buffer->lockData() : E.data;
    E.data = base;
    std::uint32_t len = E.length - E.offset;
    std::uint32_t t0 = E.timestamp + (E.duration * E.offset) / E.length;
    std::uint32_t remDur = E.timestamp + E.duration - t0;
    if (!pass.isAligned && t0 != 0 && t0 < T && T < t0 + remDur && blockAlign != 0) {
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
    const std::uint32_t n = std::min(len, pass.required - pass.filled);
    if (base != nullptr)
        std::memcpy(pass.block + pass.filled, base + E.offset, n);
    else
        std::memset(pass.block + pass.filled, 0, n);  // a buffer without bytes plays as silence
    pass.filled += n;
    E.offset += n;
    pass.expected = t0 + remDur;
    pass.isAligned = true;
    if (E.buffer != nullptr) {
        E.data = nullptr;
        E.buffer->unlockData();
    }
}

bool Sonvelt::moveOnAfterCopy(PassState& pass)
{
    QueuedBuffer& E = pass.entry;
    if (E.offset != E.length) {
        // The block is full before the buffer is: keep the rest for the next pass.
        bool putBack;
        {
            boost::lock_guard<boost::recursive_mutex> guard(queueLock);
            putBack = bufferQueue.putBackHeld(E);
        }
        if (!putBack && E.buffer != nullptr)
            E.buffer->release();  // cleared meanwhile: the release is ours
        pass.held = false;
        return false;
    }
    // Finished: report it, give it back, move on to the next one.
    pass.freedDuration = E.duration;
    notifyFromPass(pass.component, pass.stream, BUFFER_DONE, E.buffer, pass.flushMark);
    if (E.buffer != nullptr)
        E.buffer->release();
    {
        boost::lock_guard<boost::recursive_mutex> guard(queueLock);
        pass.held = bufferQueue.removeHeld(E);
    }
    if (!pass.held) {
        E = QueuedBuffer{};
        return false;
    }
    notifyFromPass(pass.component, pass.stream, BUFFER_STARTED, E.buffer, pass.flushMark);
    return true;
}

void Sonvelt::completeBlock(PassState& pass, bool silenceWholePass)
{
    if (silenceWholePass) {
        pass.isAligned = false;
        pass.filled = 0;  // also discards what was copied earlier in this pass
    }
    if (pass.filled < pass.required)
        std::memset(pass.block + pass.filled, 0, pass.required - pass.filled);
}

void Sonvelt::commitPass(PassState& pass)
{
    if (flushGeneration.load() != pass.flushMark) {
        // A flush or reset landed inside the pass: what it copied was cleared with the
        // queue, so none of it is submitted and alignment stays as the flush left it.
        passBlocks.release(pass.block);
        return;
    }
    // What the pass took from the queue is gone from it either way: alignment follows.
    // A pass that found the queue empty leaves alignment alone, so it cannot write back
    // a value that a flush cleared after the pass read it. Plain stores suffice: a
    // flush clears alignment only after a commit in progress has ended (it waits for
    // passesCommitting), which orders the two.
    if (pass.tookFront) {
        aligned.store(pass.isAligned, std::memory_order_release);
        expectedTime.store(pass.expected, std::memory_order_release);
    }
    XAUDIO2_BUFFER descriptor{};
    descriptor.Flags = 0;
    descriptor.AudioBytes = pass.required;
    descriptor.pAudioData = pass.block;
    descriptor.pContext = pass.block;
    IXAudio2SourceVoice* const voice = sourceVoice.load();
    const HRESULT hr = voice != nullptr ? voice->SubmitSourceBuffer(&descriptor, nullptr) : XAUDIO2_E_INVALID_CALL;
    if (FAILED(hr)) {
        passBlocks.release(pass.block);  // refused: it will never come back through OnBufferEnd
        return;
    }
    boost::lock_guard<boost::recursive_mutex> guard(clockLock);
    if (stopGeneration.load() != pass.stopMark || !pass.runningAtStart || !voiceRunning.load()) {
        // Stopped while (or before) the pass ran: the block stays with the voice and
        // plays after the next start, so its bytes count then, and the clock holds.
        carriedBytes += pass.required;
        return;
    }
    bytesSubmitted += pass.required + carriedBytes;
    carriedBytes = 0;
    lastPassTick = pass.tick;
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
