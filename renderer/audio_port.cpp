// The renderer's input port: preroll, stream events and the stream format.
// Called by: host threads. Lock discipline: query takes only queueLock; the events
// marked below and the format change hold transportLock across their steps.
#include "renderer/renderer.h"

namespace QAV {

bool Sonvelt::AudioPort::query(std::uint32_t code, std::uint32_t argument)
{
    (void)argument;
    if (code != QUERY_PREROLL)
        return true;
    boost::lock_guard<boost::recursive_mutex> guard(owner->queueLock);
    owner->playing.store(true);  // the feeder starts pulling, voice or not
    const bool voiceReady = owner->sourceVoice.load() != nullptr || owner->rebuildFailed.load();
    const bool ready = voiceReady && owner->bufferQueue.size() > 2;
    owner->wakeFeeder();  // takes only the feeder's wake lock, which nests under any lock
    return ready;
}

bool Sonvelt::AudioPort::sendEvent(std::uint32_t code, const PropertyValue* argument)
{
    switch (code) {
    case EVENT_ATTACH: {
        owner->resetVoice();
        // A missing argument attaches nothing, like a null payload. The store is made
        // under transportLock so it never lands in the middle of a feeder pull.
        PortInterface* client = argument != nullptr ? static_cast<PortInterface*>(argument->payload.pointer) : nullptr;
        {
            boost::lock_guard<boost::recursive_mutex> guard(owner->transportLock);
            clientPort.store(client);
        }
        owner->wakeFeeder();  // a feeder waiting for a client port looks again at once
        return true;
    }
    case EVENT_DETACH: {
        boost::lock_guard<boost::recursive_mutex> guard(owner->transportLock);
        owner->resetVoice();
        clientPort.store(nullptr);
        format.store(nullptr);
        return true;
    }
    case EVENT_PAUSE: {
        boost::lock_guard<boost::recursive_mutex> guard(owner->transportLock);
        owner->StopXAudio();
        Logger::instance()->write("Rendering", "QAV::Sonvelt::AudioPort::sendEvent", __LINE__, "Audio Stream Paused");
        return true;
    }
    case EVENT_START: owner->StartXAudio(); return true;
    case EVENT_FLUSH:
    case EVENT_DISCARD: {
        boost::lock_guard<boost::recursive_mutex> guard(owner->transportLock);
        owner->FlushXAudio();
        return true;
    }
    default: return true;
    }
}

bool Sonvelt::AudioPort::setProperty(std::uint32_t code, const PropertyValue* value)
{
    if (code != PROPERTY_AUDIO_FORMAT || value == nullptr || !value->is(PropertyKind::PropertiesRef) ||
        value->payload.properties == nullptr)
        return false;
    boost::lock_guard<boost::recursive_mutex> guard(owner->transportLock);
    const auto* requested = static_cast<const AudioProperties*>(value->payload.properties);
    if (requested->channels == audioProperties.channels && requested->sampleRate == audioProperties.sampleRate)
        return false;
    audioProperties.sampleRate = requested->sampleRate;
    audioProperties.channels = requested->channels;
    audioProperties.bitsPerSample = requested->bitsPerSample;

    const bool wasPlaying = owner->playing.load();
    owner->resetVoice();
    if (owner->createSourceVoice() != S_OK)
        return false;
    owner->FlushXAudio();

    std::uint8_t volume = 100;
    if (ComponentHost* component = owner->componentHost.load()) {
        Setting setting(kOutputSettingDomain, "Output", "Volume");
        PropertyValue answer;
        if (component->getSetting(&setting, &answer) && answer.is(PropertyKind::UInt8))
            volume = answer.payload.u8;
    }
    owner->setVolume(volume);
    if (wasPlaying)
        owner->StartXAudio();
    return true;
}

}  // namespace QAV
