// Helpers for the audio engine tests: engine creation through COM, format builders,
// and a voice callback that records every call and can feed the voice the way the
// renderer does (one block of exactly BytesRequired bytes per pass). Used from the
// tests' threads and the engine's processing thread (see RecordingVoice).
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/xaudio2/xaudio2.h"
#include "tests/support/source_formats.h"
#include "tests/support/wait.h"

namespace sonvelt::testing {

struct EngineRelease {
    void operator()(IXAudio2* engine) const { engine->Release(); }
};
using EnginePtr = std::unique_ptr<IXAudio2, EngineRelease>;

// A new, initialised engine of the platform's class (null on failure, with a test failure).
inline EnginePtr createEngine()
{
    void* object = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object);
    EXPECT_EQ(created, S_OK);
    if (FAILED(created) || object == nullptr)
        return nullptr;
    EnginePtr engine(static_cast<IXAudio2*>(object));
    EXPECT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
    return engine;
}

inline WAVEFORMATEX floatFormat(WORD channels, DWORD rate)
{
    return waveFormat(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32);
}

// Records every callback of one voice. With feed() set up, each pass submits exactly
// BytesRequired bytes taken from the fed signal (silence once it is used up), in a
// block of its own that OnBufferEnd frees, as the renderer does.
// Threads: the engine's processing thread calls the callbacks; test threads read the
// records. mutex_ guards every container; counters are atomic.
class RecordingVoice : public IXAudio2VoiceCallback {
public:
    virtual ~RecordingVoice()
    {
        for (auto* block : blocks_)
            delete block;
        for (auto* block : retired_)
            delete block;
    }

    void attach(IXAudio2SourceVoice* voice) { voice_.store(voice); }
    // After DestroyVoice has returned: any callback from now on is counted as a fault.
    void markDestroyed() { destroyed_.store(true); }

    void feed(std::vector<BYTE> signal)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signal_ = std::move(signal);
        cursor_ = 0;
        feeding_ = true;
    }

    // Makes each pass's callback take this long, to widen races in stress tests.
    void setPassDelay(std::chrono::microseconds delay) { passDelayUs_.store(delay.count()); }

    // True once the whole fed signal has been submitted.
    bool fedAll() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return feeding_ && cursor_ >= signal_.size();
    }

    void OnVoiceProcessingPassStart(UINT32 bytesRequired) override
    {
        checkAlive();
        passes_.fetch_add(1);
        if (const auto delay = passDelayUs_.load(); delay > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        std::vector<BYTE>* block = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            required_.push_back(bytesRequired);
            if (!feeding_)
                return;
            block = new std::vector<BYTE>(bytesRequired, 0);
            const std::size_t n = std::min<std::size_t>(bytesRequired, signal_.size() - cursor_);
            if (n > 0)
                std::memcpy(block->data(), signal_.data() + cursor_, n);
            cursor_ += n;
            blocks_.insert(block);
        }
        // The block itself is the context: zero-byte blocks have no data pointer.
        XAUDIO2_BUFFER buffer{};
        buffer.AudioBytes = bytesRequired;
        buffer.pAudioData = block->data();
        buffer.pContext = block;
        if (FAILED(voice_.load()->SubmitSourceBuffer(&buffer, nullptr))) {
            std::lock_guard<std::mutex> lock(mutex_);
            refusedSubmissions_++;
            blocks_.erase(block);
            delete block;
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            submitted_.push_back(block);
        }
    }
    void OnVoiceProcessingPassEnd() override { checkAlive(); }
    void OnStreamEnd() override
    {
        checkAlive();
        streamEnds_.fetch_add(1);
    }
    void OnBufferStart(void* context) override
    {
        checkAlive();
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(context);
    }
    void OnBufferEnd(void* context) override
    {
        checkAlive();
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(context);
        // Ended blocks are kept (not freed) until the recorder goes, so that no later
        // block reuses an address and every context stays unique.
        auto it = blocks_.find(static_cast<std::vector<BYTE>*>(context));
        if (it != blocks_.end()) {
            (*it)->clear();
            (*it)->shrink_to_fit();
            retired_.push_back(*it);
            blocks_.erase(it);
        }
    }
    void OnLoopEnd(void*) override { checkAlive(); }
    void OnVoiceError(void*, HRESULT) override { checkAlive(); }

    int passes() const { return passes_.load(); }
    int callbacksAfterDestroy() const { return afterDestroy_.load(); }
    int streamEnds() const { return streamEnds_.load(); }
    std::vector<UINT32> required() const { return locked(required_); }
    std::vector<void*> ends() const { return locked(ends_); }
    std::vector<void*> starts() const { return locked(starts_); }
    std::vector<void*> submitted() const { return locked(submitted_); }
    int refusedSubmissions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return refusedSubmissions_;
    }
    // How often each context has ended.
    std::map<void*, int> endCounts() const
    {
        std::map<void*, int> counts;
        for (void* context : ends())
            counts[context]++;
        return counts;
    }

private:
    template <typename T>
    T locked(const T& value) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }
    void checkAlive()
    {
        if (destroyed_.load())
            afterDestroy_.fetch_add(1);
    }

    std::atomic<IXAudio2SourceVoice*> voice_{nullptr};
    std::atomic<bool> destroyed_{false};
    std::atomic<int> afterDestroy_{0};
    std::atomic<int> passes_{0};
    std::atomic<int> streamEnds_{0};
    std::atomic<std::int64_t> passDelayUs_{0};
    mutable std::mutex mutex_;
    std::vector<BYTE> signal_;
    std::size_t cursor_ = 0;
    bool feeding_ = false;
    std::vector<UINT32> required_;
    std::vector<void*> ends_;
    std::vector<void*> starts_;
    std::vector<void*> submitted_;
    std::set<std::vector<BYTE>*> blocks_;  // fed blocks not yet ended
    std::vector<std::vector<BYTE>*> retired_;
    int refusedSubmissions_ = 0;
};

// Counts engine callbacks and remembers the last error and the thread it came on.
class CountingEngineCallback : public IXAudio2EngineCallback {
public:
    virtual ~CountingEngineCallback() = default;
    void OnProcessingPassStart() override { starts++; }
    void OnProcessingPassEnd() override { ends++; }
    void OnCriticalError(HRESULT error) override
    {
        errors++;
        lastError = error;
        errorThread = std::this_thread::get_id();
    }
    std::atomic<int> starts{0}, ends{0}, errors{0};
    std::atomic<HRESULT> lastError{S_OK};
    std::atomic<std::thread::id> errorThread{};
};

template <typename T>
std::vector<BYTE> toBytes(const std::vector<T>& samples)
{
    std::vector<BYTE> bytes(samples.size() * sizeof(T));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Notes the scheduling policy of the thread its passes run on: the first pass's, and
// the latest.
class PolicyVoice : public RecordingVoice {
public:
    void OnVoiceProcessingPassStart(UINT32 bytesRequired) override
    {
        const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        int expected = -1;
        policy_.compare_exchange_strong(expected, policy);
        latest_.store(policy);
        RecordingVoice::OnVoiceProcessingPassStart(bytesRequired);
    }
    int policy() const { return policy_.load(); }
    int latestPolicy() const { return latest_.load(); }

private:
    std::atomic<int> policy_{-1};
    std::atomic<int> latest_{-1};
};

// Whether a thread of this process may take SCHED_RR by itself (root, CAP_SYS_NICE or
// an RLIMIT_RTPRIO above 0).
inline bool roundRobinPermitted()
{
    bool permitted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    });
    probe.join();
    return permitted;
}

// One engine with a mastering voice on the selected device and one source voice fed by
// a RecordingVoice (or a type derived from it), for the tests against a real server.
// close() (and the destructor) takes them down voice first, then the mastering voice,
// then the engine. Used on the test thread.
template <class Callback = RecordingVoice>
struct EngineWithVoice {
    CountingEngineCallback passes;  // declared first: outlives the engine
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;
    IXAudio2SourceVoice* voice = nullptr;
    Callback callback;

    HRESULT open(const WAVEFORMATEX& format)
    {
        engine = createEngine();
        if (!engine)
            return E_FAIL;
        HRESULT result = engine->CreateMasteringVoice(&mastering);
        if (FAILED(result))
            return result;
        engine->RegisterForCallbacks(&passes);
        result = engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback);
        if (SUCCEEDED(result))
            callback.attach(voice);
        return result;
    }
    void close()
    {
        if (voice != nullptr) {
            voice->DestroyVoice();
            callback.markDestroyed();
            voice = nullptr;
        }
        if (mastering != nullptr) {
            mastering->DestroyVoice();
            mastering = nullptr;
        }
        if (engine)
            engine->UnregisterForCallbacks(&passes);
        engine.reset();
    }
    ~EngineWithVoice() { close(); }
};

// A deterministic test signal: interleaved float frames, not periodic, first sample
// nonzero (a marker for aligning a recording), all within (-0.8, 0.8).
inline std::vector<float> noiseSignal(std::size_t frames, unsigned channels, std::uint32_t seed = 12345)
{
    std::vector<float> samples(frames * channels);
    std::uint32_t state = seed;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = (float(state >> 8) / float(1u << 24) - 0.5f) * 1.6f;
    }
    samples[0] = 0.5f;
    return samples;
}

inline std::vector<float> sineSignal(std::size_t frames, unsigned channels, double rate, double frequency,
                                     float amplitude)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            samples[f * channels + c] = amplitude * float(std::sin(2.0 * M_PI * frequency * double(f) / rate + c));
    return samples;
}

}  // namespace sonvelt::testing
