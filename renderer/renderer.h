// QAV::Sonvelt, the audio renderer: an AudioOutput that plays its input through the
// platform's audio engine and follows the default output device.
//
// Threads:
//   host threads         - component, output, settings, clock and port faces; the last release;
//   feeder thread        - FeedXAudio: pulls buffers from the client port, rebuilds the engine;
//   engine thread        - voice and engine callbacks (the render pass, OnBufferEnd, OnCriticalError);
//   notification thread  - the IMMNotificationClient face.
// Locks, in the only order they are ever nested:
//   engineLock (std::mutex)  - which engine is current, engineWanted, engineEpoch; held
//                              only to swap engines in and out, never while a device opens;
//   transportLock (boost)    - start/stop/flush/reset, port events, format changes, the
//                              feeder's use of the client port, the swap of a rebuild;
//   commitLock (std::mutex)  - host threads only: the stop and flush generations that
//                              stop, flush and reset advance (a pass's commit checks them
//                              without a lock, see passesCommitting);
//   queueLock (boost)        - the buffer queue, only around queue operations;
//   voiceLock (std::mutex)   - the source voice pointer and hostVolume against a volume
//                              change racing the voice's creation or destruction;
//   clockLock (boost)        - leaf lock: bytesSubmitted, lastPassTick, carriedBytes, clockFloor;
//   bringUpLock (std)        - leaf lock: the engines whose device is opening now;
//   feederWakeLock (std)     - leaf lock: the feeder's waits (wakeFeeder).
// The engine thread takes only queueLock and clockLock in a render pass (the block pool
// is lock-free; OnCriticalError also takes feederWakeLock to wake the feeder), never
// transportLock, engineLock, commitLock or voiceLock, so destroying a voice (which waits
// for a pass in progress) under those locks cannot deadlock, and the engine thread never
// waits for a host thread's transport step. A stop, flush or reset waits, after it has
// made passes in progress stale, for the commit or buffer notification a pass is making
// at that moment (one submission or one host call at most): the host must not wait,
// inside notifyBuffer, for a thread that is in a port event, nor send port events from
// inside notifyBuffer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
    std::atomic<bool> stopRequested{false};  // set only by the destructor
    AudioPort* audioPort = nullptr;          // owned; lives as long as the renderer
    std::atomic<IXAudio2*> engine{nullptr};  // written under engineLock + transportLock
    std::atomic<IXAudio2MasteringVoice*> masteringVoice{nullptr};
    std::atomic<IXAudio2SourceVoice*> sourceVoice{nullptr};  // written under voiceLock
    IMMDeviceEnumerator* deviceEnumerator = nullptr;         // constructor and destructor only
    WAVEFORMATEX sourceFormat{};                             // written under voiceLock (transport steps)
    boost::recursive_mutex transportLock;
    std::atomic<bool> rebuildRequested{false};
    std::atomic<bool> rebuildFailed{false};
    volatile std::int32_t notifyRefCount = 1;  // interlocked operations only

    // Soundness additions: which component span we are in, the voice lock, the block
    // size the pass copies in, and the recycled pass blocks.
    std::mutex engineLock;
    bool engineWanted = false;  // guarded by engineLock: between create and destroy
    std::mutex voiceLock;
    std::atomic<std::uint16_t> sourceBlockAlign{0};  // nBlockAlign of the live voice, 0 without one
    PassBlockPool passBlocks;
    // The feeder's idle wait while no stream plays: feederWakeLock guards
    // feederWakePending; feederWake is signalled by wakeFeeder.
    std::mutex feederWakeLock;
    std::condition_variable feederWake;
    bool feederWakePending = false;

    // Wakes the feeder thread from an idle wait: something it waits for (a started
    // stream, a rebuild request, the end, a pass that left the queue about to run dry)
    // has happened. Any thread, the engine's too: it holds feederWakeLock only to set
    // the flag, so it never blocks for long.
    void wakeFeeder();

    // The render pass's commit state. The generations and voiceRunning are written under
    // commitLock (which serialises the host threads' stop, flush, reset and start among
    // themselves) and read by a pass when it begins and when it commits; voiceRunning is
    // whether the renderer has the voice started; carriedBytes are bytes of blocks
    // submitted by passes that a stop overtook, counted into the clock by the next pass
    // that counts.
    std::mutex commitLock;
    std::atomic<std::uint64_t> stopGeneration{0};
    std::atomic<std::uint64_t> flushGeneration{0};  // also written under queueLock
    std::atomic<bool> voiceRunning{false};
    std::uint64_t carriedBytes = 0;  // guarded by clockLock
    // bytesSubmitted when the stream's data last started afresh (a flush, a reset): a
    // rebuild sets the clock back no further. Guarded by clockLock.
    std::uint64_t clockFloor = 0;
    // Render passes committing or notifying now (see the pass's commit).
    std::atomic<int> passesCommitting{0};
    // The host's last volume percentage, or -1 before it set one; a new voice gets it.
    int hostVolume = -1;  // guarded by voiceLock
    // Whether the stream was started when the last rebuild failed (or was started by the
    // host since), so that the next successful rebuild gives the state back.
    bool heldRunning = false;  // guarded by transportLock
    // Counts engine swaps (create, destroy, rebuild), so a rebuild that opened a device
    // while the host destroyed or re-created the component drops what it built.
    std::uint64_t engineEpoch = 0;  // guarded by engineLock
    // Engines being brought up now (a create on a host thread, a rebuild on the feeder),
    // so that a destroy or the destructor can make their device opens give up instead
    // of waiting out a server that does not answer. An entry lives from the engine's
    // creation until its bring-up ends, which takes bringUpLock to remove it, so the
    // pointer is valid whenever it is read under the lock. `abandoned` ends the retries.
    struct BringUp {
        IXAudio2* engine;
        bool abandoned;
    };
    std::mutex bringUpLock;
    std::vector<BringUp> bringingUp;  // guarded by bringUpLock
    // Host threads (destroy, destructor): every bring-up in progress gives up.
    void abandonBringUps();
    // Feeder passes finished so far; written only by the feeder thread (tests wait on it
    // instead of sleeping).
    std::atomic<std::uint64_t> finishedFeederPasses{0};
    // The feeder's idle step, and how long it waits after two empty asks of the client
    // port while its queue is about to run dry (holds at most kRunningDryUs).
    static constexpr std::chrono::microseconds kIdleStep{10000};
    static constexpr std::chrono::microseconds kEmptyPortWait{2000};
    static constexpr std::int64_t kRunningDryUs = 20000;

    // Test seam: the next `count` renderer constructions fail to start their feeder
    // thread, as if the system refused a new thread.
    static void failFeederStartsForTesting(int count);

private:
    struct BuiltEngine {
        IXAudio2* engine = nullptr;
        IXAudio2MasteringVoice* mastering = nullptr;
    };
    // A new, initialised engine, or null with the failing result in *failure.
    static IXAudio2* createEngine(HRESULT* failure);
    // A new engine with its mastering voice (the slow part: the device opens), or an
    // empty record after logging why not. Takes no lock.
    BuiltEngine bringUpEngine(const char* tag);
    // Takes the current engine out (its source voice reset first); engineLock held.
    BuiltEngine detachEngine();
    // Tears down an engine taken out or never swapped in; no lock held.
    void releaseEngine(const BuiltEngine& old);
    void rebuildEngine();  // feeder thread
    void feederPass();     // feeder thread
    // Feeder thread, under transportLock: asks the client port for a buffer (twice when
    // the first ask finds none) and queues it, or hands it back in *late when it ends
    // before the host's clock or finds no place.
    enum class Pull { Queued, Late, Nothing };
    Pull pullBuffer(MediaBuffer** late);
    // Feeder thread, no lock held: reports a late buffer dropped and releases it.
    void dropLate(MediaBuffer* late);
    // Rebuild, under transportLock, before the new voice starts: queues a few buffers
    // (see feeder.cpp); late ones go into `late`, to be dropped once the locks are
    // released. Answers how many.
    std::size_t fillAfterRebuild(std::array<MediaBuffer*, BufferQueue::kCapacity>& late);
    void waitForWake(std::chrono::microseconds longest);  // feeder thread
    // Feeder thread: how long a full queue can be left before it is refilled.
    std::chrono::microseconds untilRefill();
    // Feeder thread: the media time the queue holds ahead of the clock, in microseconds
    // (the smaller of its entries' length and the time to the end of the last one), and
    // its entries' length alone (each taken as long as the last one appended).
    std::int64_t queuedAheadUs();
    std::int64_t entriesUs();
    // The media time at which the last buffer the feeder appended ends, and its
    // duration; feeder thread only.
    std::uint32_t queuedEnd = 0;
    std::uint32_t queuedDuration = 0;
    // Rebuild, under transportLock: the running stream's clock time since its last pass
    // (at most one pass), in whole frames, and that amount kept in the clock once the
    // new voice exists, so the clock does not step back at a device change, for an
    // engine whose device writes within the pass. A device that plays with a delay
    // reports what it had been given and not yet played out (unheardBytes, in whole
    // frames of the stream): once the old voice is gone, setClockBack moves the clock
    // back by that much, to what was heard, never below `floor` (clockStart: the clock
    // when the stream's data last started afresh), and the new voice plays it again.
    std::uint64_t playedSinceLastPass();
    void keepInClock(std::uint64_t bytes);
    std::uint64_t unheardBytes(IXAudio2* old);
    std::uint64_t clockStart();
    void setClockBack(std::uint64_t unheard, std::uint64_t floor);
    // Buffer notification from the render pass, unless a flush overtook the pass.
    void notifyFromPass(ComponentHost* component, std::int32_t stream, std::int32_t code, MediaBuffer* buffer,
                        std::uint64_t flushMark);
    // Under transportLock: marks the voice started for the pass's commit, then starts it.
    void startVoice(IXAudio2SourceVoice* voice);
    // Under transportLock: makes every pass in progress stale, empties the queue, and
    // lines the next data up afresh.
    void discardPassesAndQueue();
    // Host threads: waits until no pass is committing or notifying.
    void waitForCommits();

    // The render pass, step by step (engine thread). PassState is what one pass has
    // read, taken and built so far; nothing of it is shared until the commit.
    struct PassState {
        std::uint32_t required = 0;  // the engine's BytesRequired
        // What the pass began under (stop generation, whether the voice ran, the host's
        // faces), the one media time and tick read of the pass.
        std::uint64_t stopMark = 0;
        bool runningAtStart = false;
        HostClock* clock = nullptr;
        ComponentHost* component = nullptr;
        std::int32_t stream = 0;
        std::uint32_t mediaTime = 0;
        std::uint64_t tick = 0;
        // Where this pass's first sample lies on the host's time line: the media time
        // less the time since the last pass, which the clock counts for the audio of
        // that pass. A stream lines up (starts, trims, drops) against this.
        std::uint32_t startTime = 0;
        // The block being filled and how far.
        std::uint8_t* block = nullptr;
        std::uint32_t filled = 0;
        // Alignment as this pass sees it; written back only when the pass commits.
        bool isAligned = false;
        std::uint32_t expected = 0;
        // The pass's private copy of the front entry, whether it holds it, and the
        // flush generation read with it.
        QueuedBuffer entry;
        bool held = false;
        bool tookFront = false;  // the queue was not empty when the pass began
        std::uint64_t flushMark = 0;
        // The duration (ms) of the last buffer the pass finished or dropped; 0: none.
        std::uint32_t freedDuration = 0;
    };
    // How the front entry stands against the pass's start time: play from it, a gap before
    // it (the pass goes silent), or wholly in the past (dropped).
    enum class FrontTiming { Play, Gap, Past };
    // Reads what the pass begins under and takes its block; false without memory.
    bool beginPass(std::uint32_t bytesRequired, PassState& pass);
    // Takes a private copy of the front entry with the flush generation, under queueLock.
    void holdFrontEntry(PassState& pass);
    // Fills the block from the queue; answers whether the whole pass must be silence
    // (nothing may be played and alignment starts afresh).
    bool fillFromQueue(PassState& pass);
    FrontTiming timingOfFront(const PassState& pass) const;
    // Wakes the feeder when the pass freed a slot and left the queue about to run dry.
    void wakeFeederIfRunningDry(const PassState& pass);
    // Drops the front entry (BUFFER_DROPPED) and holds the next one, if any.
    void dropFront(PassState& pass);
    // Copies from the held entry's read position (trimming its start to the pass's start time
    // when lining up); the pass is aligned afterwards.
    void copyFromFront(PassState& pass, std::uint32_t blockAlign);
    // After a copy: keeps the rest of an unfinished entry for the next pass, or reports
    // the finished one and holds the next (BUFFER_DONE, BUFFER_STARTED). Answers whether
    // the fill goes on.
    bool moveOnAfterCopy(PassState& pass);
    // Silences the block where it was not filled, or wholly.
    void completeBlock(PassState& pass, bool silenceWholePass);
    // Submits the block and counts it into the clock, unless a stop or flush overtook
    // the pass (see the commit's protocol).
    void commitPass(PassState& pass);
    static float gainOf(std::uint8_t percent);
    bool streamFormatKnown() const;
    void setLastPassTick(std::uint64_t tick);
    // Ends the render pass's hold on the front entry; releases the buffer when a queue
    // clear handed its release to the pass.
    void endHold(const QueuedBuffer& entry);
};

}  // namespace QAV
