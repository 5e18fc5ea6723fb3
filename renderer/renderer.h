// QAV::Sonvelt, the audio renderer: an AudioOutput that plays its input through the
// platform's audio engine and follows the default output device.
//
// Threads:
//   host threads         - component, output, settings, clock and port faces; the last release;
//   feeder thread        - FeedXAudio: pulls buffers from the client port, rebuilds the engine;
//   engine thread        - voice and engine callbacks (the render pass, OnBufferEnd, OnCriticalError);
//   notification thread  - the IMMNotificationClient face.
// Locks, in the only order they are ever nested:
//   engineLock (std::mutex)  - engine and mastering voice creation and teardown, engineWanted;
//   transportLock (boost)    - start/stop/flush/reset, port events, format changes, the
//                              feeder's use of the client port, engine rebuilds;
//   queueLock (boost)        - the buffer queue, only around queue operations;
//   voiceLock (std::mutex)   - the source voice pointer against a volume change racing
//                              its destruction;
//   clockLock (boost)        - leaf lock: bytesSubmitted and lastPassTick;
//   feederWakeLock (std)     - leaf lock: the feeder's idle wait (wakeFeeder).
// The engine thread takes only queueLock, clockLock and the block pool's lock, never
// transportLock, engineLock or voiceLock, so destroying a voice (which waits for a pass
// in progress) under those locks cannot deadlock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio_output/audio_output.h"
#include "platform/com/com.h"
#include "platform/mmdevice/mmdeviceapi.h"
#include "platform/xaudio2/xaudio2.h"
#include "renderer/pass_block_pool.h"

namespace QAV {

class Sonvelt : public AudioOutput<Sonvelt>,
                public IXAudio2VoiceCallback,
                public IXAudio2EngineCallback,
                public IMMNotificationClient {
public:
    // The renderer's one input port. Called by: host threads.
    class AudioPort : public AudioOutput<Sonvelt>::AudioPort {
    public:
        using AudioOutput<Sonvelt>::AudioPort::AudioPort;
        bool query(std::uint32_t code, std::uint32_t argument) override;
        bool sendEvent(std::uint32_t code, const PropertyValue* argument) override;
        bool setProperty(std::uint32_t code, const PropertyValue* value) override;
    };

    // Builds the port, starts the feeder thread at below-normal priority and registers
    // for default-device notifications. Throws std::bad_alloc or
    // boost::thread_resource_error, leaving nothing behind.
    explicit Sonvelt(PluginHost* host);
    ~Sonvelt() override;

    // --- AudioOutput hooks ---------------------------------------------------------------
    std::uint8_t getVolume() override;
    bool setVolume(std::uint8_t percent) override;
    bool AddToCreate() override;
    void AddToDestroy() override;
    PortInterface* getAudioPort() override;

    bool getSupportedFormats(std::uint32_t unused, std::uint32_t selector1, std::uint32_t selector2,
                             std::uint32_t selector3, std::vector<MediaFormat>* formats) override;
    bool isRunning() override;

    // --- engine and voices ----------------------------------------------------------------
    HRESULT createSourceVoice();
    std::int32_t resetVoice();

    // --- transport (host threads, or the feeder during a rebuild) ---------------------------
    std::int32_t StartXAudio();
    std::int32_t StopXAudio();
    std::int32_t FlushXAudio();

    // The feeder thread's body.
    void FeedXAudio();

    // --- IXAudio2VoiceCallback (engine thread) ----------------------------------------------
    void OnVoiceProcessingPassStart(UINT32 bytesRequired) override;
    void OnVoiceProcessingPassEnd() override {}
    void OnStreamEnd() override {}
    void OnBufferStart(void*) override {}
    void OnBufferEnd(void* bufferContext) override;
    void OnLoopEnd(void*) override {}
    void OnVoiceError(void*, HRESULT) override {}

    // --- IXAudio2EngineCallback (engine thread) ----------------------------------------------
    void OnProcessingPassStart() override {}
    void OnProcessingPassEnd() override {}
    void OnCriticalError(HRESULT error) override;

    // --- IMMNotificationClient (notification thread, or any thread for IUnknown) ---------------
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    // Fields, in declaration order.
    std::atomic<bool> stopRequested{false};            // set only by the destructor
    AudioPort* audioPort = nullptr;                    // owned; lives as long as the renderer
    std::atomic<IXAudio2*> engine{nullptr};            // written under engineLock + transportLock
    std::atomic<IXAudio2MasteringVoice*> masteringVoice{nullptr};
    std::atomic<IXAudio2SourceVoice*> sourceVoice{nullptr};  // written under voiceLock
    IMMDeviceEnumerator* deviceEnumerator = nullptr;   // constructor and destructor only
    WAVEFORMATEX sourceFormat{};                       // written under voiceLock (transport steps)
    boost::recursive_mutex transportLock;
    std::atomic<bool> rebuildRequested{false};
    std::atomic<bool> rebuildFailed{false};
    volatile std::int32_t notifyRefCount = 1;          // interlocked operations only

    // Soundness additions: which component span we are in, the voice lock, the block
    // size the pass copies in, and the recycled pass blocks.
    std::mutex engineLock;
    bool engineWanted = false;                         // guarded by engineLock: between create and destroy
    std::mutex voiceLock;
    std::atomic<std::uint16_t> sourceBlockAlign{0};    // nBlockAlign of the live voice, 0 without one
    PassBlockPool passBlocks;
    // The feeder's idle wait while no stream plays: feederWakeLock guards
    // feederWakePending; feederWake is signalled by wakeFeeder.
    std::mutex feederWakeLock;
    std::condition_variable feederWake;
    bool feederWakePending = false;

    // Wakes the feeder thread from an idle wait: something it waits for (a started
    // stream, a rebuild request, the end) has happened. Any thread; never blocks for long.
    void wakeFeeder();

    // Test seam: the next `count` renderer constructions fail to start their feeder
    // thread, as if the system refused a new thread.
    static void failFeederStartsForTesting(int count);

private:
    // A new, initialised engine, or null with the failing result in *failure.
    static IXAudio2* createEngine(HRESULT* failure);
    bool bringUpEngine(const char* tag);  // engineLock held by the caller
    void takeDownEngine();                // engineLock held by the caller
    void rebuildEngine();                 // feeder thread
    void feederPass();                    // feeder thread
    bool streamFormatKnown() const;
    void setLastPassTick(std::uint64_t tick);
    // Ends the render pass's hold on the front entry; releases the buffer when a queue
    // clear handed its release to the pass.
    void endHold(const QueuedBuffer& entry);
};

}  // namespace QAV
