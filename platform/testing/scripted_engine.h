// A scripted audio engine for tests: registered for the engine's class id, it records
// every call and submitted byte, injects failures, and runs render passes only when
// the test asks (runPass, endBuffers) or on an optional pacer thread.
// Called from the test's threads and from the code under test on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/xaudio2/xaudio2.h"

namespace sonvelt::testing {

// One SubmitSourceBuffer call, in the order the calls were made.
struct SubmittedBuffer {
    int voice = 0;                // creation index of the source voice (0 = the first one)
    XAUDIO2_BUFFER descriptor{};  // the fields as passed (pAudioData is the caller's pointer)
    std::vector<BYTE> bytes;      // a copy of the AudioBytes bytes at pAudioData
    HRESULT result = S_OK;        // what SubmitSourceBuffer answered; refused buffers never end
    bool ended = false;           // OnBufferEnd has been called for it
};

// The arguments of one CreateSourceVoice call (recorded for failed calls as well).
struct SourceVoiceRequest {
    WAVEFORMATEX format{};
    UINT32 flags = 0;
    float maxFrequencyRatio = 0.0f;
    IXAudio2VoiceCallback* callback = nullptr;
    bool hadSends = false;
    bool hadEffects = false;
};

struct InitializeCall {
    UINT32 flags = 0;
    UINT32 processor = 0;
};

// The process-wide controller of the scripted engine.
//
// Threads: any thread may call any member; the code under test calls the engine from
// host threads, its feeder thread and from inside passes. `lock_` guards every
// recorded field, the voice queues and the failure budgets. Each source voice has a
// recursive callback lock held while any of its callbacks runs (pass, buffer end);
// DestroyVoice takes it, so it waits for a callback in progress on another thread and
// no callback of the voice starts afterwards. Lock order: a voice's callback lock,
// then `lock_`; no callback is called while `lock_` is held, so callbacks may call the
// engine again (SubmitSourceBuffer from inside a pass). Engine callbacks
// (OnCriticalError) run under `engineCallbackLock_`, which UnregisterForCallbacks
// takes. The pacer thread only calls runPass/endBuffers.
//
// Behaviour kept from the real engine: source formats are checked by the engine's own
// validator first (a null voice or format: E_POINTER; a format it refuses:
// E_INVALIDARG); then a source voice needs Initialize and a mastering voice of its
// engine (else XAUDIO2_E_INVALID_CALL); at most
// XAUDIO2_MAX_QUEUED_BUFFERS buffers queued per voice (more: XAUDIO2_E_INVALID_CALL);
// zero-length buffers are accepted; the last Release of an engine destroys the voices
// it still has. OnBufferEnd comes exactly once per accepted buffer: through
// endBuffers, FlushSourceBuffers or DestroyVoice, on the thread that called them.
// Timing as in the real engine: Start, Stop, SetVolume and FlushSourceBuffers never wait
// for a pass in progress on another thread (a pass may go on submitting after they have
// returned); buffers flushed while a callback of the voice runs on another thread end
// on that thread when it is done, or in the next pass, after the flush has returned.
// Only DestroyVoice and UnregisterForCallbacks wait.
class ScriptedAudio {
public:
    struct Counts {
        int enginesCreated = 0;
        int enginesAlive = 0;
        int engineCreationsRefused = 0;
        int registerForCallbacks = 0;
        int unregisterForCallbacks = 0;
        int engineCallbacksRegistered = 0;  // currently, over all live engines
        int masteringVoiceAttempts = 0;
        int masteringVoicesCreated = 0;
        int masteringVoicesDestroyed = 0;
        int sourceVoiceAttempts = 0;
        int sourceVoicesCreated = 0;
        int sourceVoicesDestroyed = 0;  // by DestroyVoice or with their engine
        int sourceVoicesAlive = 0;
        int starts = 0;
        int stops = 0;
        int flushes = 0;
        int passes = 0;                   // OnVoiceProcessingPassStart calls made
        std::size_t submissions = 0;      // SubmitSourceBuffer calls, refused ones included
        std::size_t buffersQueued = 0;    // accepted and not yet ended
        std::size_t bufferEnds = 0;       // OnBufferEnd calls made
        int criticalErrorsDelivered = 0;  // OnCriticalError calls made
        int callsOnDestroyedVoices = 0;   // any call on a voice after its DestroyVoice: a fault
    };

    // Registers the scripted engine for CLSID_XAudio2 and resets every count, failure
    // and recorded call (stopping the pacer). Objects of an earlier install stay valid
    // memory but are inert.
    static ScriptedAudio& install();
    // Stops the pacer and removes the registration: the platform's own engine is back.
    static void uninstall();

    // ---- failure injection (times: how many of the next calls fail; -1 = every one) ----
    void failEngineCreation(HRESULT hr, int times = 1);  // CoCreateInstance answers hr
    void failInitialize(HRESULT hr, int times = 1);
    void failMasteringVoice(HRESULT hr, int times = 1);
    void failSourceVoice(HRESULT hr, int times = 1);
    void failSetVolume(HRESULT hr, int times = 1);  // source voices; the volume stays
    // From now on CreateMasteringVoice blocks, like a device that never answers, until
    // releaseMasteringVoices (or the next install).
    void holdMasteringVoices();
    void releaseMasteringVoices();
    int masteringVoicesWaiting() const;  // threads blocked in CreateMasteringVoice now
    // From now on SubmitSourceBuffer answers hr and keeps nothing (no OnBufferEnd).
    void refuseSubmissions(HRESULT hr);
    void acceptSubmissions();

    // ---- observation ----
    Counts counts() const;
    std::vector<InitializeCall> initializeCalls() const;
    std::optional<SourceVoiceRequest> lastSourceVoiceRequest() const;
    std::vector<float> volumesSet() const;           // every source-voice SetVolume value, in order
    std::vector<SubmittedBuffer> submitted() const;  // every SubmitSourceBuffer call, in order
    std::vector<void*> endedContexts() const;        // pContext of each OnBufferEnd, in order
    bool sourceVoiceStarted() const;                 // the newest live source voice is started

    // Waits until `condition` holds, re-checking it whenever the engine's state changes
    // (and at least every 50 ms). `condition` runs without any lock of the double, so it
    // may call the observers. False when `timeout` passes first.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // ---- driving, on the calling thread ----
    // One pass for every live, started source voice: OnVoiceProcessingPassStart
    // (bytesRequired), then OnVoiceProcessingPassEnd. False when no voice ran.
    bool runPass(UINT32 bytesRequired);
    // Plays the oldest n queued buffers (over all voices, in submission order): one
    // OnBufferEnd each. Answers how many ended.
    std::size_t endBuffers(std::size_t n);
    std::size_t endAllBuffers() { return endBuffers(static_cast<std::size_t>(-1)); }
    // OnCriticalError(hr) on every callback registered with a live engine.
    void raiseCriticalError(HRESULT hr);

    // A background thread that runs a pass every periodMicros and, when autoEndBuffers,
    // ends every queued buffer after each pass. One pacer at a time.
    void startPacer(UINT32 bytesRequired, unsigned periodMicros, bool autoEndBuffers = true);
    void stopPacer();

    // ---- internal: used by the scripted engine objects ----
    struct Voice;
    struct Engine;
    class EngineObject;
    class SourceVoiceObject;
    class MasteringVoiceObject;

    ScriptedAudio(const ScriptedAudio&) = delete;
    ScriptedAudio& operator=(const ScriptedAudio&) = delete;

private:
    ScriptedAudio() = default;
    ~ScriptedAudio() = default;

    struct Failure {
        HRESULT hr = S_OK;
        int remaining = 0;
        // True (and *hr set) when this call is to fail; counts the budget down.
        bool take(HRESULT* out);
    };
    void setFailure(Failure& failure, HRESULT hr, int times);  // `failure` is one of the budgets below
    struct Queued {
        std::shared_ptr<Voice> voice;
        std::size_t submission;  // index into submitted_
    };

    static ScriptedAudio& instance();
    void resetLocked();
    void changedLocked();  // wakes waitUntil and the pacer; lock_ held
    HRESULT createEngine(REFIID riid, void** object);
    // Calls OnBufferEnd for entries already taken off the queue, then records them;
    // the voice's callback lock must be held, lock_ must not.
    void endEntries(const std::shared_ptr<Voice>& voice, const std::vector<std::size_t>& submissions,
                    std::uint64_t generation);
    // Ends what a flush left for the next holder of the voice's callback lock (held).
    void endPendingFlushed(const std::shared_ptr<Voice>& voice);
    std::vector<std::size_t> takeQueuedLocked(const Voice& voice);
    bool staleLocked(const Voice& voice);  // destroyed or from an earlier install; counts the misuse
    void destroyVoice(const std::shared_ptr<Voice>& voice);
    void engineReleased(const std::shared_ptr<Engine>& engine);

    friend class EngineObject;
    friend class SourceVoiceObject;
    friend class MasteringVoiceObject;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;  // with lock_
    std::recursive_mutex engineCallbackLock_;

    // All guarded by lock_.
    std::uint64_t generation_ = 0;
    std::uint64_t changes_ = 0;
    Counts counts_;
    Failure engineFailure_, initializeFailure_, masteringFailure_, sourceFailure_, volumeFailure_;
    HRESULT submissionRefusal_ = S_OK;
    bool masteringHeld_ = false;
    int masteringWaiting_ = 0;
    std::vector<InitializeCall> initializeCalls_;
    std::optional<SourceVoiceRequest> lastSourceVoiceRequest_;
    std::vector<float> volumesSet_;
    std::vector<SubmittedBuffer> submitted_;
    std::vector<void*> endedContexts_;
    std::deque<Queued> queue_;                      // accepted, not yet ended, in order
    std::vector<std::shared_ptr<Engine>> engines_;  // live engines
    std::vector<std::shared_ptr<Voice>> voices_;    // live voices, both kinds
    std::vector<std::shared_ptr<Voice>> retired_;   // destroyed or from an earlier install
    int nextSourceVoice_ = 0;

    // The pacer; started and stopped under pacerControl_ (never with lock_ held).
    std::mutex pacerControl_;
    std::thread pacer_;
    bool pacerStop_ = false;  // guarded by lock_
};

}  // namespace sonvelt::testing
