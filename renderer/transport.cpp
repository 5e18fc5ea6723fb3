// Start, stop and flush of the source voice. Called by: host threads through port
// events and format changes, and the feeder thread during a rebuild. Each takes
// transportLock itself (it is recursive, so callers holding it may call these).
#include "renderer/renderer.h"

namespace QAV {

std::int32_t Sonvelt::StartXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::StartXAudio", __LINE__, "Audio Device Started");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    if (IXAudio2SourceVoice* voice = sourceVoice.load()) {
        playing.store(true);
        voice->Start(0, XAUDIO2_COMMIT_NOW);
        wakeFeeder();
    }
    return 0;
}

std::int32_t Sonvelt::StopXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::StopXAudio", __LINE__, "Audio Device Stopped");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    if (IXAudio2SourceVoice* voice = sourceVoice.load()) {
        playing.store(false);
        setLastPassTick(0);
        voice->Stop(0, XAUDIO2_COMMIT_NOW);  // submitted blocks stay and play on after a start
    }
    return 0;
}

std::int32_t Sonvelt::FlushXAudio()
{
    Logger::instance()->write("Rendering", "QAV::Sonvelt::FlushXAudio", __LINE__, "Audio Device Flushed");
    boost::lock_guard<boost::recursive_mutex> guard(transportLock);
    if (IXAudio2SourceVoice* voice = sourceVoice.load())
        voice->FlushSourceBuffers();  // the voice keeps running
    playing.store(false);
    clearQueue();
    aligned.store(false);
    setLastPassTick(0);
    return 0;
}

}  // namespace QAV
