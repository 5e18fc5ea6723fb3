// The scripted audio engine: engine and voice objects that record into the
// process-wide ScriptedAudio controller. Thread and lock rules are in the header.
#include "platform/testing/scripted_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/com/com.h"
#include "platform/com/unknown.h"
#include "platform/xaudio2/sample_format.h"

namespace sonvelt::testing {

// Plays the part of XAudio2 in tests: engine and voice objects pass their calls to one controller,
// which logs them, answers with scripted failures and runs client callbacks. A submitted buffer
// gets a lasting log entry, and an accepted one also a queue entry that refers to it by index;
// ending, flushing or destroying takes it off the queue and reports its end. Where a callback lock
// and lock_ are both needed, the callback lock comes first, and client callbacks run with lock_
// released so that they can call back in. Each reset raises a generation number that makes older
// objects inert.
struct ScriptedAudio::Engine {
    // Copied from the controller at creation; a later mismatch marks the engine as left over from
    // before a reset.
    std::uint64_t generation = 0;
    // Guarded by ScriptedAudio::lock_.
    bool alive = true;
    // Set only by a successful Initialize; both voice creation calls refuse until then.
    bool initialized = false;
    // Borrowed pointers in registration order, each held at most once.
    std::vector<IXAudio2EngineCallback*> callbacks;
};

// The record owns its COM-facing object, and that object refers back to it. Shared ownership lets
// queue entries and running drivers keep a voice alive, and a destroyed voice moves to retired_,
// so a late call through the client's raw pointer still finds an object that can refuse it.
struct ScriptedAudio::Voice : std::enable_shared_from_this<ScriptedAudio::Voice> {
    bool mastering = false;
    // Stays 0 for a mastering voice and has no meaning there.
    int index = 0;  // creation index among source voices
    std::uint64_t generation = 0;
    std::shared_ptr<Engine> engine;
    // May be null; buffers then end and passes run without notifying a client.
    IXAudio2VoiceCallback* callback = nullptr;
    WAVEFORMATEX format{};
    // The deleter is set together with the object, because it has to cast back to the concrete
    // class before deleting.
    std::unique_ptr<IXAudio2Voice, void (*)(IXAudio2Voice*)> object{nullptr, nullptr};
    // Held while a callback of this voice runs; see the header.
    std::recursive_mutex callbackLock;
    // Guarded by ScriptedAudio::lock_.
    bool started = false;
    // Once true, calls on the voice's object are refused and passes skip the voice.
    bool destroyed = false;
    float volume = 1.0f;
    std::uint64_t framesPlayed = 0;
    // Flushed while a callback of this voice ran on another thread: ended by the next
    // holder of callbackLock (that callback's thread, a later pass, endBuffers or the
    // voice's destruction), after FlushSourceBuffers has returned.
    std::vector<std::size_t> flushedPending;
    // One value covers the whole pending list, because a voice takes flushes only while its own
    // generation is current.
    std::uint64_t flushedGeneration = 0;
};

namespace {

// Upper bound on one sleep in waitUntil, so a condition that depends on something outside the
// controller is still looked at again.
constexpr std::chrono::milliseconds kRecheckInterval(50);

}  // namespace

// ---- the COM-facing objects ----------------------------------------------------------

class ScriptedAudio::SourceVoiceObject final : public IXAudio2SourceVoice {
public:
    // Keeps plain references: the record owns this object, so a shared_ptr back to it would form a
    // cycle that is never freed.
    SourceVoiceObject(ScriptedAudio& audio, Voice& voice) : audio_(audio), voice_(voice) {}
    virtual ~SourceVoiceObject() = default;

    HRESULT SetVolume(float volume, UINT32) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (audio_.staleLocked(voice_))
            return XAUDIO2_E_INVALID_CALL;
        // Logged before the scripted failure is consulted, so the list holds refused values too,
        // while voice_.volume changes only on success.
        audio_.volumesSet_.push_back(volume);
        HRESULT hr = S_OK;
        if (!audio_.volumeFailure_.take(&hr))
            voice_.volume = volume;
        audio_.changedLocked();
        return hr;
    }

    void GetVolume(float* volume) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        // The stale test comes first, so a call on a destroyed voice is counted even when the
        // pointer is null. In either case the caller's value is left untouched.
        if (audio_.staleLocked(voice_) || volume == nullptr)
            return;
        *volume = voice_.volume;
    }

    void DestroyVoice() override { audio_.destroyVoice(voice_.shared_from_this()); }

    HRESULT Start(UINT32, UINT32) override { return setStarted(true); }
    HRESULT Stop(UINT32, UINT32) override { return setStarted(false); }

    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA*) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (audio_.staleLocked(voice_))
            return XAUDIO2_E_INVALID_CALL;
        // Every call that gets this far leaves a record, refused ones included, with the returned
        // code in its result.
        SubmittedBuffer record;
        record.voice = voice_.index;
        HRESULT hr = S_OK;
        if (buffer == nullptr) {
            hr = XAUDIO2_E_INVALID_CALL;
        } else {
            record.descriptor = *buffer;
            // The queue is shared by all voices, so the limit needs a count of this voice's
            // entries alone.
            const std::size_t queued = std::count_if(audio_.queue_.begin(), audio_.queue_.end(),
                                                     [&](const Queued& q) { return q.voice.get() == &voice_; });
            // Bad arguments and a full queue win over a scripted refusal. With
            // XAUDIO2_MAX_QUEUED_BUFFERS entries already waiting, the next submission is the first
            // to be turned away.
            if ((buffer->AudioBytes > 0 && buffer->pAudioData == nullptr) ||
                buffer->AudioBytes > XAUDIO2_MAX_BUFFER_BYTES || queued >= XAUDIO2_MAX_QUEUED_BUFFERS)
                hr = XAUDIO2_E_INVALID_CALL;
            else if (FAILED(audio_.submissionRefusal_))
                hr = audio_.submissionRefusal_;
            // Copies the audio so that a test can inspect it after the client reuses its memory.
            // The size test keeps an oversized length from being read; the descriptor's own
            // pointer still refers to client memory.
            if (buffer->pAudioData != nullptr && buffer->AudioBytes <= XAUDIO2_MAX_BUFFER_BYTES)
                record.bytes.assign(buffer->pAudioData, buffer->pAudioData + buffer->AudioBytes);
        }
        record.result = hr;
        audio_.submitted_.push_back(std::move(record));
        ++audio_.counts_.submissions;
        // The index stays valid because submitted_ only grows until a reset: the first submission
        // after install is 0, the second 1, even if the first was refused. An index, unlike a
        // pointer, also survives reallocation.
        if (SUCCEEDED(hr))
            audio_.queue_.push_back(Queued{voice_.shared_from_this(), audio_.submitted_.size() - 1});
        audio_.changedLocked();
        return hr;
    }

    HRESULT FlushSourceBuffers() override
    {
        // Like the real engine, a flush does not wait for a callback of this voice in
        // progress on another thread: the flushed buffers then end on that thread once
        // the callback is done, after this call has returned.
        std::shared_ptr<Voice> self = voice_.shared_from_this();
        // The mutex is recursive, so a flush made from inside this voice's own callback gets the
        // lock and ends its buffers before returning. It is tried before lock_ is taken, to keep
        // the common lock order.
        std::unique_lock<std::recursive_mutex> callbacks(voice_.callbackLock, std::try_to_lock);
        std::vector<std::size_t> entries;
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(audio_.lock_);
            if (audio_.staleLocked(voice_))
                return XAUDIO2_E_INVALID_CALL;
            ++audio_.counts_.flushes;
            entries = audio_.takeQueuedLocked(voice_);
            generation = audio_.generation_;
            // Another thread holds the callback lock, so the entries are parked on the voice.
            // Clearing the local list keeps them from being ended twice.
            if (!callbacks.owns_lock()) {
                voice_.flushedPending.insert(voice_.flushedPending.end(), entries.begin(), entries.end());
                voice_.flushedGeneration = generation;
                entries.clear();
            }
            audio_.changedLocked();
        }
        // Runs after lock_ is released, since ending a buffer locks it again and it is not
        // recursive. Earlier parked entries go first, which keeps submission order.
        if (callbacks.owns_lock()) {
            audio_.endPendingFlushed(self);
            audio_.endEntries(self, entries, generation);
        }
        return S_OK;
    }

    void GetState(XAUDIO2_VOICE_STATE* state) override
    {
        if (state == nullptr)
            return;
        *state = XAUDIO2_VOICE_STATE{};
        // The result was zeroed beforehand, so a stale voice reports no buffers and no samples
        // instead of leaving old values.
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (audio_.staleLocked(voice_))
            return;
        for (const Queued& q : audio_.queue_) {
            if (q.voice.get() != &voice_)
                continue;
            // The test sees the count before the increment, so only the oldest entry sets the
            // context: with A and then B queued, the result is two buffers and context A.
            if (state->BuffersQueued++ == 0)
                state->pCurrentBufferContext = audio_.submitted_[q.submission].descriptor.pContext;
        }
        // Moves only when a buffer ends, by its whole length; flushed buffers count as well.
        state->SamplesPlayed = voice_.framesPlayed;
    }

private:
    HRESULT setStarted(bool started)
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (audio_.staleLocked(voice_))
            return XAUDIO2_E_INVALID_CALL;
        // Counts calls, not transitions: starting a voice that is already started adds one again.
        ++(started ? audio_.counts_.starts : audio_.counts_.stops);
        voice_.started = started;
        audio_.changedLocked();
        return S_OK;
    }

    ScriptedAudio& audio_;
    Voice& voice_;
};

class ScriptedAudio::MasteringVoiceObject final : public IXAudio2MasteringVoice {
public:
    MasteringVoiceObject(ScriptedAudio& audio, Voice& voice) : audio_(audio), voice_(voice) {}
    virtual ~MasteringVoiceObject() = default;

    HRESULT SetVolume(float volume, UINT32) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (audio_.staleLocked(voice_))
            return XAUDIO2_E_INVALID_CALL;
        // Unlike on a source voice, the value is not logged in volumesSet_ and no scripted failure
        // applies.
        voice_.volume = volume;
        return S_OK;
    }
    void GetVolume(float* volume) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (!audio_.staleLocked(voice_) && volume != nullptr)
            *volume = voice_.volume;
    }
    void DestroyVoice() override { audio_.destroyVoice(voice_.shared_from_this()); }

private:
    ScriptedAudio& audio_;
    Voice& voice_;
};

class ScriptedAudio::EngineObject final : public IXAudio2 {
public:
    // Shares the engine record, so it can still be compared and refused after a reset has dropped
    // it from the controller's list.
    EngineObject(ScriptedAudio& audio, std::shared_ptr<Engine> engine) : audio_(audio), engine_(std::move(engine)) {}
    virtual ~EngineObject() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        return com::queryInterface(static_cast<IXAudio2*>(this), IID_IXAudio2, riid, object);
    }
    ULONG AddRef() override { return com::addReference(references_); }
    ULONG Release() override
    {
        const ULONG left = com::dropReference(references_);
        // The last release destroys the remaining voices on this thread, so buffer-end callbacks
        // may run before it returns. The count was copied to a local because the member is gone
        // after the delete.
        if (left == 0) {
            audio_.engineReleased(engine_);
            delete this;
        }
        return left;
    }

    HRESULT Initialize(UINT32 flags, UINT32 processor) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (!usableLocked())
            return XAUDIO2_E_INVALID_CALL;
        // A call that is scripted to fail is logged too, but leaves the engine uninitialized, so
        // the client can try again.
        audio_.initializeCalls_.push_back(InitializeCall{flags, processor});
        HRESULT hr = S_OK;
        if (!audio_.initializeFailure_.take(&hr))
            engine_->initialized = true;
        audio_.changedLocked();
        return hr;
    }

    HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) override
    {
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (!usableLocked())
            return XAUDIO2_E_INVALID_CALL;
        // Counts null and repeated registrations as well.
        ++audio_.counts_.registerForCallbacks;
        audio_.changedLocked();
        if (callback == nullptr)
            return XAUDIO2_E_INVALID_CALL;
        auto& list = engine_->callbacks;
        // Registering the same pointer again succeeds without a second entry, so a single
        // unregister removes it.
        if (std::find(list.begin(), list.end(), callback) == list.end())
            list.push_back(callback);
        return S_OK;
    }

    void UnregisterForCallbacks(IXAudio2EngineCallback* callback) override
    {
        // Waits for a critical-error delivery in progress on another thread.
        std::lock_guard<std::recursive_mutex> delivery(audio_.engineCallbackLock_);
        // Taken second, in the same order as in raiseCriticalError; the reverse could deadlock.
        // The delivery lock is recursive, so a callback can unregister from inside its own
        // notification.
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (!usableLocked())
            return;
        ++audio_.counts_.unregisterForCallbacks;
        auto& list = engine_->callbacks;
        list.erase(std::remove(list.begin(), list.end(), callback), list.end());
        audio_.changedLocked();
    }

    HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, UINT32 flags,
                              float maxFrequencyRatio, IXAudio2VoiceCallback* callback,
                              const XAUDIO2_VOICE_SENDS* sendList, const XAUDIO2_EFFECT_CHAIN* effectChain) override
    {
        if (voice == nullptr)
            return E_POINTER;
        *voice = nullptr;
        std::lock_guard<std::mutex> lock(audio_.lock_);
        if (!usableLocked())
            return XAUDIO2_E_INVALID_CALL;
        // Counted before the format is looked at, so attempts include those refused for their
        // arguments or the engine's state.
        ++audio_.counts_.sourceVoiceAttempts;
        audio_.changedLocked();
        if (format == nullptr)
            return E_POINTER;
        // Only the latest request is kept. The format is copied, while sends and effects are noted
        // just as present or absent.
        audio_.lastSourceVoiceRequest_ = SourceVoiceRequest{
            *format, flags, maxFrequencyRatio, callback, sendList != nullptr, effectChain != nullptr};
        // The real engine's own check, before it looks at its state, as there.
        xaudio2::SourceFormat accepted;
        const HRESULT valid = xaudio2::validateSourceFormat(format, &accepted);
        if (FAILED(valid))
            return valid;
        // A bad format has already returned by now, so its error wins over that of an engine
        // without initialization or a mastering voice.
        if (!engine_->initialized || !hasMasteringVoiceLocked())
            return XAUDIO2_E_INVALID_CALL;
        HRESULT hr = S_OK;
        // Consulted last, so a call refused for another reason does not use up one of the scripted
        // failures.
        if (audio_.sourceFailure_.take(&hr))
            return hr;

        // Must be owned by a shared_ptr, because the voice object calls shared_from_this on the
        // record.
        auto record = std::make_shared<Voice>();
        // Numbers are given out only on success, so they run 0, 1, 2 without gaps for refused
        // attempts.
        record->index = audio_.nextSourceVoice_++;
        record->generation = audio_.generation_;
        record->engine = engine_;
        record->callback = callback;
        record->format = *format;
        auto* object = new SourceVoiceObject(audio_, *record);
        record->object = {object, [](IXAudio2Voice* v) { delete static_cast<SourceVoiceObject*>(v); }};
        audio_.voices_.push_back(record);
        ++audio_.counts_.sourceVoicesCreated;
        *voice = object;
        return S_OK;
    }

    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32, UINT32, UINT32, UINT32,
                                 const XAUDIO2_EFFECT_CHAIN*) override
    {
        if (voice == nullptr)
            return XAUDIO2_E_INVALID_CALL;
        *voice = nullptr;
        std::unique_lock<std::mutex> lock(audio_.lock_);
        if (audio_.masteringHeld_) {
            // A device that does not answer: the creating thread waits here.
            ++audio_.masteringWaiting_;
            audio_.changedLocked();
            // Waiting gives up lock_, so another thread can release the hold or reset the
            // controller.
            audio_.changed_.wait(lock, [this] { return !audio_.masteringHeld_; });
            --audio_.masteringWaiting_;
        }
        // Checked after the wait, because a reset in the meantime makes this engine stale. For the
        // same reason a held call is not counted as an attempt until it gets through.
        if (!usableLocked())
            return XAUDIO2_E_INVALID_CALL;
        ++audio_.counts_.masteringVoiceAttempts;
        audio_.changedLocked();
        if (!engine_->initialized)
            return XAUDIO2_E_INVALID_CALL;
        HRESULT hr = S_OK;
        if (audio_.masteringFailure_.take(&hr))
            return hr;

        auto record = std::make_shared<Voice>();
        record->mastering = true;
        record->generation = audio_.generation_;
        record->engine = engine_;
        auto* object = new MasteringVoiceObject(audio_, *record);
        record->object = {object, [](IXAudio2Voice* v) { delete static_cast<MasteringVoiceObject*>(v); }};
        audio_.voices_.push_back(record);
        ++audio_.counts_.masteringVoicesCreated;
        *voice = object;
        return S_OK;
    }

private:
    bool usableLocked() const { return engine_->alive && engine_->generation == audio_.generation_; }
    bool hasMasteringVoiceLocked() const
    {
        // Destroyed voices leave voices_, so source voice creation fails again once the engine's
        // mastering voice is gone.
        return std::any_of(audio_.voices_.begin(), audio_.voices_.end(),
                           [&](const std::shared_ptr<Voice>& v) { return v->mastering && v->engine == engine_; });
    }

    ScriptedAudio& audio_;
    std::shared_ptr<Engine> engine_;
    // Starts at one for the reference handed to the creator.
    std::atomic<ULONG> references_{1};
};

// ---- the controller ----------------------------------------------------------------------

bool ScriptedAudio::Failure::take(HRESULT* out)
{
    // Zero means no failure is scripted, a positive count runs down and a negative one never ends.
    // With 2, two calls fail and the third goes through; with -1 every call fails. On false the
    // output is untouched, so callers preset S_OK.
    if (remaining == 0)
        return false;
    if (remaining > 0)
        --remaining;
    *out = hr;
    return true;
}

ScriptedAudio& ScriptedAudio::instance()
{
    static ScriptedAudio* audio = new ScriptedAudio();  // lives to process end: objects may outlive tests
    return *audio;
}

ScriptedAudio& ScriptedAudio::install()
{
    ScriptedAudio& audio = instance();
    // Must finish before the reset, so that no pass from an earlier test runs on into the new
    // state. It also has to precede taking lock_, which stopPacer and the pacer thread both need.
    audio.stopPacer();
    {
        std::lock_guard<std::mutex> lock(audio.lock_);
        audio.resetLocked();
    }
    SonveltRegisterComClass(CLSID_XAudio2,
                            [&audio](REFIID riid, void** object) { return audio.createEngine(riid, object); });
    return audio;
}

void ScriptedAudio::uninstall()
{
    ScriptedAudio& audio = instance();
    audio.stopPacer();
    // Replaces the factory with an empty one but resets nothing, so counts and logs can still be
    // read afterwards.
    SonveltRegisterComClass(CLSID_XAudio2, {});
}

void ScriptedAudio::resetLocked()
{
    // Indexes held by a thread that is ending buffers stop being valid when the log is cleared
    // below; the new number is how that thread finds out.
    ++generation_;
    counts_ = Counts{};
    engineFailure_ = initializeFailure_ = masteringFailure_ = sourceFailure_ = volumeFailure_ = Failure{};
    submissionRefusal_ = S_OK;
    // Frees a creator blocked on the hold, which wakes through changedLocked and finds its engine
    // stale. masteringWaiting_ is left alone because that thread still lowers it itself.
    masteringHeld_ = false;
    initializeCalls_.clear();
    lastSourceVoiceRequest_.reset();
    volumesSet_.clear();
    submitted_.clear();
    endedContexts_.clear();
    queue_.clear();
    for (auto& engine : engines_)
        engine->alive = false;
    engines_.clear();
    for (auto& voice : voices_) {
        voice->destroyed = true;
        // Kept rather than freed, since the client may still hold the raw pointer and call
        // DestroyVoice on it later.
        retired_.push_back(voice);
    }
    voices_.clear();
    nextSourceVoice_ = 0;
    changedLocked();
}

void ScriptedAudio::changedLocked()
{
    // The caller holds lock_. The counter lets waitUntil notice a change made while it was not yet
    // waiting, when the notification alone would be lost.
    ++changes_;
    changed_.notify_all();
}

bool ScriptedAudio::staleLocked(const Voice& voice)
{
    if (!voice.destroyed && voice.generation == generation_)
        return false;
    // Only voices destroyed within the current generation count as misuse; one left over from an
    // earlier test is refused silently. Because of this side effect, an entry point should ask
    // just once per call.
    if (voice.generation == generation_)
        ++counts_.callsOnDestroyedVoices;
    return true;
}

HRESULT ScriptedAudio::createEngine(REFIID riid, void** object)
{
    std::lock_guard<std::mutex> lock(lock_);
    HRESULT hr = S_OK;
    // Comes before the interface check, so a scripted failure is used up even by a request for an
    // unsupported interface.
    if (engineFailure_.take(&hr)) {
        ++counts_.engineCreationsRefused;
        changedLocked();
        return hr;
    }
    if (riid != IID_IXAudio2 && riid != IID_IUnknown)
        return E_NOINTERFACE;
    auto engine = std::make_shared<Engine>();
    engine->generation = generation_;
    engines_.push_back(engine);
    ++counts_.enginesCreated;
    changedLocked();
    *object = static_cast<IXAudio2*>(new EngineObject(*this, std::move(engine)));
    return S_OK;
}

std::vector<std::size_t> ScriptedAudio::takeQueuedLocked(const Voice& voice)
{
    // Keeps queue order, so buffers taken together end in the order they were submitted.
    std::vector<std::size_t> taken;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->voice.get() == &voice) {
            taken.push_back(it->submission);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// The caller holds the voice's callbackLock but not lock_, which is taken afresh around each
// callback. The entries must already be off the queue, so that nothing else ends them.
void ScriptedAudio::endEntries(const std::shared_ptr<Voice>& voice, const std::vector<std::size_t>& submissions,
                               std::uint64_t generation)
{
    for (std::size_t index : submissions) {
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // A reset clears submitted_, so an index from an older generation could be out of
            // range; the rest of the list is dropped.
            if (generation != generation_)
                return;
            context = submitted_[index].descriptor.pContext;
        }
        if (voice->callback != nullptr)
            voice->callback->OnBufferEnd(context);
        // Recorded after the callback returned, so that a waiter sees its effects.
        std::lock_guard<std::mutex> lock(lock_);
        // Checked again, because a reset may have happened while the callback ran.
        if (generation != generation_)
            return;
        // Looked up after the callback, as a submission made inside it may have reallocated the
        // vector.
        SubmittedBuffer& record = submitted_[index];
        record.ended = true;
        endedContexts_.push_back(context);
        ++counts_.bufferEnds;
        // Guards the division and drops any partial frame: with a block of 4 bytes, 1920 bytes add
        // 480 frames, and so do 1922.
        if (voice->format.nBlockAlign != 0)
            voice->framesPlayed += record.descriptor.AudioBytes / voice->format.nBlockAlign;
        changedLocked();
    }
}

void ScriptedAudio::endPendingFlushed(const std::shared_ptr<Voice>& voice)
{
    std::vector<std::size_t> entries;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The swap empties the list under lock_, so each entry is ended once even if a callback
        // leads back here. The caller holds callbackLock.
        entries.swap(voice->flushedPending);
        generation = voice->flushedGeneration;
    }
    if (!entries.empty())
        endEntries(voice, entries, generation);
}

void ScriptedAudio::destroyVoice(const std::shared_ptr<Voice>& voice)
{
    // Waits for a callback of this voice in progress on another thread; none starts
    // after `destroyed` is set.
    std::lock_guard<std::recursive_mutex> callbacks(voice->callbackLock);
    std::vector<std::size_t> entries;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A second destroy stops here and is counted as a call on a destroyed voice.
        if (staleLocked(*voice))
            return;
        entries.swap(voice->flushedPending);  // flushed earlier, not yet ended: they end first
        voice->destroyed = true;
        voice->started = false;
        // The argument must not be an element of voices_ itself, as this erase would change it
        // underfoot. Callers pass a shared_ptr of their own.
        voices_.erase(std::remove(voices_.begin(), voices_.end(), voice), voices_.end());
        // Keeps the COM-facing object alive, which matters because DestroyVoice may be running
        // inside it.
        retired_.push_back(voice);
        if (voice->mastering)
            ++counts_.masteringVoicesDestroyed;
        else
            ++counts_.sourceVoicesDestroyed;
        const std::vector<std::size_t> queued = takeQueuedLocked(*voice);
        entries.insert(entries.end(), queued.begin(), queued.end());
        generation = generation_;
        changedLocked();
    }
    // The remaining buffers end on the destroying thread before the call returns. The voice is
    // already marked destroyed, so anything a callback asks of it is refused.
    endEntries(voice, entries, generation);
}

void ScriptedAudio::engineReleased(const std::shared_ptr<Engine>& engine)
{
    // The real engine takes its remaining voices with it: source voices first, so that
    // their buffers end, then the mastering voices.
    std::vector<std::shared_ptr<Voice>> owned;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!engine->alive || engine->generation != generation_)
            return;
        for (const auto& v : voices_)
            if (v->engine == engine)
                owned.push_back(v);
    }
    // Creation order is kept within each group: mastering, source 0, source 1 becomes source 0,
    // source 1, mastering.
    std::stable_partition(owned.begin(), owned.end(), [](const std::shared_ptr<Voice>& v) { return !v->mastering; });
    for (const auto& v : owned)
        destroyVoice(v);

    // Waits for a critical-error delivery on another thread, so the engine's callbacks are not
    // called once its release has returned.
    std::lock_guard<std::recursive_mutex> delivery(engineCallbackLock_);
    std::lock_guard<std::mutex> lock(lock_);
    // Destroying the voices ran client code without lock_, so a reset may have come in between.
    if (engine->generation != generation_)
        return;
    engine->alive = false;
    engine->callbacks.clear();
    engines_.erase(std::remove(engines_.begin(), engines_.end(), engine), engines_.end());
    changedLocked();
}

// ---- failure injection ----

void ScriptedAudio::setFailure(Failure& failure, HRESULT hr, int times)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Replaces an earlier script along with what was left of its count; times of 0 cancels it.
    failure = Failure{hr, times};
}
void ScriptedAudio::failEngineCreation(HRESULT hr, int times) { setFailure(engineFailure_, hr, times); }
void ScriptedAudio::failInitialize(HRESULT hr, int times) { setFailure(initializeFailure_, hr, times); }
void ScriptedAudio::failMasteringVoice(HRESULT hr, int times) { setFailure(masteringFailure_, hr, times); }
void ScriptedAudio::failSourceVoice(HRESULT hr, int times) { setFailure(sourceFailure_, hr, times); }
void ScriptedAudio::failSetVolume(HRESULT hr, int times) { setFailure(volumeFailure_, hr, times); }
void ScriptedAudio::holdMasteringVoices()
{
    std::lock_guard<std::mutex> lock(lock_);
    masteringHeld_ = true;
}
void ScriptedAudio::releaseMasteringVoices()
{
    std::lock_guard<std::mutex> lock(lock_);
    masteringHeld_ = false;
    // The notification is what wakes the threads blocked in CreateMasteringVoice.
    changedLocked();
}
int ScriptedAudio::masteringVoicesWaiting() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return masteringWaiting_;
}
void ScriptedAudio::refuseSubmissions(HRESULT hr)
{
    std::lock_guard<std::mutex> lock(lock_);
    // A success code would read as no refusal at all, so E_FAIL takes its place.
    submissionRefusal_ = FAILED(hr) ? hr : E_FAIL;
}
void ScriptedAudio::acceptSubmissions()
{
    std::lock_guard<std::mutex> lock(lock_);
    submissionRefusal_ = S_OK;
}

// ---- observation ----

ScriptedAudio::Counts ScriptedAudio::counts() const
{
    std::lock_guard<std::mutex> lock(lock_);
    // Running totals are copied, while the live figures are worked out from the containers. One
    // lock covers both, so they describe the same moment.
    Counts c = counts_;
    c.enginesAlive = static_cast<int>(engines_.size());
    c.engineCallbacksRegistered = 0;
    // Counts per engine: a callback registered with two engines adds two here, though
    // raiseCriticalError calls it once.
    for (const auto& engine : engines_)
        c.engineCallbacksRegistered += static_cast<int>(engine->callbacks.size());
    c.sourceVoicesAlive = static_cast<int>(
        std::count_if(voices_.begin(), voices_.end(), [](const std::shared_ptr<Voice>& v) { return !v->mastering; }));
    // Leaves out buffers that were flushed but whose end has not been reported yet.
    c.buffersQueued = queue_.size();
    return c;
}

std::vector<InitializeCall> ScriptedAudio::initializeCalls() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return initializeCalls_;
}

std::optional<SourceVoiceRequest> ScriptedAudio::lastSourceVoiceRequest() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return lastSourceVoiceRequest_;
}

std::vector<float> ScriptedAudio::volumesSet() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return volumesSet_;
}

std::vector<SubmittedBuffer> ScriptedAudio::submitted() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return submitted_;
}

std::vector<void*> ScriptedAudio::endedContexts() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return endedContexts_;
}

bool ScriptedAudio::sourceVoiceStarted() const
{
    std::lock_guard<std::mutex> lock(lock_);
    // Searches from the newest, so the most recently created source voice still alive decides;
    // with none the answer is false.
    for (auto it = voices_.rbegin(); it != voices_.rend(); ++it)
        if (!(*it)->mastering)
            return (*it)->started;
    return false;
}

bool ScriptedAudio::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // Read before the condition is tested, so a change during the test makes the wait below
        // return at once.
        const std::uint64_t seen = changes_;
        // The condition usually calls accessors that take lock_ themselves, so it must run
        // unlocked. It is tested at least once, even with a zero timeout.
        lock.unlock();
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        lock.lock();
        // With a timeout of 120 ms and no changes, the condition is tested at about 0, 50, 100 and
        // 120 ms.
        changed_.wait_until(lock, std::min(deadline, now + kRecheckInterval), [&] { return changes_ != seen; });
    }
}

// ---- driving ----

bool ScriptedAudio::runPass(UINT32 bytesRequired)
{
    // Works from a snapshot, since callbacks may create or destroy voices and so change voices_
    // during the loops.
    std::vector<std::shared_ptr<Voice>> running;
    std::vector<std::shared_ptr<Voice>> all;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& v : voices_) {
            if (v->mastering)
                continue;
            all.push_back(v);
            if (v->started)
                running.push_back(v);
        }
    }
    // Like the real engine, every pass first ends what was flushed since the last one.
    for (const auto& v : all) {
        std::lock_guard<std::recursive_mutex> callbacks(v->callbackLock);
        endPendingFlushed(v);
    }
    bool ran = false;
    for (const auto& v : running) {
        std::lock_guard<std::recursive_mutex> callbacks(v->callbackLock);
        {
            std::lock_guard<std::mutex> lock(lock_);
            // The snapshot may be out of date: an earlier voice's callback or another thread can
            // have stopped or destroyed this one.
            if (v->destroyed || !v->started || v->generation != generation_)
                continue;
        }
        if (v->callback != nullptr) {
            // Only callbackLock is held here, so the client can submit, stop or flush from inside
            // the pass.
            v->callback->OnVoiceProcessingPassStart(bytesRequired);
            v->callback->OnVoiceProcessingPassEnd();
        }
        endPendingFlushed(v);  // flushed from another thread while the pass ran
        ran = true;
        std::lock_guard<std::mutex> lock(lock_);
        // Counted per voice, so one call with two running voices adds 2.
        ++counts_.passes;
        changedLocked();
    }
    return ran;
}

std::size_t ScriptedAudio::endBuffers(std::size_t n)
{
    std::vector<std::shared_ptr<Voice>> all;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Parked entries are no longer in queue_, so their voices are collected separately. Ending
        // them does not count towards n.
        for (const auto& v : voices_)
            if (!v->mastering && !v->flushedPending.empty())
                all.push_back(v);
    }
    for (const auto& v : all) {
        std::lock_guard<std::recursive_mutex> callbacks(v->callbackLock);
        endPendingFlushed(v);
    }
    std::size_t ended = 0;
    // Takes the oldest entry across all voices. With 3 queued and n of 5, the loop ends 3 and
    // returns 3.
    while (ended < n) {
        std::shared_ptr<Voice> voice;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (queue_.empty())
                break;
            // Copied so the voice outlives its queue entry. The entry stays queued for now,
            // because callbackLock has to be taken without holding lock_.
            voice = queue_.front().voice;
            index = queue_.front().submission;
        }
        std::lock_guard<std::recursive_mutex> callbacks(voice->callbackLock);
        endPendingFlushed(voice);
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // A flush or destruction on another thread may have taken it meanwhile.
            if (queue_.empty() || queue_.front().voice != voice || queue_.front().submission != index)
                continue;
            // Removed before the callback runs, so GetState called from OnBufferEnd no longer
            // includes this buffer.
            queue_.pop_front();
            generation = generation_;
            changedLocked();
        }
        endEntries(voice, {index}, generation);
        ++ended;
    }
    return ended;
}

void ScriptedAudio::raiseCriticalError(HRESULT hr)
{
    std::lock_guard<std::recursive_mutex> delivery(engineCallbackLock_);
    std::vector<IXAudio2EngineCallback*> targets;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Collects each pointer once, even if several engines share it. One registered during the
        // delivery is not called until the next error.
        for (const auto& engine : engines_)
            for (IXAudio2EngineCallback* cb : engine->callbacks)
                if (std::find(targets.begin(), targets.end(), cb) == targets.end())
                    targets.push_back(cb);
    }
    for (IXAudio2EngineCallback* cb : targets) {
        {
            // A callback may have unregistered another one from inside its delivery.
            std::lock_guard<std::mutex> lock(lock_);
            const bool registered = std::any_of(engines_.begin(), engines_.end(), [&](const auto& engine) {
                return std::find(engine->callbacks.begin(), engine->callbacks.end(), cb) != engine->callbacks.end();
            });
            if (!registered)
                continue;
        }
        // engineCallbackLock_ stays held while lock_ is free, so a callback can unregister from
        // here while other threads wait for the delivery to finish.
        cb->OnCriticalError(hr);
        std::lock_guard<std::mutex> lock(lock_);
        ++counts_.criticalErrorsDelivered;
        changedLocked();
    }
}

void ScriptedAudio::startPacer(UINT32 bytesRequired, unsigned periodMicros, bool autoEndBuffers)
{
    std::lock_guard<std::mutex> control(pacerControl_);
    // A start while the pacer is running is ignored, its new arguments included.
    if (pacer_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Cleared before the thread exists, or it would see the flag from the last stop and leave
        // at once.
        pacerStop_ = false;
    }
    pacer_ = std::thread([this, bytesRequired, periodMicros, autoEndBuffers] {
        std::unique_lock<std::mutex> lock(lock_);
        while (!pacerStop_) {
            lock.unlock();
            runPass(bytesRequired);
            if (autoEndBuffers)
                endAllBuffers();
            lock.lock();
            // The pause begins after the pass, so the pass's own time adds to the period: 10000
            // with a 2 ms pass gives about 12 ms between starts. Only a stop cuts it short; other
            // notifications just test the flag again.
            changed_.wait_for(lock, std::chrono::microseconds(periodMicros), [this] { return pacerStop_; });
        }
    });
}

void ScriptedAudio::stopPacer()
{
    std::lock_guard<std::mutex> control(pacerControl_);
    {
        std::lock_guard<std::mutex> lock(lock_);
        pacerStop_ = true;
        changedLocked();
    }
    // Joined without lock_, which the pacer needs in order to see the flag. pacerControl_ stays
    // held, so no new pacer starts meanwhile. A callback on the pacer thread must not call this,
    // as it would be joining itself.
    if (pacer_.joinable())
        pacer_.join();
}

}  // namespace sonvelt::testing
