// Benchmarks of the renderer: one render pass with its host calls (48 kHz stereo
// float) beside a memcpy of the same bytes, the system-allocator calls a pass makes in
// steady state, and what an idle renderer (constructed, nothing playing) costs.
// The engine is a minimal in-process stand-in that hands each block straight back, so
// the pass itself is what is measured.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "host/host_bases.h"
#include "host/testing/silent_server.h"
#include "platform/com/com.h"
#include "platform/mmdevice/mmdeviceapi.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "platform/xaudio2/xaudio2.h"
#include "renderer/renderer.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kFrameBytes = 8;  // stereo float

// ---- a minimal engine: one source voice whose blocks the benchmark ends itself -----------

class BenchVoice : public IXAudio2SourceVoice, public IXAudio2MasteringVoice {
public:
    virtual ~BenchVoice() = default;
    HRESULT SetVolume(float, UINT32) override { return S_OK; }
    void GetVolume(float* v) override { *v = 1.0f; }
    void DestroyVoice() override {}
    HRESULT Start(UINT32, UINT32) override { return S_OK; }
    HRESULT Stop(UINT32, UINT32) override { return S_OK; }
    HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA*) override
    {
        lastContext = buffer->pContext;
        return S_OK;
    }
    HRESULT FlushSourceBuffers() override { return S_OK; }
    void GetState(XAUDIO2_VOICE_STATE* state) override { *state = {}; }
    void* lastContext = nullptr;
};

class BenchEngine : public IXAudio2 {
public:
    virtual ~BenchEngine() = default;
    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Initialize(UINT32, UINT32) override { return S_OK; }
    HRESULT RegisterForCallbacks(IXAudio2EngineCallback*) override { return S_OK; }
    void UnregisterForCallbacks(IXAudio2EngineCallback*) override {}
    HRESULT CreateSourceVoice(IXAudio2SourceVoice** out, const WAVEFORMATEX*, UINT32, float, IXAudio2VoiceCallback*,
                              const XAUDIO2_VOICE_SENDS*, const XAUDIO2_EFFECT_CHAIN*) override
    {
        *out = &voice;
        return S_OK;
    }
    HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** out, UINT32, UINT32, UINT32, UINT32,
                                 const XAUDIO2_EFFECT_CHAIN*) override
    {
        *out = &voice;
        return S_OK;
    }
    BenchVoice voice;
};
BenchEngine benchEngine;

// ---- a host that records nothing ---------------------------------------------------------

class QuietHost : public sonvelt::host::ComponentHostBase, public sonvelt::host::HostClockBase {
public:
    void notifyBuffer(std::int32_t, std::int32_t, QAV::MediaBuffer*) override { ++notifications; }
    void registerSettingConsumer(QAV::SettingConsumer*) override {}
    void unregisterSettingConsumer(QAV::SettingConsumer*) override {}
    bool getSetting(const QAV::Setting*, QAV::PropertyValue*) override { return false; }
    QAV::HostClock* getClock() override { return this; }
    std::uint32_t getCurrentTime() override { return now; }
    void registerTimeBase(QAV::TimeBaseInterface*) override {}
    void unregisterTimeBase(QAV::TimeBaseInterface*) override {}
    std::uint32_t now = 0;
    long notifications = 0;
};

class QuietPluginHost : public sonvelt::host::PluginHostBase {
public:
    void pluginDestroying(QAV::Plugin*) override {}
    void pluginDestroyed(QAV::Plugin*) override {}
};

class ReusedBuffer : public QAV::MediaBuffer {
public:
    explicit ReusedBuffer(std::size_t bytes) : bytes_(bytes, 0x3C) { length = static_cast<std::uint32_t>(bytes); }
    void retain() override {}
    void release() override {}
    const std::uint8_t* lockData() override { return bytes_.data(); }
    void unlockData() override {}

private:
    std::vector<std::uint8_t> bytes_;
};

class NoClient : public QAV::PortInterface {
public:
    bool query(std::uint32_t, std::uint32_t) override { return true; }
    bool sendEvent(std::uint32_t, const QAV::PropertyValue*) override { return true; }
    bool getProperty(std::uint32_t, QAV::PropertyValue*) override { return false; }
    bool setProperty(std::uint32_t, const QAV::PropertyValue*) override { return false; }
};

// A created renderer with a float stereo stream, its engine the stand-in above.
struct Stage {
    Stage()
    {
        SonveltRegisterComClass(CLSID_XAudio2, [](REFIID, void** out) {
            *out = static_cast<IXAudio2*>(&benchEngine);
            return S_OK;
        });
        SonveltRegisterComClass(CLSID_MMDeviceEnumerator, [](REFIID, void** out) {
            *out = nullptr;
            return REGDB_E_CLASSNOTREG;
        });
        renderer = new QAV::Sonvelt(&pluginHost);
        static_cast<QAV::ComponentInterface*>(renderer)->create(&host);
        format.subtype = QAV::SUBTYPE_FLOAT;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        static_cast<QAV::OutputInterface*>(renderer)->openPort(2, &format, &descriptor);
        renderer->audioPort->clientPort.store(&client);
        QAV::AudioProperties properties;
        properties.sampleRate = kRate;
        properties.channels = 2;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        renderer->audioPort->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value);
    }
    ~Stage()
    {
        static_cast<QAV::ComponentInterface*>(renderer)->destroy();
        renderer->release();
    }
    void enqueue(ReusedBuffer& buffer, std::uint32_t timestamp, std::uint32_t duration)
    {
        buffer.timestamp = timestamp;
        buffer.duration = duration;
        QAV::QueuedBuffer entry;
        entry.length = buffer.length;
        entry.timestamp = timestamp;
        entry.duration = duration;
        entry.buffer = &buffer;
        boost::lock_guard<boost::recursive_mutex> guard(renderer->queueLock);
        renderer->bufferQueue.pushBack(entry);
    }
    // One pass of `bytes`, its block handed back as the engine would after playing it.
    void pass(std::uint32_t bytes)
    {
        renderer->OnVoiceProcessingPassStart(bytes);
        renderer->OnBufferEnd(benchEngine.voice.lastContext);
    }

    struct Descriptor : QAV::StreamDescriptor {
        std::int32_t getStreamId() override { return 1; }
    } descriptor;
    QuietPluginHost pluginHost;
    QuietHost host;
    NoClient client;
    QAV::MediaFormat format;
    QAV::Sonvelt* renderer = nullptr;
};

// Context switches of the whole process so far, voluntary (a thread went to sleep, so
// each is one wake-up later) and forced.
long processContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void reportTarget(benchmark::State& state, const char* what, bool met)
{
    state.counters["target_met"] = met ? 1.0 : 0.0;
    std::printf("TARGET %s: %s\n", what, met ? "met" : "NOT met");
}

// A pass of `ms` milliseconds taken from one queued buffer of the same length, with its
// BUFFER_DONE notification and release: the queue, the copy, the clock update.
void BM_RenderPass(benchmark::State& state)
{
    const std::uint32_t ms = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t bytes = kRate / 1000 * ms * kFrameBytes;
    Stage stage;
    ReusedBuffer buffer(bytes);
    std::uint32_t timestamp = 1000;
    stage.renderer->aligned.store(true);
    stage.renderer->expectedTime.store(timestamp);
    allocations.store(0);
    frees.store(0);
    countingHere = true;
    for (auto _ : state) {
        stage.host.now = timestamp;
        countingHere = false;  // appending is the feeder thread's work, not the pass's
        stage.enqueue(buffer, timestamp, ms);
        countingHere = true;
        stage.pass(bytes);
        timestamp += ms;
    }
    countingHere = false;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * bytes);
    state.counters["allocations_per_pass"] = benchmark::Counter(double(allocations.exchange(0)),
                                                                benchmark::Counter::kAvgIterations);
    state.counters["frees_per_pass"] = benchmark::Counter(double(frees.exchange(0)),
                                                          benchmark::Counter::kAvgIterations);
    if (stage.host.notifications < state.iterations())
        state.SkipWithError("passes did not finish their buffers");
}
BENCHMARK(BM_RenderPass)->Arg(100)->Arg(10);

// The copy the pass must make anyway: the same bytes from one buffer into another.
void BM_Memcpy(benchmark::State& state)
{
    const std::size_t bytes = kRate / 1000 * std::size_t(state.range(0)) * kFrameBytes;
    std::vector<std::uint8_t> from(bytes, 0x3C), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(10);

// The render pass against memcpy of the same bytes, side by side in one run: rounds of
// ten passes (each from a full queue of ten buffers of the pass's length, appended
// outside the timing because appending is the feeder's work) alternate with rounds of
// ten memcpys of the same buffers' bytes, and the medians of the rounds are compared, so load on the machine
// touches both alike. Also reports the pass with the feeder's append included, as
// BM_RenderPass measures it. Targets: pass <= 5x memcpy at 10 ms, <= 1.5x at 100 ms.
void BM_RenderPassAgainstMemcpy(benchmark::State& state)
{
    const std::uint32_t ms = static_cast<std::uint32_t>(state.range(0));
    const double limit = ms == 10 ? 5.0 : 1.5;
    const std::uint32_t bytes = kRate / 1000 * ms * kFrameBytes;
    constexpr int kPerRound = int(QAV::BufferQueue::kCapacity);
    constexpr int kRounds = 4000;
    for (auto _ : state) {
        Stage stage;
        std::vector<std::unique_ptr<ReusedBuffer>> buffers;
        for (int i = 0; i < kPerRound; ++i)
            buffers.push_back(std::make_unique<ReusedBuffer>(bytes));
        std::vector<std::uint8_t> to(bytes);
        std::uint32_t timestamp = 1000;
        stage.renderer->aligned.store(true);
        stage.renderer->expectedTime.store(timestamp);
        std::vector<double> passNs, appendNs, copyNs;
        using Clock = std::chrono::steady_clock;
        auto perItem = [](Clock::duration d) {
            return std::chrono::duration<double, std::nano>(d).count() / kPerRound;
        };
        for (int round = 0; round < kRounds + 100; ++round) {  // the first 100 warm up
            const std::uint32_t first = timestamp;
            const auto appendStart = Clock::now();
            for (int i = 0; i < kPerRound; ++i) {
                stage.enqueue(*buffers[std::size_t(i)], timestamp, ms);
                timestamp += ms;
            }
            const auto passStart = Clock::now();
            stage.host.now = first;
            for (int i = 0; i < kPerRound; ++i)
                stage.pass(bytes);
            const auto passEnd = Clock::now();
            for (int i = 0; i < kPerRound; ++i) {
                std::memcpy(to.data(), buffers[std::size_t(i)]->lockData(), bytes);  // the same sources
                benchmark::DoNotOptimize(to.data());
                benchmark::ClobberMemory();
            }
            const auto copyEnd = Clock::now();
            if (round < 100)
                continue;
            passNs.push_back(perItem(passEnd - passStart));
            appendNs.push_back(perItem(passStart - appendStart));
            copyNs.push_back(perItem(copyEnd - passEnd));
        }
        if (stage.renderer->bufferQueue.count() != 0 || stage.host.notifications < long(kPerRound) * kRounds) {
            state.SkipWithError("passes did not finish their buffers");
            return;
        }
        auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        const double pass = median(passNs), append = median(appendNs), copy = median(copyNs);
        state.counters["pass_ns"] = pass;
        state.counters["append_ns"] = append;
        state.counters["memcpy_ns"] = copy;
        state.counters["ratio"] = pass / copy;
        state.counters["ratio_with_append"] = (pass + append) / copy;
        const std::string what = "render pass <= " + std::string(ms == 10 ? "5" : "1.5") + "x memcpy at " +
                                 std::to_string(ms) + " ms (ratio " + std::to_string(pass / copy) +
                                 ", with the feeder's append " + std::to_string((pass + append) / copy) + ")";
        reportTarget(state, what.c_str(), pass / copy <= limit);
    }
}

// An idle renderer: constructed, nothing playing; its feeder thread wakes every 10 ms.
// Reports the process's CPU time over wall time while it idles.
void BM_IdleRenderer(benchmark::State& state)
{
    for (auto _ : state) {
        QuietPluginHost pluginHost;
        SonveltRegisterComClass(CLSID_MMDeviceEnumerator, [](REFIID, void** out) {
            *out = nullptr;
            return REGDB_E_CLASSNOTREG;
        });
        auto* renderer = new QAV::Sonvelt(&pluginHost);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        getrusage(RUSAGE_SELF, &after);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                           seconds(before.ru_stime);
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
        renderer->release();
    }
}
BENCHMARK(BM_RenderPassAgainstMemcpy)->Arg(10)->Arg(100)->Iterations(1);

BENCHMARK(BM_IdleRenderer)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the renderer on the platform's real engine (manual device) ---------------------------

// A client port that hands out buffers from a fixed set, each back in the set when the
// renderer releases it: the host side allocates nothing either. Every buffer has
// timestamp 0 (played back to back, never late). Feeder thread (asks) and engine thread
// (releases); `free_` is a fixed ring guarded by `lock_`.
class RecyclingPort : public QAV::PortInterface {
public:
    class Buffer : public QAV::MediaBuffer {
    public:
        Buffer(RecyclingPort& owner, std::size_t bytes) : owner_(owner), bytes_(bytes)
        {
            for (std::size_t i = 0; i < bytes / 4; ++i) {
                const float sample = 0.25f * float((i / 2) % 64) / 64.0f;
                std::memcpy(bytes_.data() + 4 * i, &sample, 4);
            }
            length = static_cast<std::uint32_t>(bytes);
        }
        void retain() override {}
        void release() override { owner_.giveBack(this); }
        const std::uint8_t* lockData() override { return bytes_.data(); }
        void unlockData() override {}

    private:
        RecyclingPort& owner_;
        std::vector<std::uint8_t> bytes_;
    };

    RecyclingPort(std::size_t bytes, std::uint32_t durationMs)
    {
        for (auto& b : buffers_) {
            b = std::make_unique<Buffer>(*this, bytes);
            b->duration = durationMs;
            free_[count_++] = b.get();
        }
    }
    bool getProperty(std::uint32_t code, QAV::PropertyValue* out) override
    {
        if (code != QAV::PROPERTY_NEXT_BUFFER)
            return false;
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ == 0)
            return false;
        out->payload.pointer = free_[--count_];
        return true;
    }
    bool query(std::uint32_t, std::uint32_t) override { return true; }
    bool sendEvent(std::uint32_t, const QAV::PropertyValue*) override { return true; }
    bool setProperty(std::uint32_t, const QAV::PropertyValue*) override { return false; }
    void giveBack(Buffer* b)
    {
        std::lock_guard<std::mutex> guard(lock_);
        free_[count_++] = b;
    }

private:
    static constexpr std::size_t kBuffers = 24;
    std::array<std::unique_ptr<Buffer>, kBuffers> buffers_;
    std::mutex lock_;
    std::array<Buffer*, kBuffers> free_{};
    std::size_t count_ = 0;
};

// A renderer on the platform's real engine, created on the manual device (48 kHz
// stereo), with a float stereo stream of `rate` Hz from `client`, prerolled and started.
struct RealEngineStream {
    RealEngineStream(QAV::PortInterface& client, std::uint32_t rate)
    {
        SonveltRegisterComClass(CLSID_XAudio2, {});  // the platform's own engine
        SonveltRegisterComClass(CLSID_MMDeviceEnumerator, [](REFIID, void** out) {
            *out = nullptr;
            return REGDB_E_CLASSNOTREG;
        });
        SonveltUseManualDeviceForTesting(48000, 2);
        format.subtype = QAV::SUBTYPE_FLOAT;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        renderer = new QAV::Sonvelt(&pluginHost);
        static_cast<QAV::ComponentInterface*>(renderer)->create(&host);
        port = static_cast<QAV::OutputInterface*>(renderer)->openPort(2, &format, &descriptor);
        QAV::PropertyValue attach;
        attach.payload.pointer = &client;
        port->sendEvent(QAV::EVENT_ATTACH, &attach);
        QAV::AudioProperties properties;
        properties.sampleRate = rate;
        properties.channels = 2;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        port->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value);
        port->query(QAV::QUERY_PREROLL, 0);
        port->sendEvent(QAV::EVENT_START, nullptr);
    }
    ~RealEngineStream()
    {
        port->sendEvent(QAV::EVENT_PAUSE, nullptr);
        static_cast<QAV::ComponentInterface*>(renderer)->destroy();
        renderer->release();
        SonveltUseDefaultDevice();
    }

    QuietPluginHost pluginHost;
    QuietHost host;
    QAV::MediaFormat format;
    struct Descriptor : QAV::StreamDescriptor {
        std::int32_t getStreamId() override { return 1; }
    } descriptor;
    QAV::Sonvelt* renderer = nullptr;
    QAV::PortInterface* port = nullptr;
};

// A render pass of the real engine (48 kHz stereo manual device) with the renderer's
// voice at the stream's rate: 48 kHz (no conversion) or 44.1 kHz (resampled), buffers
// of 7 ms so that passes span buffers. Counts what the engine thread allocates and
// frees in steady state; the feeder refills outside the timing.
void BM_RendererOnTheRealEngine(benchmark::State& state)
{
    const std::uint32_t rate = static_cast<std::uint32_t>(state.range(0));
    const std::size_t frames = rate * 7 / 1000;
    RecyclingPort client(frames * kFrameBytes, 7);
    RealEngineStream stream(client, rate);
    QAV::Sonvelt* const renderer = stream.renderer;
    QuietHost& host = stream.host;
    IXAudio2* engine = renderer->engine.load();
    std::vector<float> mix(4096);
    std::size_t quantum = 0;
    auto refilled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (renderer->bufferQueue.count() < 6 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    refilled();
    for (int i = 0; i < 300; ++i) {  // warm up: pools, resampler, the engine's own buffers
        SonveltRunEnginePassForTesting(engine, mix.data(), &quantum);
        refilled();
    }
    const long doneBefore = host.notifications;
    allocations.store(0);
    frees.store(0);
    for (auto _ : state) {
        countingHere = true;
        SonveltRunEnginePassForTesting(engine, mix.data(), &quantum);
        countingHere = false;
        state.PauseTiming();
        refilled();
        state.ResumeTiming();
    }
    state.counters["allocations_per_pass"] = benchmark::Counter(double(allocations.load()),
                                                                benchmark::Counter::kAvgIterations);
    state.counters["frees_per_pass"] = benchmark::Counter(double(frees.load()), benchmark::Counter::kAvgIterations);
    state.counters["buffers_done_per_pass"] = benchmark::Counter(double(host.notifications - doneBefore),
                                                                 benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(quantum));
    const bool none = allocations.load() == 0 && frees.load() == 0;
    std::printf("TARGET %u Hz voice on the real engine: 0 allocations and 0 frees on the engine thread: %s\n",
                unsigned(rate), none ? "met" : "NOT met");
    state.counters["target_met"] = none ? 1.0 : 0.0;
}
BENCHMARK(BM_RendererOnTheRealEngine)->Arg(48000)->Arg(44100)->Iterations(1000);

// A started stream whose client port never has a buffer (a host that is buffering):
// the feeder asks twice, then waits briefly. Reports the process's CPU over wall time
// and the asks a second. Target: under 1% of a core.
void BM_StartedStreamWithAnEmptyPort(benchmark::State& state)
{
    for (auto _ : state) {
        Stage stage;
        struct CountingEmptyPort : NoClient {
            bool getProperty(std::uint32_t, QAV::PropertyValue*) override
            {
                asks.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            std::atomic<long> asks{0};
        } empty;
        stage.renderer->audioPort->clientPort.store(&empty);
        stage.renderer->audioPort->query(QAV::QUERY_PREROLL, 0);
        stage.renderer->audioPort->sendEvent(QAV::EVENT_START, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
        const long asksBefore = empty.asks.load();
        const long switchesBefore = processContextSwitches();
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = processCpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double percent = 100.0 * cpu / wall;
        state.counters["cpu_percent_of_a_core"] = percent;
        state.counters["asks_per_second"] = double(empty.asks.load() - asksBefore) / wall;
        state.counters["wakeups_per_second"] = double(processContextSwitches() - switchesBefore) / wall;
        stage.renderer->audioPort->sendEvent(QAV::EVENT_PAUSE, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The peer: a bare thread that does nothing but the same 2 ms timed wait, which
        // is what this machine charges for waking 500 times a second at all.
        {
            std::mutex m;
            std::condition_variable cv;
            bool stop = false;
            std::thread waiter([&] {
                std::unique_lock<std::mutex> lock(m);
                while (!stop)
                    cv.wait_for(lock, std::chrono::microseconds(2000));
            });
            const long bareSwitchesBefore = processContextSwitches();
            const double bareBefore = processCpuSeconds();
            const auto bareStart = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double bareCpu = processCpuSeconds() - bareBefore;
            const long bareSwitches = processContextSwitches() - bareSwitchesBefore;
            const double bareWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - bareStart).count();
            {
                std::lock_guard<std::mutex> guard(m);
                stop = true;
            }
            cv.notify_all();
            waiter.join();
            const double barePercent = 100.0 * bareCpu / bareWall;
            state.counters["bare_2ms_wait_cpu_percent"] = barePercent;
            state.counters["bare_wakeups_per_second"] = double(bareSwitches) / bareWall;
            state.counters["ratio_to_bare_wait"] = barePercent > 0 ? percent / barePercent : 0.0;
        }
        reportTarget(state, "started stream with an empty port under 1% of a core", percent < 1.0);
        stage.renderer->audioPort->clientPort.store(&stage.client);
    }
}
BENCHMARK(BM_StartedStreamWithAnEmptyPort)->Iterations(1)->Unit(benchmark::kSecond);

// The renderer on the real engine (created on the manual device), then a default-device
// change whose rebuild connects to a server that accepts and never answers. Meanwhile a
// host thread sends pause, flush, preroll and start over and over; reports the longest
// single port event. Target: under 10 ms (nothing waits on the connect).
void BM_PortEventsDuringARebuildAgainstASilentServer(benchmark::State& state)
{
    for (auto _ : state) {
        sonvelt::testing::SilentServer server;
        if (!server.ready()) {
            state.SkipWithError("no socket for the silent server");
            return;
        }
        NoClient client;
        RealEngineStream stream(client, 48000);
        QAV::Sonvelt* const renderer = stream.renderer;
        QAV::PortInterface* const port = stream.port;

        setenv("PULSE_SERVER", server.address().c_str(), 1);
        SonveltUseDefaultDevice();
        renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"bench");
        const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.accepted() == 0 && std::chrono::steady_clock::now() < connectDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        double longestMs = 0.0;
        long events = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const std::uint32_t cycle[] = {QAV::EVENT_PAUSE, QAV::EVENT_FLUSH, 0, QAV::EVENT_START};
        while (std::chrono::steady_clock::now() < end && renderer->rebuildRequested.load()) {
            for (std::uint32_t event : cycle) {
                const auto before = std::chrono::steady_clock::now();
                if (event == 0)
                    port->query(QAV::QUERY_PREROLL, 0);
                else
                    port->sendEvent(event, nullptr);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
                longestMs = std::max(longestMs, ms);
                ++events;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const bool stillConnecting = renderer->rebuildRequested.load();
        state.counters["longest_port_event_ms"] = longestMs;
        state.counters["port_events"] = double(events);
        state.counters["rebuild_still_connecting"] = stillConnecting ? 1.0 : 0.0;
        reportTarget(state, "longest port event during a rebuild against a silent server under 10 ms",
                     longestMs < 10.0 && stillConnecting);
        // The rebuild gives up once its connect attempts time out; then the renderer goes.
        while (renderer->rebuildRequested.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        unsetenv("PULSE_SERVER");
    }
}
BENCHMARK(BM_PortEventsDuringARebuildAgainstASilentServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!countingWorks()) {
        std::fprintf(stderr, "the allocation hooks do not see allocations\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
