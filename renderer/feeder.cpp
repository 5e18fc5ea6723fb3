// The feeder thread: keeps the buffer queue filled from the attached client port,
// drops buffers that are already late, and rebuilds the engine after a lost or
// changed output device. Runs only on the renderer's own feeder thread.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

#include "renderer/renderer.h"

namespace QAV {

void Sonvelt::FeedXAudio()
{
    if (stopRequested.load())
        return;
    do {
        feederPass();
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
        std::unique_lock<std::mutex> lock(feederWakeLock);
        feederWake.wait_for(lock, std::chrono::milliseconds(100), [this] {
            return feederWakePending || playing.load() || rebuildRequested.load() || stopRequested.load();
        });
        feederWakePending = false;
        return;
    }
    if (bufferQueue.count() >= BufferQueue::kCapacity || audioPort->clientPort.load() == nullptr ||
        componentHost.load() == nullptr || hostClock.load() == nullptr) {
        // Playing but nothing to fetch now: look again in 10 ms.
        const boost::posix_time::ptime deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(10000);
        boost::this_thread::sleep(deadline);
        return;
    }

    MediaBuffer* late = nullptr;
    {
        // The fetch, the lateness test and the append happen under transportLock, so a
        // buffer fetched before a flush or reset is never queued after it, and none is
        // fetched after one.
        boost::lock_guard<boost::recursive_mutex> transport(transportLock);
        // A pause, flush, reset or detach that held the lock meanwhile ends the pass: no
        // buffer is taken for a stream that has just been stopped.
        PortInterface* client = audioPort->clientPort.load();
        if (client == nullptr || !playing.load())
            return;
        PropertyValue answer;
        answer.payload.pointer = nullptr;
        bool handedOver = client->getProperty(PROPERTY_NEXT_BUFFER, &answer) && answer.payload.pointer != nullptr;
        if (!handedOver) {
            client = audioPort->clientPort.load();
            if (client != nullptr)
                handedOver = client->getProperty(PROPERTY_NEXT_BUFFER, &answer) && answer.payload.pointer != nullptr;
        }
        if (!handedOver)
            return;  // nothing now; the next pass asks again at once

        auto* buffer = static_cast<MediaBuffer*>(answer.payload.pointer);
        HostClock* clock = hostClock.load();
        const std::uint32_t now = clock != nullptr ? clock->getCurrentTime() : 0;
        const std::uint32_t end = buffer->timestamp + buffer->duration;  // wraps at 2^32
        if (end < now) {
            late = buffer;
        } else {
            QueuedBuffer entry;
            entry.data = nullptr;
            entry.auxWord = buffer->auxWord;
            entry.length = buffer->length;
            entry.offset = 0;
            entry.timestamp = buffer->timestamp;
            entry.duration = buffer->duration;
            entry.buffer = buffer;
            boost::lock_guard<boost::recursive_mutex> queue(queueLock);
            bufferQueue.pushBack(entry);
        }
    }
    if (late != nullptr) {
        if (ComponentHost* component = componentHost.load())
            component->notifyBuffer(streamId.load(), BUFFER_DROPPED, late);
        late->release();
    }
}

void Sonvelt::wakeFeeder()
{
    {
        std::lock_guard<std::mutex> guard(feederWakeLock);
        feederWakePending = true;
    }
    feederWake.notify_one();
}

void Sonvelt::rebuildEngine()
{
    // engineLock keeps create and destroy out for the whole rebuild; transportLock
    // keeps port events and format changes from seeing a half-built engine.
    std::lock_guard<std::mutex> engineGuard(engineLock);
    boost::lock_guard<boost::recursive_mutex> transport(transportLock);
    if (!engineWanted) {
        // Outside create ... destroy there is no engine to move: building one here would
        // leave it running with nobody to take it down.
        rebuildRequested.store(false);
        return;
    }
    StopXAudio();
    resetVoice();
    takeDownEngine();
    bool succeeded = bringUpEngine("QAV::Sonvelt::AddToCreate");
    // Before the host has described a stream there is no voice to rebuild.
    if (succeeded && streamFormatKnown()) {
        succeeded = createSourceVoice() == S_OK;
        if (succeeded) {
            FlushXAudio();
            StartXAudio();
        }
    }
    rebuildFailed.store(!succeeded);
    rebuildRequested.store(false);
}

}  // namespace QAV
