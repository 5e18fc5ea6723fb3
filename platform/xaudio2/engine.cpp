// The audio engine: engine object, voices, processing thread and passes.
#include "engine.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include "../com/unknown.h"
#include "engine_testing.h"
#include "platform_audio.h"

namespace sonvelt::xaudio2 {

namespace {

constexpr float kMaxVolume = 16777216.0f;  // 2^24, the largest gain a voice takes
constexpr float kMinFrequencyRatio = 1.0f / 1024.0f;
constexpr float kMaxFrequencyRatio = 1024.0f;

// Silent passes after the last started voice before a device that can pause parks:
// enough to play out what the device holds (its 30 ms) with one to spare.
constexpr unsigned kPassesBeforePark = 4;

bool sameThread(const std::atomic<std::thread::id>& id) { return id.load() == std::this_thread::get_id(); }

}  // namespace

// ---- source voice ---------------------------------------------------------------------

SourceVoice::SourceVoice(std::shared_ptr<EngineCore> core, const SourceFormat& format, IXAudio2VoiceCallback* callback)
    : core_(std::move(core)), format_(format), callback_(callback)
{
    // Room for several flushes' worth of contexts before a pass ends them.
    flushed_.reserve(4 * XAUDIO2_MAX_QUEUED_BUFFERS);
    flushedSpare_.reserve(4 * XAUDIO2_MAX_QUEUED_BUFFERS);
}

SourceVoice::~SourceVoice() = default;

bool SourceVoice::configure(DeviceFormat output, unsigned quantum)
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return pipeline_.configure(format_, output.rate, output.channels, quantum);
}

HRESULT SourceVoice::SetVolume(float volume, UINT32 operationSet)
{
    if (operationSet != XAUDIO2_COMMIT_NOW)
        return XAUDIO2_E_INVALID_CALL;  // a deferred set would never be committed
    if (!std::isfinite(volume) || std::fabs(volume) > kMaxVolume)
        return E_INVALIDARG;
    volume_.store(volume);
    return S_OK;
}

void SourceVoice::GetVolume(float* volume)
{
    if (volume != nullptr)
        *volume = volume_.load();
}

HRESULT SourceVoice::Start(UINT32 flags, UINT32 operationSet)
{
    if (destroyed_.load() || operationSet != XAUDIO2_COMMIT_NOW)
        return XAUDIO2_E_INVALID_CALL;
    if (flags != 0)
        return E_INVALIDARG;
    if (!started_.exchange(true))
        core_->wakeDevice();
    return S_OK;
}

HRESULT SourceVoice::Stop(UINT32 flags, UINT32 operationSet)
{
    if (destroyed_.load() || operationSet != XAUDIO2_COMMIT_NOW)
        return XAUDIO2_E_INVALID_CALL;
    if ((flags & ~XAUDIO2_PLAY_TAILS) != 0)
        return E_INVALIDARG;
    if (started_.exchange(false))
        core_->wakeDevice();  // the engine may park soon: its wait for the device ends
    return S_OK;
}

HRESULT SourceVoice::SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma)
{
    if (buffer == nullptr)
        return E_POINTER;
    if (wma != nullptr || destroyed_.load())
        return XAUDIO2_E_INVALID_CALL;
    if ((buffer->Flags & ~XAUDIO2_END_OF_STREAM) != 0)
        return E_INVALIDARG;
    if (buffer->LoopCount != 0 || buffer->LoopBegin != 0 || buffer->LoopLength != 0)
        return E_NOTIMPL;  // loops are not supported
    if (buffer->AudioBytes > XAUDIO2_MAX_BUFFER_BYTES)
        return E_INVALIDARG;
    if (buffer->AudioBytes > 0 && buffer->pAudioData == nullptr)
        return E_POINTER;
    const UINT32 block = format_.blockAlign;
    if (buffer->AudioBytes % block != 0)
        return E_INVALIDARG;
    const std::uint64_t frames = buffer->AudioBytes / block;
    if (buffer->PlayBegin > frames || std::uint64_t(buffer->PlayBegin) + buffer->PlayLength > frames)
        return E_INVALIDARG;
    Entry entry;
    entry.data = buffer->pAudioData;
    entry.offset = buffer->PlayBegin * block;
    entry.end = buffer->PlayLength != 0 ? (buffer->PlayBegin + buffer->PlayLength) * block : buffer->AudioBytes;
    entry.context = buffer->pContext;
    entry.flags = buffer->Flags;

    std::lock_guard<std::mutex> lock(queueMutex_);
    if (count_ == queue_.size())
        return XAUDIO2_E_INVALID_CALL;
    entry.sequence = nextSequence_++;
    queue_[(head_ + count_) % queue_.size()] = entry;
    ++count_;
    queuedBytes_ += entry.end - entry.offset;
    return S_OK;
}

HRESULT SourceVoice::FlushSourceBuffers()
{
    if (destroyed_.load())
        return XAUDIO2_E_INVALID_CALL;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Room for the contexts first, so that out of memory leaves the queue as it was.
        const std::size_t needed = flushed_.size() + count_;
        if (needed > flushed_.capacity()) {
            try {
                flushed_.reserve(2 * needed);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
        takeQueuedLocked(flushed_);
    }
    resetPending_.store(true);
    // While passes run, the next pass ends the flushed buffers on the processing
    // thread, like every other buffer. Without passes nobody else would: end them here.
    if (!core_->processing()) {
        if (sameThread(passThread_)) {
            deliverFlushed();
        } else {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            if (!destroyed_.load())
                deliverFlushed();
        }
    }
    return S_OK;
}

void SourceVoice::GetState(XAUDIO2_VOICE_STATE* state)
{
    if (state == nullptr)
        return;
    std::lock_guard<std::mutex> lock(queueMutex_);
    state->BuffersQueued = UINT32(count_);
    state->pCurrentBufferContext = count_ > 0 ? queue_[head_].context : nullptr;
    state->SamplesPlayed = samplesPlayed_;
}

void SourceVoice::DestroyVoice()
{
    if (destroyed_.exchange(true))
        return;
    // Holds the last reference once the voice has left the engine's list; released
    // as this function's very last step, after which `this` may be gone.
    std::shared_ptr<SourceVoice> keep = core_->removeVoice(this);
    if (sameThread(passThread_)) {
        // From inside one of this voice's own callbacks: the pass holds the lock.
        endEverything();
    } else {
        std::lock_guard<std::mutex> lock(callbackMutex_);  // waits for a pass in progress
        endEverything();
    }
}

void SourceVoice::takeQueuedLocked(std::vector<void*>& contexts)
{
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = queue_[(head_ + i) % queue_.size()];
        contexts.push_back(entry.context);
        entry = Entry{};
    }
    head_ = 0;
    count_ = 0;
    queuedBytes_ = 0;
}

UINT32 SourceVoice::bytesRequired()
{
    const std::uint64_t needed = pipeline_.framesForNextPass();
    std::uint64_t queued;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queued = queuedBytes_ / format_.blockAlign;
    }
    if (queued >= needed)
        return 0;
    return UINT32(std::min<std::uint64_t>((needed - queued) * format_.blockAlign, XAUDIO2_MAX_BUFFER_BYTES));
}

void SourceVoice::processPass(float* mix)
{
    std::unique_lock<std::mutex> lock(callbackMutex_);
    if (destroyed_.load())
        return;
    passThread_.store(std::this_thread::get_id());
    deliverFlushed();
    if (started_.load() && !destroyed_.load()) {
        // A flush since the last pass restarts the pipeline before it says what it needs
        // (after a reset it asks for its read-ahead again); a flush from inside the
        // callback restarts it before the mix.
        if (resetPending_.exchange(false))
            pipeline_.reset();
        if (callback_ != nullptr)
            callback_->OnVoiceProcessingPassStart(bytesRequired());
        if (!destroyed_.load()) {
            if (resetPending_.exchange(false))
                pipeline_.reset();
            const float target = volume_.load();
            if (!mixedOnce_) {
                lastGain_ = target;  // the first pass plays at the volume set before it
                mixedOnce_ = true;
            }
            pipeline_.mixPass(*this, lastGain_, target, mix);
            lastGain_ = target;
            if (callback_ != nullptr && !destroyed_.load())
                callback_->OnVoiceProcessingPassEnd();
        }
    } else if (resetPending_.exchange(false)) {
        pipeline_.reset();
    }
    if (!destroyed_.load())
        deliverFlushed();
    passThread_.store(std::thread::id());
}

SourceSpan SourceVoice::peek()
{
    for (;;) {
        SourceSpan span;
        bool ended = false;
        void* endedContext = nullptr;
        UINT32 endedFlags = 0;
        bool begins = false;
        void* beginContext = nullptr;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (count_ == 0)
                return span;
            Entry& entry = queue_[head_];
            if (entry.offset >= entry.end) {
                // A buffer with nothing (left) to play ends as soon as it is reached.
                popFrontLocked(&endedContext, &endedFlags);
                ended = true;
            } else {
                if (!entry.begun) {
                    entry.begun = true;
                    begins = true;
                    beginContext = entry.context;
                }
                peekedSequence_ = entry.sequence;
                span.data = entry.data + entry.offset;
                span.frames = (entry.end - entry.offset) / format_.blockAlign;
            }
        }
        if (ended) {
            if (callback_ != nullptr) {
                callback_->OnBufferEnd(endedContext);
                if (endedFlags & XAUDIO2_END_OF_STREAM)
                    callback_->OnStreamEnd();
            }
            if (destroyed_.load())
                return SourceSpan{};
            continue;
        }
        if (begins && callback_ != nullptr)
            callback_->OnBufferStart(beginContext);
        if (destroyed_.load())
            return SourceSpan{};
        return span;
    }
}

void SourceVoice::advance(std::size_t frames)
{
    bool ended = false;
    void* context = nullptr;
    UINT32 flags = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (count_ == 0)
            return;
        Entry& entry = queue_[head_];
        if (entry.sequence != peekedSequence_)
            return;  // flushed while it was being read; the flush ends it
        const UINT32 bytes = UINT32(frames) * format_.blockAlign;
        entry.offset += bytes;
        queuedBytes_ -= bytes;
        samplesPlayed_ += frames;
        if (entry.offset >= entry.end) {
            popFrontLocked(&context, &flags);
            ended = true;
        }
    }
    if (ended && callback_ != nullptr) {
        callback_->OnBufferEnd(context);
        if (flags & XAUDIO2_END_OF_STREAM)
            callback_->OnStreamEnd();
    }
}

void SourceVoice::popFrontLocked(void** context, UINT32* flags)
{
    Entry& entry = queue_[head_];
    *context = entry.context;
    *flags = entry.flags;
    queuedBytes_ -= entry.end - std::min(entry.offset, entry.end);
    entry = Entry{};
    head_ = (head_ + 1) % queue_.size();
    --count_;
}

void SourceVoice::deliverFlushed()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (flushed_.empty())
            return;
        std::swap(flushed_, flushedSpare_);
    }
    for (void* context : flushedSpare_)
        if (callback_ != nullptr)
            callback_->OnBufferEnd(context);
    flushedSpare_.clear();
}

void SourceVoice::endEverything()
{
    deliverFlushed();
    for (;;) {
        void* context = nullptr;
        UINT32 flags = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (count_ == 0)
                return;
            popFrontLocked(&context, &flags);
        }
        if (callback_ != nullptr)
            callback_->OnBufferEnd(context);
    }
}

void SourceVoice::deliverPendingFlushes()
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (destroyed_.load())
        return;
    passThread_.store(std::this_thread::get_id());
    deliverFlushed();
    passThread_.store(std::thread::id());
}

// ---- mastering voice --------------------------------------------------------------------

HRESULT MasteringVoice::SetVolume(float volume, UINT32 operationSet)
{
    if (operationSet != XAUDIO2_COMMIT_NOW)
        return XAUDIO2_E_INVALID_CALL;  // a deferred set would never be committed
    if (!std::isfinite(volume) || std::fabs(volume) > kMaxVolume)
        return E_INVALIDARG;
    core_->setMasterVolume(volume);
    return S_OK;
}

void MasteringVoice::GetVolume(float* volume)
{
    if (volume != nullptr)
        *volume = core_->masterVolume();
}

void MasteringVoice::DestroyVoice()
{
    if (core_->onProcessingThread()) {
        core_->deferMasteringDestroy(this);  // deleted once the processing thread has left its pass
        return;
    }
    const std::shared_ptr<EngineCore> core = core_;  // may be the core's last reference
    core->destroyMasteringVoice(this);
    delete this;
}

// ---- engine core ------------------------------------------------------------------------

// One processing run: a paced device and the thread that drives it. Shared by the
// core (until it stops the run) and the thread itself (so a thread told to stop from
// inside one of its own callbacks can finish on its own). stop is atomic; everything
// else is fixed at start or belongs to the thread.
struct EngineCore::Run {
    std::unique_ptr<OutputDevice> device;
    std::thread thread;
    std::vector<float> mix;
    unsigned quantum = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> joining{false};  // a host thread holds lifecycleMutex_ and joins the thread
};

EngineCore::EngineCore()
{
    voices_.reserve(16);
    passVoices_.reserve(64);
    callbacks_.reserve(8);
    passCallbacks_.reserve(8);
}

EngineCore::~EngineCore() = default;

HRESULT EngineCore::initialize()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    initialized_ = true;
    return S_OK;
}

HRESULT EngineCore::registerCallback(IXAudio2EngineCallback* callback)
{
    if (callback == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(callbacksMutex_);
    if (std::find(callbacks_.begin(), callbacks_.end(), callback) != callbacks_.end())
        return S_OK;
    try {
        // The pass's copy grows here rather than on the processing thread, unless this
        // comes from inside an engine callback that is iterating that copy.
        if (callbackDepth_ == 0 && passCallbacks_.capacity() < callbacks_.size() + 1)
            passCallbacks_.reserve(callbacks_.size() + 1);
        callbacks_.push_back(callback);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void EngineCore::unregisterCallback(IXAudio2EngineCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(callbacksMutex_);  // waits for one in progress
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
}

enum { kPassStart, kPassEnd, kCriticalError };

void EngineCore::callEngineCallbacks(int which, HRESULT error)
{
    std::lock_guard<std::recursive_mutex> lock(callbacksMutex_);
    if (callbacks_.empty() || callbackDepth_ > 0)
        return;
    passCallbacks_.assign(callbacks_.begin(), callbacks_.end());
    ++callbackDepth_;
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{callbackDepth_};
    for (IXAudio2EngineCallback* callback : passCallbacks_) {
        // One callback may unregister another; the other is then not called.
        if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end())
            continue;
        switch (which) {
        case kPassStart: callback->OnProcessingPassStart(); break;
        case kPassEnd: callback->OnProcessingPassEnd(); break;
        default: callback->OnCriticalError(error); break;
        }
    }
}

HRESULT EngineCore::createSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, float maxFrequencyRatio,
                                      IXAudio2VoiceCallback* callback, const XAUDIO2_VOICE_SENDS* sends,
                                      const XAUDIO2_EFFECT_CHAIN* effects)
{
    if (voice == nullptr)
        return E_POINTER;
    *voice = nullptr;
    SourceFormat source;
    const HRESULT valid = validateSourceFormat(format, &source);
    if (FAILED(valid))
        return valid;
    if (!(maxFrequencyRatio >= kMinFrequencyRatio && maxFrequencyRatio <= kMaxFrequencyRatio))
        return E_INVALIDARG;
    if (sends != nullptr || effects != nullptr)
        return E_NOTIMPL;  // voices feed the mastering voice directly; no effects
    if (onProcessingThread())
        return XAUDIO2_E_INVALID_CALL;  // see the lock rules

    try {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!initialized_ || shutDown_ || mastering_ == nullptr)
            return XAUDIO2_E_INVALID_CALL;
        auto created = std::make_shared<SourceVoice>(shared_from_this(), source, callback);
        if (!created->configure(format_, quantum_))
            return E_FAIL;
        {
            std::lock_guard<std::mutex> voicesLock(voicesMutex_);
            voices_.push_back(created);
        }
        *voice = created.get();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT EngineCore::createMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 channels, UINT32 rate,
                                         UINT32 deviceIndex, const XAUDIO2_EFFECT_CHAIN* effects)
{
    if (voice == nullptr)
        return E_POINTER;
    *voice = nullptr;
    if (channels != XAUDIO2_DEFAULT_CHANNELS && channels > XAUDIO2_MAX_CHANNELS)
        return E_INVALIDARG;
    if (rate != XAUDIO2_DEFAULT_SAMPLERATE && (rate < XAUDIO2_MIN_SAMPLE_RATE || rate > XAUDIO2_MAX_SAMPLE_RATE))
        return E_INVALIDARG;
    if (deviceIndex != 0)
        return E_INVALIDARG;  // only the default device
    if (effects != nullptr)
        return E_NOTIMPL;
    if (onProcessingThread())
        return XAUDIO2_E_INVALID_CALL;

    try {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!initialized_ || shutDown_ || mastering_ != nullptr)
            return XAUDIO2_E_INVALID_CALL;
        OpenedDevice opened;
        const HRESULT result = openSelectedDevice(DeviceFormat{rate, channels}, &opened, &openCancel_);
        if (FAILED(result))
            return result;

        // Everything that can fail comes before the engine's state changes.
        const unsigned quantum = std::max(1u, opened.format.rate / 100);
        std::vector<std::shared_ptr<SourceVoice>> existing;
        {
            std::lock_guard<std::mutex> voicesLock(voicesMutex_);
            existing = voices_;
        }
        for (const auto& source : existing)
            if (!source->configure(opened.format, quantum))
                return E_FAIL;
        auto created = std::make_unique<MasteringVoice>(shared_from_this());
        std::vector<float> mix(std::size_t(quantum) * opened.format.channels, 0.0f);
        std::shared_ptr<Run> run;
        if (opened.kind == DeviceKind::Paced) {
            run = std::make_shared<Run>();
            run->device = std::move(opened.device);
            run->quantum = quantum;
            run->mix = std::move(mix);
            processing_.store(true);
            try {
                run->thread = std::thread(&EngineCore::processingLoop, shared_from_this(), run);
            } catch (const std::system_error&) {
                processing_.store(false);
                return E_FAIL;
            }
            std::lock_guard<std::mutex> wakeLock(wakeMutex_);
            lostAt_.store(0);
            wakeTarget_ = run->device.get();
        } else {
            manual_ = true;
            manualMix_ = std::move(mix);
            processing_.store(true);
        }
        format_ = opened.format;
        quantum_ = quantum;
        run_ = std::move(run);
        mastering_ = created.release();
        *voice = mastering_;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void EngineCore::stopRunLocked()
{
    if (run_) {
        {
            std::lock_guard<std::mutex> wakeLock(wakeMutex_);
            wakeTarget_ = nullptr;
        }
        run_->stop.store(true);
        run_->device->interrupt();
        if (run_->thread.get_id() == std::this_thread::get_id()) {
            run_->thread.detach();  // stopped from its own thread: it ends by itself
        } else if (run_->thread.joinable()) {
            run_->joining.store(true);
            run_->thread.join();
        }
        run_.reset();
    }
    manual_ = false;
    manualUnheardUsec_.store(0);
    manualMix_.clear();
    processing_.store(false);
}

MasteringVoice* EngineCore::finishDeferredLocked()
{
    if (deferredShutdown_.exchange(false)) {
        shutDown_ = true;
        stopRunLocked();
    }
    MasteringVoice* doomed = deferredMastering_.exchange(nullptr);
    if (doomed != nullptr && mastering_ == doomed) {
        stopRunLocked();
        mastering_ = nullptr;
    }
    return doomed;
}

void EngineCore::finishDeferredFromProcessingThread(Run& run)
{
    // A host thread may hold lifecycleMutex_ while it joins this thread; then it
    // finishes the deferred work itself once the join returns.
    for (;;) {
        std::unique_lock<std::mutex> lock(lifecycleMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (run_.get() == &run)
                stopRunLocked();
            MasteringVoice* doomed = finishDeferredLocked();
            lock.unlock();
            delete doomed;
            return;
        }
        if (run.joining.load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EngineCore::deferMasteringDestroy(MasteringVoice* voice) { deferredMastering_.store(voice); }

void EngineCore::deferShutdown() { deferredShutdown_.store(true); }

void EngineCore::wakeDevice()
{
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (wakeTarget_ != nullptr)
        wakeTarget_->wake();
}

unsigned EngineCore::unheardUsec()
{
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (wakeTarget_ == nullptr)
        return manualUnheardUsec_.load();
    Clock::time_point at = Clock::now();
    const Clock::rep lost = lostAt_.load();
    if (lost != 0)
        at = std::min(at, Clock::time_point(Clock::duration(lost)));
    return wakeTarget_->unheardUsec(at, lost != 0);
}

bool EngineCore::setManualUnheard(unsigned usec)
{
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (!manual_ || mastering_ == nullptr)
        return false;
    manualUnheardUsec_.store(usec);
    return true;
}

void EngineCore::destroyMasteringVoice(MasteringVoice* voice)
{
    MasteringVoice* doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (mastering_ == voice) {
            stopRunLocked();
            mastering_ = nullptr;
        }
        doomed = finishDeferredLocked();
    }
    if (doomed != voice)
        delete doomed;
}

void EngineCore::shutdown()
{
    MasteringVoice* doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        shutDown_ = true;
        stopRunLocked();
        doomed = finishDeferredLocked();
    }
    delete doomed;
}

std::shared_ptr<SourceVoice> EngineCore::removeVoice(SourceVoice* voice)
{
    std::lock_guard<std::mutex> lock(voicesMutex_);
    auto it = std::find_if(voices_.begin(), voices_.end(), [voice](const auto& v) { return v.get() == voice; });
    if (it == voices_.end())
        return {};
    std::shared_ptr<SourceVoice> found = std::move(*it);
    voices_.erase(it);
    return found;
}

void EngineCore::processingLoop(std::shared_ptr<Run> run)
{
    pthread_setname_np(pthread_self(), "sonvelt-audio");
    const std::thread::id self = std::this_thread::get_id();
    processingThread_.store(self);
    bool lost = false;
    try {
        lost = !serveDevice(*run);
    } catch (const std::bad_alloc&) {
        lost = true;  // a pass that cannot run cannot serve the device either
    }
    if (lost && !run->stop.load()) {
        // What the device held now is gone unheard, however late the host asks.
        lostAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        // The engine stops processing for good: buffers flushed from now on end at once.
        processing_.store(false);
        callEngineCallbacks(kCriticalError, AUDCLNT_E_DEVICE_INVALIDATED);
    }
    if (deferredPending())
        finishDeferredFromProcessingThread(*run);
    std::thread::id expected = self;
    processingThread_.compare_exchange_strong(expected, std::thread::id());
}

bool EngineCore::serveDevice(Run& run)
{
    OutputDevice& device = *run.device;
    unsigned idlePasses = kPassesBeforePark;  // nothing plays yet: a device that can wait, waits
    // The silent passes before a park are also counted in time from the last pass that
    // had a voice started: a server that asks again only much later (a sink that mixed
    // far ahead) must not keep a stopped engine's last audio unplayed and uncorked that
    // long, where a move of the stream to another sink would play it there.
    using Clock = std::chrono::steady_clock;
    const auto idleSpan = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(kPassesBeforePark) * double(run.quantum) / double(device.format().rate)));
    Clock::time_point lastStarted = Clock::now();
    while (!run.stop.load() && !deferredPending()) {
        const bool anyStarted = anyVoiceStarted();
        if (device.canPark() && !anyStarted &&
            (idlePasses >= kPassesBeforePark || Clock::now() >= lastStarted + idleSpan)) {
            // Nothing plays: no passes until a voice starts. Buffers flushed meanwhile
            // end on the flushing thread, and those flushed before are ended here.
            processing_.store(false);
            endFlushedWhileParked();
            const OutputDevice::Wait wait = device.park();
            processing_.store(true);
            if (wait == OutputDevice::Wait::Interrupted)
                return true;
            if (wait == OutputDevice::Wait::Lost)
                return false;
            continue;
        }
        std::size_t frames = 0;
        // Stopping the last voice wakes this wait (Stop), so the park's time counts.
        const OutputDevice::Wait wait = device.canPark() && !anyStarted
                                            ? device.waitRequestUntil(run.quantum, &frames, lastStarted + idleSpan)
                                            : device.waitRequest(run.quantum, &frames);
        if (wait == OutputDevice::Wait::Interrupted)
            return true;
        if (wait == OutputDevice::Wait::Lost)
            return false;
        for (std::size_t done = 0; done < frames; done += run.quantum) {
            if (run.stop.load() || deferredPending())
                return true;
            const bool started = runPass(run.mix.data(), run.mix.size());
            idlePasses = started ? 0 : std::min(idlePasses + 1, kPassesBeforePark);
            if (started)
                lastStarted = Clock::now();
            if (!device.write(run.mix.data(), run.quantum))
                return false;
        }
    }
    return true;
}

bool EngineCore::anyVoiceStarted()
{
    std::lock_guard<std::mutex> lock(voicesMutex_);
    for (const auto& voice : voices_)
        if (voice->started())
            return true;
    return false;
}

void EngineCore::endFlushedWhileParked()
{
    {
        std::lock_guard<std::mutex> lock(voicesMutex_);
        passVoices_.assign(voices_.begin(), voices_.end());
    }
    for (const auto& voice : passVoices_)
        voice->deliverPendingFlushes();
    passVoices_.clear();
}

bool EngineCore::runPass(float* mix, std::size_t samples)
{
    std::fill(mix, mix + samples, 0.0f);
    callEngineCallbacks(kPassStart, S_OK);
    {
        std::lock_guard<std::mutex> lock(voicesMutex_);
        passVoices_.assign(voices_.begin(), voices_.end());
    }
    bool started = false;
    for (const auto& voice : passVoices_) {
        started = started || voice->started();
        voice->processPass(mix);
    }
    passVoices_.clear();  // a voice destroyed during the pass may be freed here
    callEngineCallbacks(kPassEnd, S_OK);
    const float master = masterVolume_.load();
    if (master != 1.0f)
        for (std::size_t i = 0; i < samples; ++i)
            mix[i] *= master;
    return started;
}

HRESULT EngineCore::pumpPass(float* mix, std::size_t* frames)
{
    MasteringVoice* doomed = nullptr;
    HRESULT result = S_OK;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!manual_ || mastering_ == nullptr)
            return XAUDIO2_E_INVALID_CALL;
        processingThread_.store(std::this_thread::get_id());
        try {
            runPass(manualMix_.data(), manualMix_.size());
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        }
        processingThread_.store(std::thread::id());
        if (mix != nullptr)
            std::copy(manualMix_.begin(), manualMix_.end(), mix);
        if (frames != nullptr)
            *frames = quantum_;
        doomed = finishDeferredLocked();
    }
    delete doomed;
    return result;
}

// ---- engine object ----------------------------------------------------------------------

HRESULT Engine::QueryInterface(REFIID riid, void** object)
{
    return com::queryInterface(static_cast<IXAudio2*>(this), IID_IXAudio2, riid, object);
}

ULONG Engine::AddRef() { return com::addReference(references_); }

ULONG Engine::Release()
{
    const ULONG remaining = com::dropReference(references_);
    if (remaining == 0) {
        if (core_->onProcessingThread())
            core_->deferShutdown();  // from inside a callback: see the lock rules
        else
            core_->shutdown();
        delete this;
    }
    return remaining;
}

// `processor` is a placement hint; the system schedules the processing thread.
HRESULT Engine::Initialize(UINT32 flags, [[maybe_unused]] UINT32 processor)
{
    if (core_->onProcessingThread())
        return XAUDIO2_E_INVALID_CALL;  // see the lock rules
    if (flags != 0)
        return E_INVALIDARG;
    return core_->initialize();
}

HRESULT Engine::RegisterForCallbacks(IXAudio2EngineCallback* callback) { return core_->registerCallback(callback); }

void Engine::UnregisterForCallbacks(IXAudio2EngineCallback* callback) { core_->unregisterCallback(callback); }

HRESULT Engine::CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, UINT32 flags,
                                  float maxFrequencyRatio, IXAudio2VoiceCallback* callback,
                                  const XAUDIO2_VOICE_SENDS* sendList, const XAUDIO2_EFFECT_CHAIN* effectChain)
{
    if ((flags & ~XAUDIO2_VOICE_NOPITCH) != 0) {
        if (voice != nullptr)
            *voice = nullptr;
        return E_INVALIDARG;
    }
    return core_->createSourceVoice(voice, format, maxFrequencyRatio, callback, sendList, effectChain);
}

HRESULT Engine::CreateMasteringVoice(IXAudio2MasteringVoice** voice, UINT32 inputChannels, UINT32 inputSampleRate,
                                     UINT32 flags, UINT32 deviceIndex, const XAUDIO2_EFFECT_CHAIN* effectChain)
{
    if (flags != 0) {
        if (voice != nullptr)
            *voice = nullptr;
        return E_INVALIDARG;
    }
    return core_->createMasteringVoice(voice, inputChannels, inputSampleRate, deviceIndex, effectChain);
}

}  // namespace sonvelt::xaudio2

using sonvelt::xaudio2::Engine;

HRESULT SonveltCreatePlatformAudioEngine(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    Engine* engine = nullptr;
    try {
        engine = new Engine();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT result = engine->QueryInterface(riid, object);
    engine->Release();  // the creation reference; the query's stays with the caller
    return result;
}
// The platform's engine class, registered while the platform library is loaded.
static const SonveltBuiltinComClass audioEngineClass(CLSID_XAudio2, SonveltCreatePlatformAudioEngine);

bool SonveltCancelDeviceOpens(IXAudio2* engine)
{
    auto* ours = dynamic_cast<Engine*>(engine);
    if (ours == nullptr)
        return false;
    ours->core().cancelDeviceOpens();
    return true;
}

unsigned SonveltEngineUnheardUsec(IXAudio2* engine)
{
    auto* ours = dynamic_cast<Engine*>(engine);
    return ours != nullptr ? ours->core().unheardUsec() : 0;
}

bool SonveltSetManualUnheardForTesting(IXAudio2* engine, unsigned usec)
{
    auto* ours = dynamic_cast<Engine*>(engine);
    return ours != nullptr && ours->core().setManualUnheard(usec);
}

HRESULT SonveltRunEnginePassForTesting(IXAudio2* engine, float* mix, std::size_t* frames)
{
    auto* ours = dynamic_cast<Engine*>(engine);
    if (ours == nullptr)
        return XAUDIO2_E_INVALID_CALL;
    // Held across the pass: a callback may release the engine's last reference.
    const std::shared_ptr<sonvelt::xaudio2::EngineCore> core = ours->sharedCore();
    return core->pumpPass(mix, frames);
}
