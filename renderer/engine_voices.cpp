// The renderer's bridge to the audio engine: bringing the engine and mastering voice
// up and down, the format query with its probe engine, the source voice for the
// stream's format, and its volume.
// Threads: host threads (create, destroy, format query, port events, settings) and
// the feeder thread (rebuilds). Lock rules are in renderer.h.
#include <algorithm>

#include "platform/win32/kernel.h"
#include "platform/xaudio2/platform_audio.h"
#include "renderer/renderer.h"

namespace QAV {

bool Sonvelt::AddToCreate()
{
    {
        std::lock_guard<std::mutex> guard(engineLock);
        engineWanted = true;
        if (engine.load() != nullptr)
            return true;  // already up: a second create must not leak the first engine
    }
    // The device is opened without any lock, so nothing else waits on it.
    BuiltEngine built = bringUpEngine("QAV::Sonvelt::AddToCreate");
    if (built.engine == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> guard(engineLock);
        if (engineWanted && engine.load() == nullptr) {
            boost::lock_guard<boost::recursive_mutex> transport(transportLock);
            engine.store(built.engine);
            masteringVoice.store(built.mastering);
            ++engineEpoch;
            return true;
        }
    }
    // Destroyed meanwhile, or a rebuild brought one up first: keep what is there.
    releaseEngine(built);
    std::lock_guard<std::mutex> guard(engineLock);
    return engine.load() != nullptr;
}

void Sonvelt::AddToDestroy()
{
    BuiltEngine old;
    {
        std::lock_guard<std::mutex> guard(engineLock);
        engineWanted = false;  // from now on no rebuild brings an engine back
        ++engineEpoch;
        old = detachEngine();
    }
    abandonBringUps();  // a rebuild still opening a device gives up: nobody wants it now
    releaseEngine(old);
}

IXAudio2* Sonvelt::createEngine(HRESULT* failure)
{
    void* created = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &created);
    auto* newEngine = SUCCEEDED(hr) ? static_cast<IXAudio2*>(created) : nullptr;
    if (newEngine != nullptr) {
        hr = newEngine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR);
        if (SUCCEEDED(hr))
            return newEngine;
        newEngine->Release();
    } else if (SUCCEEDED(hr)) {
        hr = E_POINTER;  // a class that answered success without an object
    }
    *failure = hr;
    return nullptr;
}

void Sonvelt::abandonBringUps()
{
    std::lock_guard<std::mutex> guard(bringUpLock);
    for (BringUp& up : bringingUp) {
        up.abandoned = true;
        SonveltCancelDeviceOpens(up.engine);
    }
}

Sonvelt::BuiltEngine Sonvelt::bringUpEngine(const char* tag)
{
    BuiltEngine built;
    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    IXAudio2* newEngine = createEngine(&hr);
    if (newEngine == nullptr) {
        Logger::instance()->write("Rendering", tag, __LINE__, "Failed to init XAudio2 engine: %#X",
                                  static_cast<unsigned>(hr));
        CoUninitialize();
        return built;
    }
    newEngine->RegisterForCallbacks(static_cast<IXAudio2EngineCallback*>(this));

    // Listed while its device opens (see bringingUp); a bring-up nobody wants any more
    // stops at the attempt in progress, which gives up at once.
    bool listed = false;
    try {
        std::lock_guard<std::mutex> guard(bringUpLock);
        bringingUp.push_back(BringUp{newEngine, false});
        listed = true;
    } catch (const std::bad_alloc&) {
        // Unlisted, the bring-up still works; a teardown then waits for it to end.
    }
    auto abandoned = [&] {
        std::lock_guard<std::mutex> guard(bringUpLock);
        for (const BringUp& up : bringingUp)
            if (up.engine == newEngine)
                return up.abandoned;
        return false;
    };
    auto unlist = [&] {
        if (!listed)
            return false;
        std::lock_guard<std::mutex> guard(bringUpLock);
        for (auto it = bringingUp.begin(); it != bringingUp.end(); ++it)
            if (it->engine == newEngine) {
                const bool wasAbandoned = it->abandoned;
                bringingUp.erase(it);
                return wasAbandoned;
            }
        return false;
    };

    IXAudio2MasteringVoice* voice = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            if (abandoned())
                break;
            Sleep(100);
        }
        voice = nullptr;
        hr = newEngine->CreateMasteringVoice(&voice, XAUDIO2_DEFAULT_CHANNELS, XAUDIO2_DEFAULT_SAMPLERATE, 0, 0,
                                             nullptr);
        if (SUCCEEDED(hr) && voice != nullptr)
            break;
        if (SUCCEEDED(hr))
            hr = E_POINTER;
        voice = nullptr;
    }
    const bool gaveUp = unlist();
    if (voice == nullptr) {
        // A bring-up given up by the host's teardown is not a failure of the device.
        if (!gaveUp)
            Logger::instance()->write("Rendering", tag, __LINE__, "Failed creating mastering voice: %#X",
                                      static_cast<unsigned>(hr));
        newEngine->Release();
        CoUninitialize();
        return built;
    }
    built.engine = newEngine;
    built.mastering = voice;
    return built;
}

Sonvelt::BuiltEngine Sonvelt::detachEngine()
{
    // A source voice must not outlive its engine: the engine would go on calling it.
    boost::lock_guard<boost::recursive_mutex> transport(transportLock);
    if (sourceVoice.load() != nullptr)
        resetVoice();
    BuiltEngine old;
    old.engine = engine.exchange(nullptr);
    old.mastering = masteringVoice.exchange(nullptr);
    return old;
}

void Sonvelt::releaseEngine(const BuiltEngine& old)
{
    if (old.engine != nullptr)
        old.engine->UnregisterForCallbacks(static_cast<IXAudio2EngineCallback*>(this));
    if (old.mastering != nullptr)
        old.mastering->DestroyVoice();
    if (old.engine != nullptr)
        old.engine->Release();
}

bool Sonvelt::getSupportedFormats(std::uint32_t unused, std::uint32_t selector1, std::uint32_t selector2,
                                  std::uint32_t selector3, std::vector<MediaFormat>* formats)
{
    (void)unused;
    if (selector1 != 2 || selector2 != 2 || selector3 != 1 || formats == nullptr)
        return false;
    HRESULT hr = S_OK;
    IXAudio2* probe = createEngine(&hr);
    if (probe == nullptr) {
        Logger::instance()->write("Rendering", "QAV::Sonvelt::getSupportedFormats", __LINE__,
                                  "Failed to init XAudio2 engine: %#X", static_cast<unsigned>(hr));
        return false;
    }
    IXAudio2MasteringVoice* voice = nullptr;
    hr = probe->CreateMasteringVoice(&voice, XAUDIO2_DEFAULT_CHANNELS, XAUDIO2_DEFAULT_SAMPLERATE, 0, 0, nullptr);
    if (FAILED(hr) || voice == nullptr) {
        Logger::instance()->write("Rendering", "QAV::Sonvelt::getSupportedFormats", __LINE__,
                                  "Failed creating mastering voice: %#X",
                                  static_cast<unsigned>(FAILED(hr) ? hr : E_POINTER));
        probe->Release();
        return false;
    }
    bool appended = true;
    try {
        MediaFormat format;
        format.mediaType = MEDIA_TYPE_AUDIO;
        format.subtype = SUBTYPE_FLOAT;
        format.weight = 20;
        formats->push_back(format);
        format.subtype = SUBTYPE_PCM;
        format.weight = 10;
        formats->push_back(format);
        format.subtype = SUBTYPE_PCM_ALT;
        formats->push_back(format);
    } catch (const std::bad_alloc&) {
        appended = false;  // the caller's vector may hold a partial list; say so
    }
    voice->DestroyVoice();
    probe->Release();
    return appended;
}

bool Sonvelt::streamFormatKnown() const
{
    return audioPort != nullptr && audioPort->format.load() != nullptr && audioPort->audioProperties.sampleRate != 0 &&
           (audioPort->audioProperties.channels & 0xFFFF) != 0;
}

HRESULT Sonvelt::createSourceVoice()
{
    aligned.store(false);
    setLastPassTick(0);
    playing.store(false);

    IXAudio2* current = engine.load();
    const MediaFormat* format = audioPort->format.load();
    if (current == nullptr || format == nullptr)
        return XAUDIO2_E_INVALID_CALL;  // no engine, or no port format: nothing to build on

    const AudioProperties& stream = audioPort->audioProperties;
    WAVEFORMATEX built{};
    built.wFormatTag = format->subtype == SUBTYPE_FLOAT ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    built.wBitsPerSample = static_cast<WORD>(stream.bitsPerSample);
    built.nChannels = static_cast<WORD>(stream.channels);
    built.nBlockAlign = static_cast<WORD>((built.wBitsPerSample / 8) * built.nChannels);
    built.nAvgBytesPerSec = std::uint32_t(built.wBitsPerSample / 8) * stream.channels * stream.sampleRate;
    built.nSamplesPerSec = stream.sampleRate;
    built.cbSize = 0;
    bytesPerSecond.store(built.nAvgBytesPerSec);

    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(voiceLock);
        sourceFormat = built;
        sourceBlockAlign.store(built.nBlockAlign);
        IXAudio2SourceVoice* voice = nullptr;
        hr = current->CreateSourceVoice(&voice, &sourceFormat, 0, 2.0f, static_cast<IXAudio2VoiceCallback*>(this),
                                        nullptr, nullptr);
        if (hr == S_OK && voice == nullptr)
            hr = E_POINTER;
        if (hr == S_OK) {
            sourceVoice.store(voice);
            // The host's volume reaches every new voice, also one set while none existed.
            if (hostVolume >= 0)
                voice->SetVolume(gainOf(static_cast<std::uint8_t>(hostVolume)), XAUDIO2_COMMIT_NOW);
        }
    }
    if (hr != S_OK) {
        resetVoice();
        return hr;
    }
    return S_OK;
}

std::int32_t Sonvelt::resetVoice()
{
    // The whole reset runs under transportLock (recursive: the callers that hold it may
    // call this), so no transport step can use the voice while it is destroyed, whichever
    // thread resets it (an attach on another host thread, the feeder's rebuild).
    boost::lock_guard<boost::recursive_mutex> transport(transportLock);
    playing.store(false);
    heldRunning = false;
    {
        std::lock_guard<std::mutex> commit(commitLock);
        stopGeneration.fetch_add(1);
        voiceRunning.store(false);
    }
    // A pass in progress keeps nothing of what it copied (the queue is cleared here).
    discardPassesAndQueue();
    {
        // The voice's destruction waits for a render pass in progress; the pass never
        // takes voiceLock, so holding it here only keeps a volume change away.
        std::lock_guard<std::mutex> guard(voiceLock);
        if (IXAudio2SourceVoice* voice = sourceVoice.load())
            voice->DestroyVoice();
        sourceVoice.store(nullptr);
        sourceFormat = WAVEFORMATEX{};
        sourceBlockAlign.store(0);
    }
    aligned.store(false);
    setLastPassTick(0);
    return 0;
}

float Sonvelt::gainOf(std::uint8_t percent) { return std::min(static_cast<float>(percent) / 100.0f, 1.0f); }

bool Sonvelt::setVolume(std::uint8_t percent)
{
    std::lock_guard<std::mutex> guard(voiceLock);
    hostVolume = percent;  // kept for the next voice (a rebuild, a format change)
    IXAudio2SourceVoice* voice = sourceVoice.load();
    if (voice == nullptr)
        return true;
    return voice->SetVolume(gainOf(percent), XAUDIO2_COMMIT_NOW) == S_OK;
}

std::uint8_t Sonvelt::getVolume()
{
    std::lock_guard<std::mutex> guard(voiceLock);
    IXAudio2SourceVoice* voice = sourceVoice.load();
    if (voice == nullptr)
        return 0;
    float volume = 0.0f;
    voice->GetVolume(&volume);
    const double scaled = static_cast<double>(volume) * 100.0;
    if (!(scaled > 0.0))
        return 0;
    return static_cast<std::uint8_t>(std::min(scaled, 255.0));
}

void Sonvelt::setLastPassTick(std::uint64_t tick)
{
    boost::lock_guard<boost::recursive_mutex> guard(clockLock);
    lastPassTick = tick;
}

}  // namespace QAV
