// The engine against a private PulseAudio daemon (null sinks "alpha" and "beta" at
// 48 kHz): what a voice plays reaches the default sink's monitor (sample for sample
// without resampling), a missing server or sink fails the mastering voice cleanly,
// and a server that dies or a sink that goes away is reported once as a lost device.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "engine_test_support.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

// One playing engine: engine, mastering voice on the default sink, one source voice
// fed by a RecordingVoice. Used on the test thread.
struct Player : EngineWithVoice<PolicyVoice> {  // PolicyVoice: also notes its passes' scheduling
    // Starts the voice with nothing to play and lets the new stream settle: the server
    // adjusts a new stream's latency and rewinds the sink when it joins, which would cut
    // into a recording of the monitor.
    bool settle()
    {
        voice->Start();
        return waitUntil([&] { return passes.starts.load() > 30; });
    }

    // Plays ten seconds of silence, long enough for anything that happens meanwhile,
    // and waits until the voice has had `passesFirst` passes.
    bool playSilence(int passesFirst)
    {
        callback.feed(std::vector<BYTE>(48000 * 8 * 10, 0));
        voice->Start();
        return waitUntil([&] { return callback.passes() > passesFirst; });
    }

    // Feeds `signal`, plays it out and waits a little longer for the device to drain.
    bool play(std::vector<BYTE> signal)
    {
        if (!settle())
            return false;
        callback.feed(std::move(signal));
        if (!waitUntil([&] { return callback.fedAll(); }))
            return false;
        const int fedAt = callback.passes();
        return waitUntil([&] { return callback.passes() > fedAt + 10; });  // 100 ms past the end
    }
};

class PulseEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
        ASSERT_TRUE(daemon_.start()) << daemon_.error();
        SonveltUseDefaultDevice();
    }

    PulseDaemon daemon_;
};

// The index of the first sample above `threshold`, or size() when there is none.
std::size_t onset(const std::vector<float>& samples, float threshold)
{
    std::size_t i = 0;
    while (i < samples.size() && std::fabs(samples[i]) <= threshold)
        ++i;
    return i;
}

TEST_F(PulseEngine, PlaysFloatStereoSampleForSample)
{
    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    const auto signal = noiseSignal(48000 / 2, 2);
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    ASSERT_TRUE(player.play(toBytes(signal)));
    const auto recorded = recorder.stop();

    const std::size_t first = onset(recorded, 0.0f);
    ASSERT_LE(first + signal.size(), recorded.size()) << "the whole signal reached the sink";
    ASSERT_EQ(first % 2, 0u);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < signal.size(); ++i)
        mismatches += std::fabs(recorded[first + i] - signal[i]) > 1e-6f;
    EXPECT_EQ(mismatches, 0u) << "of " << signal.size() << " samples";
    EXPECT_EQ(player.callback.refusedSubmissions(), 0);
}

TEST_F(PulseEngine, Plays44100HzResampledWithinTolerance)
{
    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    constexpr double kFrequency = 997.0;
    Player player;
    ASSERT_EQ(player.open(floatFormat(1, 44100)), S_OK);
    ASSERT_TRUE(player.play(toBytes(sineSignal(44100 / 2, 1, 44100, kFrequency, 0.5f))));
    const auto recorded = recorder.stop();

    // Align on the onset (to a few frames), then take the lag that fits best.
    const std::size_t first = onset(recorded, 1e-3f) / 2;
    const std::size_t frames = 48000 / 2;
    ASSERT_LE((first + 8 + frames) * 2, recorded.size());
    double best = 1e9;
    for (std::size_t lag = first > 8 ? first - 8 : 0; lag <= first + 8; ++lag) {
        double worst = 0;
        for (std::size_t n = 480; n < frames - 480; ++n) {
            const double expected = 0.5 * std::sin(2.0 * M_PI * kFrequency * double(n) / 48000.0);
            worst = std::max({worst, std::fabs(recorded[2 * (lag + n)] - expected),
                              std::fabs(recorded[2 * (lag + n) + 1] - expected)});
        }
        best = std::min(best, worst);
    }
    EXPECT_LT(best, 2e-3);
}

TEST_F(PulseEngine, OpensTheCurrentDefaultSink)
{
    char name[64];
    SonveltDescribeOutputDevice(name, sizeof name);
    EXPECT_EQ(std::string(name), "alpha");
    ASSERT_TRUE(daemon_.setDefaultSink("beta"));
    SonveltDescribeOutputDevice(name, sizeof name);
    EXPECT_EQ(std::string(name), "beta");

    MonitorRecorder beta(daemon_, "beta");
    ASSERT_TRUE(beta.start());
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    ASSERT_TRUE(player.play(toBytes(std::vector<float>(48000 / 5 * 2, 0.25f))));
    const auto recorded = beta.stop();
    const std::size_t first = onset(recorded, 0.0f);
    ASSERT_LT(first + 2000, recorded.size()) << "beta got the sound";
    EXPECT_EQ(recorded[first + 1000], 0.25f);
}

TEST_F(PulseEngine, EachEngineHasItsOwnStream)
{
    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    Player a, b;
    ASSERT_EQ(a.open(floatFormat(2, 48000)), S_OK);
    ASSERT_EQ(b.open(floatFormat(1, 48000)), S_OK);
    ASSERT_TRUE(a.settle() && b.settle());
    a.callback.feed(toBytes(std::vector<float>(48000 / 2 * 2, 0.25f)));
    b.callback.feed(toBytes(std::vector<float>(48000 / 2, 0.125f)));
    std::string inputs;
    ASSERT_EQ(daemon_.pactl("list short sink-inputs", &inputs), 0);
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), '\n'), 2) << inputs;
    ASSERT_TRUE(waitUntil([&] { return a.callback.fedAll() && b.callback.fedAll(); }));
    const auto recorded = recorder.stop();
    const std::size_t both = std::count(recorded.begin(), recorded.end(), 0.375f);
    EXPECT_GT(both, 48000u / 4) << "the two streams mixed in the server for a while";
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [](float s) { return s > 0.375f + 1e-6f; }), 0);
}

TEST(PulseServerLife, MasteringVoiceFailsWithoutServerAndWorksOnceItRuns)
{
    ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
    PulseDaemon daemon;
    setenv("PULSE_SERVER", daemon.serverAddress().c_str(), 1);  // where it will be
    SonveltUseDefaultDevice();
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = reinterpret_cast<IXAudio2MasteringVoice*>(0x1);
    EXPECT_EQ(engine->CreateMasteringVoice(&mastering), XAUDIO2_E_NO_DEVICE);
    EXPECT_EQ(mastering, nullptr);
    char name[32];
    SonveltDescribeOutputDevice(name, sizeof name);
    EXPECT_EQ(std::string(name), "none");

    ASSERT_TRUE(daemon.start()) << daemon.error();
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK) << "the same engine tries again";
    mastering->DestroyVoice();
}

// A listening socket that takes connections and never says a word, as a server that hangs.
class SilentServer {
public:
    SilentServer()
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr ? dir : "/tmp") + "/sonvelt-silent-" + std::to_string(getpid());
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
        if (listening_)
            acceptor_ = std::thread([this] {
                for (;;) {
                    const int client = ::accept(fd_, nullptr, nullptr);
                    if (client < 0)
                        return;
                    std::lock_guard<std::mutex> lock(mutex_);
                    clients_.push_back(client);  // held open, never read
                }
            });
    }
    ~SilentServer()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        if (fd_ >= 0)
            ::close(fd_);
        for (int client : clients_)
            ::close(client);
        ::unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    std::string address() const { return "unix:" + path_; }
    std::size_t clients()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
};

// An engine whose libpulse talks to `server` only, on the default device.
EnginePtr engineOn(const SilentServer& server)
{
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    SonveltUseDefaultDevice();
    return createEngine();
}

TEST(PulseServerLife, ServerThatNeverAnswersIsAFailedAttemptNotAHang)
{
    SilentServer server;
    ASSERT_TRUE(server.listening());
    EnginePtr engine = engineOn(server);
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    // Each wait on the server is bounded by two seconds; the renderer makes four
    // attempts in a row, so the bound matters.
    constexpr auto kBound = std::chrono::milliseconds(3500);
    auto attempt = std::async(std::launch::async, [&] { return engine->CreateMasteringVoice(&mastering); });
    ASSERT_EQ(attempt.wait_for(kBound), std::future_status::ready) << "the attempt waits too long";
    EXPECT_EQ(attempt.get(), XAUDIO2_E_NO_DEVICE);
    EXPECT_EQ(mastering, nullptr);
    EXPECT_GE(server.clients(), 1u) << "the attempt reached the silent server";
    auto described = std::async(std::launch::async, [] {
        char name[32];
        SonveltDescribeOutputDevice(name, sizeof name);
        return std::string(name);
    });
    ASSERT_EQ(described.wait_for(kBound), std::future_status::ready) << "the name look-up waits too long";
    EXPECT_EQ(described.get(), "none");
}

// A host tearing down while it brings an engine up gives up the engine's device
// opens: the one waiting on a silent server ends at once, and later ones fail without
// trying. An engine of another maker is refused.
TEST(PulseServerLife, CancelledDeviceOpensGiveUpAtOnceAndStayCancelled)
{
    SilentServer server;
    ASSERT_TRUE(server.listening());
    EnginePtr engine = engineOn(server);
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    auto attempt = std::async(std::launch::async, [&] { return engine->CreateMasteringVoice(&mastering); });
    // Wait until the attempt has reached the server and waits on it.
    const auto reached = std::chrono::steady_clock::now();
    while (server.clients() == 0 && std::chrono::steady_clock::now() - reached < std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(server.clients(), 1u);
    ASSERT_EQ(attempt.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the attempt should still be waiting on the silent server";
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(SonveltCancelDeviceOpens(engine.get()));
    // Well inside the two-second bound of a wait on the server.
    ASSERT_EQ(attempt.wait_for(std::chrono::milliseconds(800)), std::future_status::ready)
        << "the cancelled attempt went on waiting";
    EXPECT_EQ(attempt.get(), XAUDIO2_E_NO_DEVICE);
    EXPECT_EQ(mastering, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(800));

    const std::size_t clientsBefore = server.clients();
    EXPECT_EQ(engine->CreateMasteringVoice(&mastering), XAUDIO2_E_NO_DEVICE);
    EXPECT_EQ(mastering, nullptr);
    EXPECT_EQ(server.clients(), clientsBefore) << "a cancelled engine tried the server again";
    EXPECT_FALSE(SonveltCancelDeviceOpens(nullptr));
}

TEST(PulseServerLife, ServerWithoutSinksHasNoDevice)
{
    ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
    PulseDaemon daemon(std::vector<std::string>{});
    ASSERT_TRUE(daemon.start()) << daemon.error();
    SonveltUseDefaultDevice();
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    EXPECT_EQ(engine->CreateMasteringVoice(&mastering), XAUDIO2_E_NO_DEVICE);
    EXPECT_EQ(mastering, nullptr);
}

// Both ways of losing the device: the server dies, or the sink is removed.
class PulseDeviceLoss : public PulseEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(PulseDeviceLoss, ReportsOneCriticalErrorThenStopsProcessing)
{
    const bool killServer = GetParam();
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    CountingEngineCallback& engineCallback = player.passes;
    ASSERT_TRUE(player.playSilence(5));

    if (killServer)
        daemon_.kill();
    else
        ASSERT_EQ(daemon_.pactl("unload-module module-null-sink"), 0);
    ASSERT_TRUE(waitUntil([&] { return engineCallback.errors.load() > 0; }));
    EXPECT_EQ(engineCallback.lastError.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_NE(engineCallback.errorThread.load(), std::this_thread::get_id()) << "reported on an engine thread";
    const int passesAtError = player.callback.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(engineCallback.errors.load(), 1);
    EXPECT_EQ(player.callback.passes(), passesAtError) << "no passes after the device is lost";

    // Tear-down still works and ends every buffer once.
    player.voice->DestroyVoice();
    player.callback.markDestroyed();
    player.voice = nullptr;
    for (const auto& [context, count] : player.callback.endCounts())
        EXPECT_EQ(count, 1);
    EXPECT_EQ(player.callback.endCounts().size(), player.callback.submitted().size());
}

// A server that stops answering (SIGSTOP) while a voice plays: the device takes no
// audio, and after about a second that is a lost device, reported once.
TEST_F(PulseEngine, StalledServerIsALostDeviceReportedOnce)
{
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    CountingEngineCallback& engineCallback = player.passes;
    ASSERT_TRUE(player.playSilence(10));

    daemon_.suspend();
    const auto stoppedAt = std::chrono::steady_clock::now();
    const bool reported = waitUntil([&] { return engineCallback.errors.load() > 0; }, std::chrono::seconds(10));
    const auto waited = std::chrono::steady_clock::now() - stoppedAt;
    const int passesAtError = player.callback.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int passesLater = player.callback.passes();
    daemon_.resume();
    ASSERT_TRUE(reported) << "a stalled server must end in a lost device";
    EXPECT_EQ(engineCallback.lastError.load(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_GT(waited, std::chrono::milliseconds(500)) << "the server's own buffer plays out first";
    EXPECT_EQ(passesLater, passesAtError) << "no passes after the device is lost";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engineCallback.errors.load(), 1);

    player.voice->DestroyVoice();
    player.callback.markDestroyed();
    player.voice = nullptr;
    for (const auto& [context, count] : player.callback.endCounts())
        EXPECT_EQ(count, 1);
}

// The thread that serves the stream runs with ordinary scheduling until it falls behind
// the server; then it asks for real-time scheduling and, where that is refused, plays
// on as it was. A server stopped for 300 ms (well short of a lost device) empties the
// stream's buffer, which is what falling behind looks like from the stream.
TEST_F(PulseEngine, ServingThreadTurnsRealTimeOnceItFallsBehind)
{
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    ASSERT_TRUE(player.playSilence(10));
    daemon_.suspend();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon_.resume();
    const int resumedAt = player.callback.passes();
    ASSERT_TRUE(waitUntil([&] { return player.callback.passes() > resumedAt + 20; })) << "it plays on";
    if (roundRobinPermitted())
        EXPECT_EQ(player.callback.latestPolicy(), SCHED_RR);
    else
        EXPECT_EQ(player.callback.latestPolicy(), SCHED_OTHER) << "refused, it keeps the ordinary policy";
    EXPECT_NE(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_RR) << "only the engine's thread is raised";
    EXPECT_EQ(player.passes.errors.load(), 0) << "a short stall is no lost device";
}

// Reads the sink inputs of the daemon: how many there are and how many are corked.
std::pair<int, int> sinkInputs(const PulseDaemon& daemon)
{
    std::string out;
    if (daemon.pactl("list sink-inputs", &out) != 0)
        return {-1, -1};
    int inputs = 0, corked = 0;
    for (std::size_t at = out.find("Sink Input #"); at != std::string::npos; at = out.find("Sink Input #", at + 1))
        ++inputs;
    for (std::size_t at = out.find("Corked: yes"); at != std::string::npos; at = out.find("Corked: yes", at + 1))
        ++corked;
    return {inputs, corked};
}

// Nothing plays: no stream until a voice first starts, and a corked stream with no
// passes once no voice is started and what was written has played out; a start
// uncorks it and the sound comes through. Buffers flushed meanwhile still end.
TEST_F(PulseEngine, SilentEngineWhileNothingPlays)
{
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sinkInputs(daemon_), std::make_pair(0, 0)) << "no stream before anything plays";
    EXPECT_EQ(player.passes.starts.load(), 0) << "no passes either";

    ASSERT_TRUE(player.settle());
    EXPECT_EQ(sinkInputs(daemon_), std::make_pair(1, 0));
    ASSERT_EQ(player.voice->Stop(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return sinkInputs(daemon_) == std::make_pair(1, 1); }, std::chrono::seconds(5)))
        << "the stream is corked once nothing plays";
    const int passes = player.passes.starts.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(player.passes.starts.load(), passes) << "the engine is parked";

    // Buffers queued and flushed while parked end at once, on the flushing thread.
    std::vector<BYTE> data(4800 * 8, 0);
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = UINT32(data.size());
    buffer.pAudioData = data.data();
    buffer.pContext = data.data();
    ASSERT_EQ(player.voice->SubmitSourceBuffer(&buffer), S_OK);
    ASSERT_EQ(player.voice->FlushSourceBuffers(), S_OK);
    EXPECT_EQ(player.callback.endCounts()[data.data()], 1);

    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    player.callback.feed(toBytes(std::vector<float>(48000 / 5 * 2, 0.25f)));
    ASSERT_EQ(player.voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return player.callback.fedAll(); }));
    EXPECT_EQ(sinkInputs(daemon_), std::make_pair(1, 0)) << "uncorked while it plays";
    const int fedAt = player.callback.passes();
    ASSERT_TRUE(waitUntil([&] { return player.callback.passes() > fedAt + 10; }));
    const auto recorded = recorder.stop();
    EXPECT_GT(std::count(recorded.begin(), recorded.end(), 0.25f), 2 * 48000 / 5 - 2 * 480)
        << "the sound after the start came through";
}

// A start without settling: the stream joins (first start) or is uncorked (a start
// after the engine parked) with the programme's first sample in its first pass, and the
// server's rewind of the sink for it costs the monitor's recording nothing.
TEST_F(PulseEngine, StartsLoseNothingOfTheProgrammeAtTheMonitor)
{
    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the recorder runs
    Player player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    const auto first = noiseSignal(48000 / 5, 2);
    const auto second = noiseSignal(48000 / 5, 2);
    for (const auto* signal : {&first, &second}) {
        player.callback.feed(toBytes(*signal));
        ASSERT_EQ(player.voice->Start(), S_OK);
        ASSERT_TRUE(waitUntil([&] { return player.callback.fedAll(); }));
        const int fedAt = player.callback.passes();
        ASSERT_TRUE(waitUntil([&] { return player.callback.passes() > fedAt + 5; }));
        ASSERT_EQ(player.voice->Stop(), S_OK);
        ASSERT_TRUE(waitUntil([&] { return sinkInputs(daemon_) == std::make_pair(1, 1); }, std::chrono::seconds(5)))
            << "parked before the next start";
    }
    const auto recorded = recorder.stop();

    std::size_t from = 0;
    for (const auto* signal : {&first, &second}) {
        const std::size_t at = from + onset(std::vector<float>(recorded.begin() + from, recorded.end()), 0.0f);
        ASSERT_LE(at + signal->size(), recorded.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < signal->size(); ++i)
            mismatches += std::fabs(recorded[at + i] - (*signal)[i]) > 1e-6f;
        EXPECT_EQ(mismatches, 0u) << (signal == &first ? "first start" : "start after a park");
        from = at + signal->size();
    }
}

INSTANTIATE_TEST_SUITE_P(Pulse, PulseDeviceLoss, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "ServerKilled" : "SinkRemoved";
                         });

}  // namespace
}  // namespace sonvelt::testing
