// The platform's audio engine behind the IXAudio2 interfaces: the engine object, its
// mastering voice, its source voices and the processing thread. That thread serves the
// output device: each time the device asks for audio it runs as many passes of one
// quantum (10 ms at the mastering rate) as the request spans, back to back, and writes
// them. While no source voice is started, and once what was written has played out, a
// device that can pause is parked (no passes, no wake-ups) until a voice starts.
// Internal to the platform library; the renderer sees only xaudio2.h. Threads and
// locks are described at each class.
//
// Lock rules, in the order they may nest:
//   EngineCore::lifecycleMutex_  (mastering voice, device, processing thread, format)
//     SourceVoice::callbackMutex_  (held by a pass while it runs one voice)
//       SourceVoice::queueMutex_     (the voice's buffer queue; a leaf)
//   EngineCore::voicesMutex_       (the voice list; a leaf)
//   EngineCore::wakeMutex_         (the running device: what a Start wakes, what the
//                                   unheard figure asks; nests only the device's own
//                                   leaf locks)
//   EngineCore::callbacksMutex_    (engine callbacks; held while they run)
// No callback ever runs under voicesMutex_, wakeMutex_ or queueMutex_. Voice callbacks
// run under that voice's callbackMutex_ (so DestroyVoice can wait for them); engine
// callbacks under callbacksMutex_ (so UnregisterForCallbacks can wait for them).
// A host thread stops the processing thread (joins it) while holding lifecycleMutex_,
// so nothing that runs on the processing thread may wait for lifecycleMutex_: from
// inside a callback, creating a voice is refused (XAUDIO2_E_INVALID_CALL), and
// destroying the mastering voice or releasing the engine's last reference is
// deferred: the processing thread stops after the pass and whoever next holds
// lifecycleMutex_ (that thread itself, or the host thread joining it) finishes it.
//
// Out of memory: no operation lets an exception out; creation answers E_OUTOFMEMORY,
// and teardown (DestroyVoice, Release) allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_device.h"
#include "voice_pipeline.h"
#include "xaudio2.h"

namespace sonvelt::xaudio2 {

class EngineCore;

// A source voice. Threads: host threads create it, Start/Stop it, submit, flush, set
// the volume and destroy it; the processing thread runs its passes (processPass) and
// its callbacks; SubmitSourceBuffer and FlushSourceBuffers may also come from inside
// its own callbacks.
// Locks: callbackMutex_ is held by the processing thread for the whole of this voice's
// part of a pass and by DestroyVoice while it ends the queued buffers; it guards
// pipeline_, lastGain_ and the callback. queueMutex_ guards queue_, head_, count_,
// queuedBytes_, flushed_, nextSequence_ and samplesPlayed_. started_, volume_,
// destroyed_ and resetPending_ are atomic.
class SourceVoice final : public IXAudio2SourceVoice, private FrameSource {
public:
    SourceVoice(std::shared_ptr<EngineCore> core, const SourceFormat& format, IXAudio2VoiceCallback* callback);
    ~SourceVoice();

    // Creating thread, or under lifecycleMutex_ with no pass running.
    bool configure(DeviceFormat output, unsigned quantum);

    // IXAudio2Voice
    HRESULT SetVolume(float volume, UINT32 operationSet) override;
    void GetVolume(float* volume) override;
    void DestroyVoice() override;
    // IXAudio2SourceVoice
    HRESULT Start(UINT32 flags, UINT32 operationSet) override;
    HRESULT Stop(UINT32 flags, UINT32 operationSet) override;
    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma) override;
    HRESULT FlushSourceBuffers() override;
    void GetState(XAUDIO2_VOICE_STATE* state) override;

    // Processing thread: this voice's part of one pass, mixing `quantum` frames into mix.
    void processPass(float* mix);
    // Processing thread, when passes pause: ends the buffers flushed since the last pass.
    void deliverPendingFlushes();
    bool started() const { return started_.load(); }
    // Bytes the next pass would ask for (tests).
    UINT32 bytesRequired();

private:
    struct Entry {
        const BYTE* data = nullptr;
        UINT32 offset = 0;  // next byte to read
        UINT32 end = 0;     // one past the last byte to play
        void* context = nullptr;
        UINT32 flags = 0;
        std::uint64_t sequence = 0;
        bool begun = false;  // OnBufferStart delivered
    };

    // FrameSource, processing thread under callbackMutex_.
    SourceSpan peek() override;
    void advance(std::size_t frames) override;

    void deliverFlushed();  // processing thread or a flush with no pass running
    void endEverything();   // under callbackMutex_: ends all queued and flushed buffers, allocating nothing
    void popFrontLocked(void** context, UINT32* flags);
    // Under queueMutex_: empties the queue, appending each entry's context to `contexts`.
    void takeQueuedLocked(std::vector<void*>& contexts);

    const std::shared_ptr<EngineCore> core_;
    const SourceFormat format_;

    std::mutex callbackMutex_;
    IXAudio2VoiceCallback* const callback_;
    VoicePipeline pipeline_;
    float lastGain_ = 1.0f;
    bool mixedOnce_ = false;                     // processing thread: a voice starts at its set volume, without a glide
    std::atomic<std::thread::id> passThread_{};  // the thread holding callbackMutex_ for a pass

    std::mutex queueMutex_;
    std::array<Entry, XAUDIO2_MAX_QUEUED_BUFFERS> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t queuedBytes_ = 0;
    std::uint64_t nextSequence_ = 1;
    std::uint64_t peekedSequence_ = 0;  // processing thread only
    std::uint64_t samplesPlayed_ = 0;
    std::vector<void*> flushed_;       // contexts flushed but not yet ended
    std::vector<void*> flushedSpare_;  // swapped with flushed_ by deliverFlushed; under callbackMutex_

    std::atomic<bool> started_{false};
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> resetPending_{false};
};

class MasteringVoice;

// Shared state of one engine; kept alive by the engine object, its voices and its
// processing thread.
// Threads: host threads call the engine and voice operations; the processing thread
// (or the pumping thread with the manual device) runs passes.
// Locks: see the lock rules above. lifecycleMutex_ guards mastering_, run_, manual_,
// format_, quantum_, initialized_. voicesMutex_ guards voices_ and (a copy of) the
// format voices are configured for. callbacksMutex_ guards callbacks_.
// processing_ and processingThread_ are atomic.
class EngineCore : public std::enable_shared_from_this<EngineCore> {
public:
    EngineCore();
    ~EngineCore();

    HRESULT initialize();
    HRESULT registerCallback(IXAudio2EngineCallback* callback);
    void unregisterCallback(IXAudio2EngineCallback* callback);
    HRESULT createSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, float maxFrequencyRatio,
                              IXAudio2VoiceCallback* callback, const XAUDIO2_VOICE_SENDS* sends,
                              const XAUDIO2_EFFECT_CHAIN* effects);
    HRESULT createMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 channels, UINT32 rate, UINT32 deviceIndex,
                                 const XAUDIO2_EFFECT_CHAIN* effects);
    void destroyMasteringVoice(MasteringVoice* voice);
    // The engine object's last reference is gone: stop processing for good.
    void shutdown();
    // The same two from inside a callback on the processing thread: done once that
    // thread has left its pass (see the lock rules).
    void deferMasteringDestroy(MasteringVoice* voice);
    void deferShutdown();
    // A source voice was started: a device that parked the processing resumes it.
    void wakeDevice();
    // Any thread: the host gives up this engine's device opens (audio_device.h).
    void cancelDeviceOpens() { openCancel_.cancel(); }
    // Any thread: how much of what the running device was given had not been heard
    // when the device was lost, or (still playing) now; 0 without a paced device.
    unsigned unheardUsec();
    // Test seam (engine_testing.h): the manual device's unheard figure.
    bool setManualUnheard(unsigned usec);

    // A source voice leaves the engine (its DestroyVoice); answers the list's reference.
    std::shared_ptr<SourceVoice> removeVoice(SourceVoice* voice);
    // True while passes run (a processing thread, or the manual device), so that
    // flushed buffers end in a pass rather than on the flushing thread.
    bool processing() const { return processing_.load(); }
    bool onProcessingThread() const { return processingThread_.load() == std::this_thread::get_id(); }
    bool deferredPending() const { return deferredMastering_.load() != nullptr || deferredShutdown_.load(); }

    HRESULT pumpPass(float* mix, std::size_t* frames);
    float masterVolume() const { return masterVolume_.load(); }
    void setMasterVolume(float volume) { masterVolume_.store(volume); }

private:
    struct Run;
    void processingLoop(std::shared_ptr<Run> run);
    bool serveDevice(Run& run);  // false when the device is lost
    // One pass; answers whether a source voice was started during it.
    bool runPass(float* mix, std::size_t samples);
    void endFlushedWhileParked();
    bool anyVoiceStarted();
    void callEngineCallbacks(int which, HRESULT error);
    void stopRunLocked();
    // Under lifecycleMutex_ with no pass running: carries out what callbacks deferred.
    // Answers a mastering voice to delete once the lock is released.
    MasteringVoice* finishDeferredLocked();
    void finishDeferredFromProcessingThread(Run& run);

    OpenCancel openCancel_;  // its own lock: cancelled while an open holds lifecycleMutex_
    std::mutex lifecycleMutex_;
    bool initialized_ = false;
    bool shutDown_ = false;
    MasteringVoice* mastering_ = nullptr;
    std::shared_ptr<Run> run_;
    bool manual_ = false;
    DeviceFormat format_;
    unsigned quantum_ = 0;
    std::vector<float> manualMix_;

    std::mutex voicesMutex_;
    std::vector<std::shared_ptr<SourceVoice>> voices_;
    std::vector<std::shared_ptr<SourceVoice>> passVoices_;  // processing thread only

    std::mutex wakeMutex_;
    OutputDevice* wakeTarget_ = nullptr;  // the running device, while one runs
    // When the processing thread found the running device lost (steady clock ticks; 0
    // while it plays): written by that thread before it reports the loss, cleared when
    // a new device starts; read by unheardUsec on any thread.
    std::atomic<std::chrono::steady_clock::rep> lostAt_{0};
    std::atomic<unsigned> manualUnheardUsec_{0};  // the manual device's (tests); 0 without one

    std::recursive_mutex callbacksMutex_;
    std::vector<IXAudio2EngineCallback*> callbacks_;
    std::vector<IXAudio2EngineCallback*> passCallbacks_;  // under callbacksMutex_
    int callbackDepth_ = 0;                               // under callbacksMutex_: callEngineCallbacks running

    std::atomic<MasteringVoice*> deferredMastering_{nullptr};
    std::atomic<bool> deferredShutdown_{false};

    std::atomic<bool> processing_{false};
    std::atomic<std::thread::id> processingThread_{};
    std::atomic<float> masterVolume_{1.0f};
};

// The mastering voice: the engine's connection to its output device.
// Threads: host threads; its volume is read by the processing thread (atomic).
class MasteringVoice final : public IXAudio2MasteringVoice {
public:
    explicit MasteringVoice(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
    HRESULT SetVolume(float volume, UINT32 operationSet) override;
    void GetVolume(float* volume) override;
    void DestroyVoice() override;

private:
    const std::shared_ptr<EngineCore> core_;
};

// The engine object handed out by CoCreateInstance.
// Threads: any; the reference count is atomic, everything else is in the core.
class Engine final : public IXAudio2 {
public:
    Engine() : core_(std::make_shared<EngineCore>()) {}

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Initialize(UINT32 flags, UINT32 processor) override;
    HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) override;
    void UnregisterForCallbacks(IXAudio2EngineCallback* callback) override;
    HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, UINT32 flags,
                              float maxFrequencyRatio, IXAudio2VoiceCallback* callback,
                              const XAUDIO2_VOICE_SENDS* sendList, const XAUDIO2_EFFECT_CHAIN* effectChain) override;
    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 inputChannels, UINT32 inputSampleRate,
                                 UINT32 flags, UINT32 deviceIndex, const XAUDIO2_EFFECT_CHAIN* effectChain) override;

    EngineCore& core() { return *core_; }
    std::shared_ptr<EngineCore> sharedCore() const { return core_; }

private:
    ~Engine() = default;
    std::atomic<ULONG> references_{1};
    const std::shared_ptr<EngineCore> core_;
};

}  // namespace sonvelt::xaudio2
