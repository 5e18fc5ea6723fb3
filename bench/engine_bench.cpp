// Benchmarks of the audio engine. The real path: an engine playing one source voice
// (48 kHz, and 44.1 kHz resampled) to a private PulseAudio daemon's null sink, on its
// own processing thread served by the server's requests: that thread's CPU time,
// wake-ups, passes and allocator calls (allocations and frees) per second of audio in
// steady state; and an engine whose voice is stopped (the silent engine): CPU and
// wake-ups per second. Then the mixing path alone: a whole pass through the manually
// pumped device (callbacks, submission, conversion, resampling, mixing) and the voice
// pipeline without the engine, with allocator calls counted on the pumping thread; and
// 44.1 -> 48 kHz resampling against the bare resampler, back to back and paced.
// The daemon benchmarks need pulseaudio and parec on PATH and skip themselves otherwise.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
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
            signal_[i] = 0.5f *
                         float(std::sin(2.0 * M_PI * 997.0 * double(i / format.nChannels) / format.nSamplesPerSec));
        pool_.resize(kBlocks, std::vector<BYTE>(kBlockBytes));
        for (std::size_t i = 0; i < kBlocks; ++i)
            free_.push_back(i);
    }
    virtual ~PoolFeeder() = default;

    void attach(IXAudio2SourceVoice* voice) { voice_ = voice; }
    // From the next pass on, allocator calls on the processing thread are counted.
    void countFromNextPass() { startCounting_.store(true); }
    long passes() const { return passes_.load(); }
    clockid_t threadClock() const { return threadClock_.load(); }

    void OnVoiceProcessingPassStart(UINT32 bytes) override
    {
        passes_.fetch_add(1, std::memory_order_relaxed);
        if (startCounting_.exchange(false)) {
            clockid_t clock;
            if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
                threadClock_.store(clock);
            countingHere = true;  // this thread's own flag: the processing thread's
        }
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
    std::atomic<bool> startCounting_{false};
    std::atomic<long> passes_{0};
    std::atomic<clockid_t> threadClock_{clockid_t(-1)};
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

// ---- the real path: a private daemon ------------------------------------------------------

// A private PulseAudio daemon with one null sink "bench" at 48 kHz and a 10 ms recorder
// on its monitor (which keeps the null sink clocked at a low latency, as a real device
// runs), with PULSE_SERVER pointed at it. One per benchmark program; main thread.
class BenchDaemon {
public:
    static BenchDaemon& instance()
    {
        static BenchDaemon daemon;
        return daemon;
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    ~BenchDaemon()
    {
        for (pid_t pid : {recorder_, daemon_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }

private:
    BenchDaemon()
    {
        if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v parec >/dev/null 2>&1") != 0) {
            why_ = "pulseaudio or parec is not installed";
            return;
        }
        std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                              "/sonvelt-engine-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            why_ = "no temporary directory";
            return;
        }
        dir_ = pattern;
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
            setenv(name, dir_.c_str(), 1);
        setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
        unsetenv("PULSE_SINK");
        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--system=false", "--log-target=stderr", "--log-level=error", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native", "-L",
                         "module-null-sink sink_name=bench rate=48000 channels=2 format=float32le"});
        for (int i = 0; i < 200 && !answers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!answers()) {
            why_ = "pulseaudio did not start";
            return;
        }
        recorder_ = spawn({"parec", "-d", "bench.monitor", "--latency-msec=10", "--raw", "--format=float32le",
                           "--rate=48000", "--channels=2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the null sink settles at its new latency
        ready_ = true;
    }
    bool answers() const { return std::system("pactl info >/dev/null 2>&1") == 0; }
    static pid_t spawn(const std::vector<std::string>& argv)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }

    std::string dir_;
    std::string why_;
    bool ready_ = false;
    pid_t daemon_ = -1;
    pid_t recorder_ = -1;
};

// The engine's processing thread (named "sonvelt-audio"): its voluntary context
// switches, that is, how often it went to sleep and was woken. -1 when not found.
long processingThreadWakeups()
{
    long total = -1;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            if (name != "sonvelt-audio")
                continue;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    total = std::max(total, 0L) + std::stol(line.substr(24));
        }
        closedir(tasks);
    }
    return total;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds(clockid_t clock)
{
    timespec now{};
    if (clock == clockid_t(-1) || clock_gettime(clock, &now) != 0)
        return 0.0;
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

constexpr double kWindowSeconds = 5.0;

// An engine with its mastering voice on the daemon's default sink and one source voice
// fed by a PoolFeeder. Skips the benchmark (open() false) when any of it is missing.
struct DaemonEngine {
    explicit DaemonEngine(DWORD sourceRate) : format(floatFormat(2, sourceRate)), feeder(format) {}
    ~DaemonEngine()
    {
        if (voice != nullptr)
            voice->DestroyVoice();
        if (mastering != nullptr)
            mastering->DestroyVoice();
        if (engine != nullptr)
            engine->Release();
    }
    bool open(benchmark::State& state)
    {
        BenchDaemon& daemon = BenchDaemon::instance();
        if (!daemon.ready()) {
            state.SkipWithError(daemon.why().c_str());
            return false;
        }
        SonveltUseDefaultDevice();
        void* object = nullptr;
        if (CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object) != S_OK) {
            state.SkipWithError("no engine");
            return false;
        }
        engine = static_cast<IXAudio2*>(object);
        engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR);
        if (engine->CreateMasteringVoice(&mastering) != S_OK ||
            engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &feeder) != S_OK) {
            state.SkipWithError("no voices on the daemon");
            return false;
        }
        feeder.attach(voice);
        return true;
    }

    const WAVEFORMATEX format;
    PoolFeeder feeder;
    IXAudio2* engine = nullptr;
    IXAudio2MasteringVoice* mastering = nullptr;
    IXAudio2SourceVoice* voice = nullptr;
};

// Sleeps through the benchmark's one iteration; answers the seconds it lasted.
double measureWindow(benchmark::State& state)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One voice playing a looped sine at `sourceRate` to the daemon's default sink, for
// kWindowSeconds after a second of warm-up.
void pulseEnginePlaying(benchmark::State& state, DWORD sourceRate, const char* name)
{
    if (!countingWorks()) {
        state.SkipWithError("allocation counting hooks are not in effect");
        return;
    }
    DaemonEngine playing(sourceRate);
    if (!playing.open(state))
        return;
    PoolFeeder& feeder = playing.feeder;
    playing.voice->Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // stream open, latency settled, resampler steady

    allocations.store(0);
    frees.store(0);
    feeder.countFromNextPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long passes0 = feeder.passes();
    const long wakeups0 = processingThreadWakeups();
    const double cpu0 = threadCpuSeconds(feeder.threadClock());
    const double seconds = measureWindow(state);
    const double cpu = threadCpuSeconds(feeder.threadClock()) - cpu0;
    const long wakeups = processingThreadWakeups() - wakeups0;
    const long passes = feeder.passes() - passes0;
    const long allocated = allocations.load();
    const long freed = frees.load();

    state.counters["engine_cpu_ms_per_s"] = cpu * 1000.0 / seconds;
    state.counters["engine_wakeups_per_s"] = double(wakeups) / seconds;
    state.counters["passes_per_s"] = double(passes) / seconds;
    state.counters["allocs"] = double(allocated);
    state.counters["frees"] = double(freed);
    std::printf("%s: engine thread %.3f ms CPU and %.1f wake-ups per second of audio, %.1f passes/s; "
                "%ld allocations, %ld frees in %.1f s (target 0 and 0: %s)\n",
                name, cpu * 1000.0 / seconds, double(wakeups) / seconds, double(passes) / seconds, allocated, freed,
                seconds, allocated == 0 && freed == 0 ? "met" : "NOT met");
}

// An engine with a mastering voice and a stopped source voice on the daemon: nothing
// plays, so the engine is parked.
void BM_PulseEngine_StoppedVoice(benchmark::State& state)
{
    DaemonEngine paused(48000);
    if (!paused.open(state))
        return;
    paused.voice->Start();  // plays a moment, then pauses: the stream exists and is corked
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    paused.voice->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const long wakeups0 = processingThreadWakeups();
    const double cpu0 = processCpuSeconds();
    const double seconds = measureWindow(state);
    const double cpu = processCpuSeconds() - cpu0;
    const long wakeups = processingThreadWakeups() - wakeups0;
    const double share = cpu / seconds * 100.0;
    state.counters["process_cpu_percent"] = share;
    state.counters["engine_wakeups_per_s"] = double(wakeups) / seconds;
    std::printf("BM_PulseEngine_StoppedVoice: process %.3f%% of a core (target < 0.2%%: %s), engine thread %.2f "
                "wake-ups/s (target < 5: %s)\n",
                share, share < 0.2 ? "met" : "NOT met", double(wakeups) / seconds,
                double(wakeups) / seconds < 5.0 ? "met" : "NOT met");
}

void BM_PulseEngine_Playing_Float48kStereo(benchmark::State& state)
{
    pulseEnginePlaying(state, 48000, "BM_PulseEngine_Playing_Float48kStereo");
}
void BM_PulseEngine_Playing_Float44k1Stereo_Resampled(benchmark::State& state)
{
    pulseEnginePlaying(state, 44100, "BM_PulseEngine_Playing_Float44k1Stereo_Resampled");
}
BENCHMARK(BM_PulseEngine_Playing_Float48kStereo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseEngine_Playing_Float44k1Stereo_Resampled)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseEngine_StoppedVoice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the mixing path ----------------------------------------------------------------------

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
    frees.store(0);
    countingHere = true;
    for (auto _ : state) {
        SonveltRunEnginePassForTesting(engine, mix.data(), nullptr);
        benchmark::DoNotOptimize(mix.data());
    }
    countingHere = false;
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    state.counters["allocs_per_pass"] = double(allocations.load()) / double(state.iterations());
    state.counters["allocs"] = double(allocations.load());
    state.counters["frees"] = double(frees.load());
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

// 44.1 -> 48 kHz stereo: the voice pipeline (conversion, resampling, mixing) against
// its peer, the resampler alone with the pipeline's own set-up fed straight from
// memory, in one run and alternating. Twice: back to back (hot caches, as the
// micro-benchmarks above run), and paced one pass every 10 ms as the engine's thread
// runs them (caches and clocks gone cold between passes). Target: the pipeline at
// least 200 times real time back to back.
void BM_Resampling_Float44k1To48k_AgainstTheBareResampler(benchmark::State& state)
{
    using sonvelt::xaudio2::Resampler;
    using sonvelt::xaudio2::VoicePipeline;
    constexpr unsigned kIn = 44100, kOut = 48000, kQuantum = 480;
    const sonvelt::xaudio2::ResamplerChoice choice = sonvelt::xaudio2::chooseResampler(kIn, kOut, kQuantum);
    sonvelt::xaudio2::SourceFormat format;
    format.kind = sonvelt::xaudio2::SampleKind::Float32;
    format.channels = 2;
    format.sampleRate = kIn;
    format.blockAlign = 8;
    VoicePipeline pipeline;
    Resampler bare;
    if (choice.setup == nullptr || !pipeline.configure(format, kOut, 2, kQuantum) ||
        !bare.create(*choice.setup, kIn, kOut, 2)) {
        state.SkipWithError("no resampler");
        return;
    }
    LoopSource source(kIn, 2);
    std::vector<float> signal(std::size_t(kIn) * 2);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.5f * float(std::sin(double(i / 2) * 0.05));
    std::vector<float> mix(kQuantum * 2), out(kQuantum * 2 * 2);
    std::size_t cursor = 0;  // bare resampler's read position in `signal` (frames)
    std::uint64_t bareIn = 0, bareOut = 0;
    auto barePass = [&] {
        // What the pipeline would read for this pass: the input one quantum stands for.
        const std::uint64_t target = ((bareOut + kQuantum) * kIn + kOut - 1) / kOut + choice.lookaheadFrames;
        std::size_t frames = target > bareIn ? std::size_t(target - bareIn) : 0;
        frames = std::min(frames, std::size_t(kIn) - cursor);
        std::size_t used = 0, produced = 0;
        bare.process(signal.data() + cursor * 2, frames, &used, out.data(), kQuantum, &produced);
        cursor = (cursor + used) % kIn;
        bareIn += used;
        bareOut += produced;
        benchmark::DoNotOptimize(out.data());
    };
    auto pipelinePassOnce = [&] {
        pipeline.mixPass(source, 1.0f, 1.0f, mix.data());
        benchmark::DoNotOptimize(mix.data());
    };
    for (int i = 0; i < 300; ++i) {
        pipelinePassOnce();
        barePass();
    }
    using Steady = std::chrono::steady_clock;
    auto timed = [](auto&& pass, int count, std::chrono::microseconds pause) {
        double busy = 0;
        for (int i = 0; i < count; ++i) {
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
            const auto start = Steady::now();
            pass();
            busy += std::chrono::duration<double>(Steady::now() - start).count();
        }
        return double(count) * 0.010 / busy;  // times real time
    };
    double hotPipeline = 0, hotBare = 0, pacedPipeline = 0, pacedBare = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {  // alternating, so load falls on both alike
            hotPipeline += timed(pipelinePassOnce, 4000, std::chrono::microseconds(0)) / 5;
            hotBare += timed(barePass, 4000, std::chrono::microseconds(0)) / 5;
        }
        for (int round = 0; round < 4; ++round) {
            pacedPipeline += timed(pipelinePassOnce, 50, std::chrono::microseconds(10000)) / 4;
            pacedBare += timed(barePass, 50, std::chrono::microseconds(10000)) / 4;
        }
    }
    std::printf("BM_Resampling 44.1 -> 48 kHz stereo (%s): back to back, pipeline %.0fx real time, bare resampler "
                "%.0fx (pipeline / bare %.2f); one pass every 10 ms, pipeline %.0fx, bare %.0fx (%.2f). Target "
                "pipeline >= 200x back to back: %s\n",
                choice.setup->name, hotPipeline, hotBare, hotPipeline / hotBare, pacedPipeline, pacedBare,
                pacedPipeline / pacedBare, hotPipeline >= 200 ? "met" : "NOT met");
    state.counters["pipeline_x_realtime"] = hotPipeline;
    state.counters["bare_x_realtime"] = hotBare;
    state.counters["paced_pipeline_x_realtime"] = pacedPipeline;
    state.counters["paced_bare_x_realtime"] = pacedBare;
    state.counters["target_met"] = hotPipeline >= 200 ? 1.0 : 0.0;
}
BENCHMARK(BM_Resampling_Float44k1To48k_AgainstTheBareResampler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
