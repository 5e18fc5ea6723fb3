// Start, stop and flush of the source voice. Called by: host threads through port
// events and format changes, and the feeder thread during a rebuild. Each takes
// transportLock itself (it is recursive, so callers holding it may call these).
//
// The engine's Stop and FlushSourceBuffers do not wait for a render pass in progress,
// so stop and flush mark the passes that began before them as stale and wait for a
// commit in progress (see the render pass's commit): after either has returned, no such
// pass renews the clock, and after a flush none submits or reports what it copied.
#include <thread>

#include "renderer/renderer.h"

namespace QAV {

std::int32_t Sonvelt::StartXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::StartXAudio", __LINE__, "Audio Device Started");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    if (IXAudio2SourceVoice* voice = sourceVoice.load()) {
        playing.store(true);
        startVoice(voice);
        wakeFeeder();
    } else if (rebuildFailed.load()) {
        heldRunning = true;  // started again while the device is away: the next rebuild starts it
    }
    return 0;
}

std::int32_t Sonvelt::StopXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::StopXAudio", __LINE__, "Audio Device Stopped");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    if (IXAudio2SourceVoice* voice = sourceVoice.load()) {
        playing.store(false);
        {
            std::lock_guard<std::mutex> commit(commitLock);
            stopGeneration.fetch_add(1);
            voiceRunning.store(false);
        }
        waitForCommits();
        setLastPassTick(0);
        voice->Stop(0, XAUDIO2_COMMIT_NOW);  // submitted blocks stay and play on after a start
    } else if (rebuildFailed.load()) {
        heldRunning = false;
    }
    return 0;
}

std::int32_t Sonvelt::FlushXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::FlushXAudio", __LINE__, "Audio Device Flushed");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    playing.store(false);
    discardPassesAndQueue();
    // Outside commitLock: a pass that begins now finds the queue empty and plays
    // silence, which this drops with the rest.
    if (IXAudio2SourceVoice* voice = sourceVoice.load())
        voice->FlushSourceBuffers();  // the voice keeps running
    return 0;
}

void Sonvelt::startVoice(IXAudio2SourceVoice* voice)
{
    {
        std::lock_guard<std::mutex> commit(commitLock);
        voiceRunning.store(true);
    }
    voice->Start(0, XAUDIO2_COMMIT_NOW);
}

void Sonvelt::discardPassesAndQueue()
{
    {
        std::lock_guard<std::mutex> commit(commitLock);
        {
            // One queueLock section for the generation and the clear: a pass that takes
            // the front entry sees either the old generation and an entry the clear will
            // take, or the new one and what was queued after the clear.
            boost::lock_guard<boost::recursive_mutex> queue(queueLock);
            flushGeneration.fetch_add(1);
            bufferQueue.clear();
        }
    }
    // A commit or notification a pass began before the new generation ends before this
    // goes on (one submission or one host call at most); then nothing of that pass
    // changes alignment or the clock any more.
    waitForCommits();
    aligned.store(false);
    setLastPassTick(0);
    boost::lock_guard<boost::recursive_mutex> clock(clockLock);
    clockFloor = bytesSubmitted;
}

void Sonvelt::waitForCommits()
{
    while (passesCommitting.load() != 0)
        std::this_thread::yield();
}

}  // namespace QAV
