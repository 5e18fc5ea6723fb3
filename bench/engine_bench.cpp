// Benchmarks of the audio engine's mixing path: one source voice mixed into a 48 kHz
// stereo pass, without and with resampling, driven through the manually pumped device
// (a whole engine pass: callbacks, submission, conversion, resampling, mixing) and
// through the voice pipeline alone. Counts system-allocator calls on the pumping
// thread, which is the engine's processing thread here, in steady state.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/com/com.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "platform/xaudio2/voice_pipeline.h"
#include "platform/xaudio2/xaudio2.h"

#include "bench/allocation_counter.h"

namespace {

// ---- a renderer-like feeder with a preallocated block pool ---------------------------------

// Submits exactly BytesRequired bytes each pass from a pool of blocks that OnBufferEnd
// returns, as the renderer does, but without allocating. Single thread (the pump).
class PoolFeeder : public IXAudio2VoiceCallback {
public:
    PoolFeeder(const WAVEFORMATEX& format) : blockAlign_(format.nBlockAlign)
    {
        const std::size_t frames = format.nSamplesPerSec;  // one second of signal to loop over
        signal_.resize(frames * format.nChannels);
        for (std::size_t i = 0; i < signal_.size(); ++i)
            signal_[i] = 0.5f * float(std::sin(2.0 * M_PI * 997.0 * double(i / format.nChannels) / format.nSamplesPerSec));
        pool_.resize(kBlocks, std::vector<BYTE>(kBlockBytes));
        for (std::size_t i = 0; i < kBlocks; ++i)
            free_.push_back(i);
    }
    virtual ~PoolFeeder() = default;

    void attach(IXAudio2SourceVoice* voice) { voice_ = voice; }

    void OnVoiceProcessingPassStart(UINT32 bytes) override
    {
        if (free_.empty() || bytes > kBlockBytes)
            return;
        const std::size_t index = free_.back();
        free_.pop_back();
        BYTE* block = pool_[index].data();
        const BYTE* source = reinterpret_cast<const BYTE*>(signal_.data());
        const std::size_t total = signal_.size() * sizeof(float);
        for (UINT32 done = 0; done < bytes;) {
            const std::size_t n = std::min<std::size_t>(bytes - done, total - cursor_);
            std::memcpy(block + done, source + cursor_, n);
            done += UINT32(n);
            cursor_ = (cursor_ + n) % total;
        }
        XAUDIO2_BUFFER buffer{};
        buffer.AudioBytes = bytes;
        buffer.pAudioData = block;
        buffer.pContext = reinterpret_cast<void*>(index);
        voice_->SubmitSourceBuffer(&buffer);
    }
    void OnBufferEnd(void* context) override { free_.push_back(reinterpret_cast<std::size_t>(context)); }
    void OnVoiceProcessingPassEnd() override {}
    void OnStreamEnd() override {}
    void OnBufferStart(void*) override {}
    void OnLoopEnd(void*) override {}
    void OnVoiceError(void*, HRESULT) override {}

private:
    static constexpr std::size_t kBlocks = 128;
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    UINT32 blockAlign_;
    IXAudio2SourceVoice* voice_ = nullptr;
    std::vector<float> signal_;
    std::size_t cursor_ = 0;
    std::vector<std::vector<BYTE>> pool_;
    std::vector<std::size_t> free_;  // reserved to kBlocks by the push_backs above
};

WAVEFORMATEX floatFormat(WORD channels, DWORD rate)
{
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 32;
    format.nBlockAlign = WORD(channels * 4);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// One engine pass = 10 ms of 48 kHz stereo output; counters: how many times real time
// the pass runs, and system-allocator calls per pass on the pumping thread.
void enginePass(benchmark::State& state, DWORD sourceRate)
{
    if (!countingWorks()) {
        state.SkipWithError("allocation counting hooks are not in effect");
        return;
    }
    SonveltUseManualDeviceForTesting(48000, 2);
    void* object = nullptr;
    if (CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object) != S_OK) {
        state.SkipWithError("no engine");
        return;
    }
    auto* engine = static_cast<IXAudio2*>(object);
    engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR);
    IXAudio2MasteringVoice* mastering = nullptr;
    engine->CreateMasteringVoice(&mastering);
    const WAVEFORMATEX format = floatFormat(2, sourceRate);
    PoolFeeder feeder(format);
    IXAudio2SourceVoice* voice = nullptr;
    if (engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &feeder) != S_OK) {
        state.SkipWithError("no voice");
        return;
    }
    feeder.attach(voice);
    voice->Start();
    std::vector<float> mix(4800 * 2);
    for (int i = 0; i < 300; ++i)  // warm-up: the resampler reaches its steady state
        SonveltRunEnginePassForTesting(engine, mix.data(), nullptr);

    allocations.store(0);
    countingHere = true;
    for (auto _ : state) {
        SonveltRunEnginePassForTesting(engine, mix.data(), nullptr);
        benchmark::DoNotOptimize(mix.data());
    }
    countingHere = false;
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    state.counters["allocs_per_pass"] = double(allocations.load()) / double(state.iterations());
    state.counters["allocs"] = double(allocations.load());
    voice->DestroyVoice();
    mastering->DestroyVoice();
    engine->Release();
    SonveltUseDefaultDevice();
}

void BM_EnginePass_Float48kStereo_NoResampling(benchmark::State& state) { enginePass(state, 48000); }
void BM_EnginePass_Float44k1Stereo_Resampled(benchmark::State& state) { enginePass(state, 44100); }
BENCHMARK(BM_EnginePass_Float48kStereo_NoResampling);
BENCHMARK(BM_EnginePass_Float44k1Stereo_Resampled);

// The voice pipeline alone, fed from memory without any queue bookkeeping.
class LoopSource : public sonvelt::xaudio2::FrameSource {
public:
    LoopSource(std::size_t frames, unsigned channels) : bytes_(frames * channels * sizeof(float)), frames_(frames)
    {
        for (std::size_t i = 0; i < frames * channels; ++i) {
            const float s = 0.5f * float(std::sin(double(i) * 0.05));
            std::memcpy(bytes_.data() + i * sizeof(float), &s, sizeof s);
        }
        blockAlign_ = channels * sizeof(float);
    }
    virtual ~LoopSource() = default;
    sonvelt::xaudio2::SourceSpan peek() override
    {
        return {bytes_.data() + position_ * blockAlign_, frames_ - position_};
    }
    void advance(std::size_t frames) override { position_ = (position_ + frames) % frames_; }

private:
    std::vector<BYTE> bytes_;
    std::size_t frames_;
    std::size_t position_ = 0;
    std::size_t blockAlign_ = 0;
};

void pipelinePass(benchmark::State& state, unsigned sourceRate)
{
    if (!countingWorks()) {
        state.SkipWithError("allocation counting hooks are not in effect");
        return;
    }
    sonvelt::xaudio2::SourceFormat format;
    format.kind = sonvelt::xaudio2::SampleKind::Float32;
    format.channels = 2;
    format.sampleRate = sourceRate;
    format.blockAlign = 8;
    sonvelt::xaudio2::VoicePipeline pipeline;
    if (!pipeline.configure(format, 48000, 2, 480)) {
        state.SkipWithError("no pipeline");
        return;
    }
    LoopSource source(sourceRate, 2);
    std::vector<float> mix(480 * 2);
    for (int i = 0; i < 300; ++i)
        pipeline.mixPass(source, 1.0f, 1.0f, mix.data());
    allocations.store(0);
    countingHere = true;
    for (auto _ : state) {
        pipeline.mixPass(source, 1.0f, 1.0f, mix.data());
        benchmark::DoNotOptimize(mix.data());
    }
    countingHere = false;
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocations.load());
}

void BM_Pipeline_Float48kStereo_NoResampling(benchmark::State& state) { pipelinePass(state, 48000); }
void BM_Pipeline_Float44k1Stereo_Resampled(benchmark::State& state) { pipelinePass(state, 44100); }
BENCHMARK(BM_Pipeline_Float48kStereo_NoResampling);
BENCHMARK(BM_Pipeline_Float44k1Stereo_Resampled);

}  // namespace

BENCHMARK_MAIN();
