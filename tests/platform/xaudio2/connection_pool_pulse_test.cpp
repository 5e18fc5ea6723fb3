// The engine's idle server connections against private PulseAudio daemons: a device
// that opens right after another closed takes the closed one's connection (one client
// on the server, not two) and plays through it; a name look-up leaves it alone; a connection
// that went stale while it waited (a server that went away or restarted, another
// PULSE_SERVER, a stream the server had not yet let go) is never handed out, and a
// dead server still fails the mastering voice at once; an idle connection is closed
// once its time is up by whoever comes by, the device watcher's tick among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "engine_test_support.h"
#include "platform/mmdevice/mmdeviceapi.h"
#include "platform/pulse/connection_pool.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

namespace pulse = sonvelt::xaudio2::pulse;

// The indices of the clients the engine's devices made on `daemon` (named "Sonvelt";
// the device watcher's and pactl's have other names).
std::set<int> engineClients(const PulseDaemon& daemon)
{
    std::string listing;
    EXPECT_EQ(daemon.pactl("list clients", &listing), 0);
    std::set<int> found;
    std::istringstream lines(listing);
    std::string line;
    int client = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("Client #", 0) == 0)
            client = std::atoi(line.c_str() + 8);
        else if (line.find("application.name = \"Sonvelt\"") != std::string::npos && client >= 0)
            found.insert(client);
    }
    return found;
}

// An engine with a mastering voice on the default device, released at the end of scope.
struct Probe {
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;

    HRESULT open()
    {
        engine = createEngine();
        if (!engine)
            return E_FAIL;
        return engine->CreateMasteringVoice(&mastering);
    }
    void close()
    {
        if (mastering != nullptr)
            mastering->DestroyVoice();
        mastering = nullptr;
        engine.reset();
    }
    ~Probe() { close(); }
};

// A mastering voice on an engine of its own, opened and closed: what a host's format
// probe does before it creates the engine it plays on.
void probeOnce()
{
    Probe probe;
    ASSERT_EQ(probe.open(), S_OK);
}

// Plays `frames` stereo frames at the constant `level` on `player` (open, stereo float
// at 48 kHz) and answers how many samples `recorder` (started before) heard at that
// level; 0 when the voice did not play it out.
std::size_t heardAtLevel(EngineWithVoice<RecordingVoice>& player, MonitorRecorder& recorder, float level,
                         std::size_t frames)
{
    const std::vector<float> signal(frames * 2, level);
    std::vector<BYTE> bytes(signal.size() * sizeof(float));
    std::memcpy(bytes.data(), signal.data(), bytes.size());
    player.callback.feed(std::move(bytes));
    if (player.voice->Start() != S_OK || !waitUntil([&] { return player.callback.fedAll(); }))
        return 0;
    const int fedAt = player.callback.passes();
    if (!waitUntil([&] { return player.callback.passes() > fedAt + 20; }))  // 200 ms past the end
        return 0;
    std::size_t heard = 0;
    for (float sample : recorder.stop())
        heard += std::fabs(sample - level) < 1e-3f ? 1 : 0;
    return heard;
}

std::string describedDevice()
{
    char name[64] = {0};
    SonveltDescribeOutputDevice(name, sizeof name);
    return name;
}

class PulseConnectionPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
        ASSERT_TRUE(daemon_.start()) << daemon_.error();
        SonveltUseDefaultDevice();
        ASSERT_EQ(pulse::parkedLinks(), 0u);
    }

    PulseDaemon daemon_;
};

TEST_F(PulseConnectionPool, AnEngineAfterAProbeTakesTheProbesConnectionAndPlaysThroughIt)
{
    std::set<int> probeClients;
    {
        Probe probe;
        ASSERT_EQ(probe.open(), S_OK);
        probeClients = engineClients(daemon_);
        ASSERT_EQ(probeClients.size(), 1u);
    }
    EXPECT_EQ(pulse::parkedLinks(), 1u);
    EXPECT_EQ(engineClients(daemon_), probeClients) << "the closed probe's connection is kept";

    MonitorRecorder recorder(daemon_, "alpha");
    ASSERT_TRUE(recorder.start());
    EngineWithVoice<RecordingVoice> player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    EXPECT_EQ(pulse::parkedLinks(), 0u);
    EXPECT_EQ(engineClients(daemon_), probeClients) << "the engine made a connection of its own";

    // Half a second at 0.5 reaches the sink through the taken connection.
    EXPECT_GT(heardAtLevel(player, recorder, 0.5f, 48000 / 2), 48000u / 2) << "the signal did not reach the sink";

    // The player's connection, its stream taken down, goes back too. The device's name
    // is asked on a connection of its own (a host asks while its engine opens), which
    // neither takes the parked one nor stays.
    player.close();
    EXPECT_EQ(pulse::parkedLinks(), 1u);
    EXPECT_EQ(describedDevice(), "alpha");
    EXPECT_EQ(pulse::parkedLinks(), 1u);
    // The server lets the look-up's client go when it gets to its closed socket.
    EXPECT_TRUE(waitUntil([&] { return engineClients(daemon_) == probeClients; }, std::chrono::seconds(5)));
}

TEST_F(PulseConnectionPool, TheEngineStillOpensTheDefaultSinkOfTheMomentOnATakenConnection)
{
    probeOnce();
    ASSERT_TRUE(daemon_.setDefaultSink("beta"));
    ASSERT_EQ(pulse::parkedLinks(), 1u);
    EXPECT_EQ(describedDevice(), "beta");

    MonitorRecorder recorder(daemon_, "beta");
    ASSERT_TRUE(recorder.start());
    EngineWithVoice<RecordingVoice> player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    EXPECT_GT(heardAtLevel(player, recorder, 0.25f, 48000 / 4), 48000u / 4)
        << "the engine did not play on the new default sink";
}

// While a device plays, its name comes from the device, with no connection of its own:
// the server sees no other client while the host asks. The name is the sink it plays
// on, also once the default has moved on and the device not yet with it; with no device
// open, the look-up asks the server for the default of the moment.
TEST_F(PulseConnectionPool, TheNameOfAnOpenDeviceIsKnownWithoutAConnection)
{
    EngineWithVoice<RecordingVoice> player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    const std::set<int> clients = engineClients(daemon_);
    ASSERT_EQ(clients.size(), 1u);
    std::string listed;
    ASSERT_EQ(daemon_.pactl("list short clients", &listed), 0);
    const std::size_t before = std::count(listed.begin(), listed.end(), '\n');

    // Asked from a thread that keeps asking, as a host does while it plays: had a
    // look-up connected, the listing in between would show one more client.
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<bool> wrong{false};
    std::thread asker([&] {
        while (!stop.load()) {
            if (describedDevice() != "alpha")
                wrong = true;
            ++asked;
        }
    });
    std::size_t most = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(daemon_.pactl("list short clients", &listed), 0);
        most = std::max<std::size_t>(most, std::count(listed.begin(), listed.end(), '\n'));
    }
    stop = true;
    asker.join();
    EXPECT_GT(asked.load(), 5);
    EXPECT_FALSE(wrong.load()) << "the open device is on alpha";
    EXPECT_EQ(most, before) << "a name look-up connected while the device was open";

    ASSERT_TRUE(daemon_.setDefaultSink("beta"));
    EXPECT_EQ(describedDevice(), "alpha") << "the device still plays on alpha";
    player.close();
    EXPECT_EQ(describedDevice(), "beta") << "with no device open, the server's default";
}

// What happens to the server between the probe and the engine, and what the engine
// must make of it.
enum class Meanwhile { Restarted, OtherServer, Killed };
struct StaleCase {
    const char* name;
    Meanwhile meanwhile;
};

void PrintTo(const StaleCase& stale, std::ostream* out) { *out << stale.name; }

class PulseConnectionPoolStale : public PulseConnectionPool, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(PulseConnectionPoolStale, AStaleConnectionIsNeverHandedOut)
{
    probeOnce();
    ASSERT_EQ(pulse::parkedLinks(), 1u);
    const std::set<int> probeClients = engineClients(daemon_);
    ASSERT_EQ(probeClients.size(), 1u);

    PulseDaemon other(std::vector<std::string>{"gamma"});
    switch (GetParam().meanwhile) {
    case Meanwhile::Restarted: ASSERT_TRUE(daemon_.restart()) << daemon_.error(); break;
    case Meanwhile::OtherServer: ASSERT_TRUE(other.start()) << other.error(); break;  // PULSE_SERVER now names it
    case Meanwhile::Killed: daemon_.kill(); break;
    }

    Probe engine;
    if (GetParam().meanwhile == Meanwhile::Killed) {
        // No server: the mastering voice fails as at once as without a kept
        // connection, well inside the two seconds a wait on a live server may take.
        auto attempt = std::async(std::launch::async, [&] { return engine.open(); });
        ASSERT_EQ(attempt.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
        EXPECT_EQ(attempt.get(), XAUDIO2_E_NO_DEVICE);
        EXPECT_EQ(engine.mastering, nullptr);
        EXPECT_EQ(pulse::parkedLinks(), 0u) << "the dead connection is still kept";
        EXPECT_EQ(describedDevice(), "none");
        return;
    }
    ASSERT_EQ(engine.open(), S_OK);
    const PulseDaemon& reached = GetParam().meanwhile == Meanwhile::OtherServer ? other : daemon_;
    EXPECT_EQ(engineClients(reached).size(), 1u) << "the engine is not on the server PULSE_SERVER names";
    if (GetParam().meanwhile == Meanwhile::OtherServer) {
        // The first server's connection is not this server's: still kept, not used.
        EXPECT_EQ(engineClients(daemon_), probeClients);
        EXPECT_EQ(pulse::parkedLinks(), 1u);
        EXPECT_EQ(describedDevice(), "gamma");
    } else {
        EXPECT_EQ(pulse::parkedLinks(), 0u) << "the restarted server's dead connection is still kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Pulse, PulseConnectionPoolStale,
                         ::testing::Values(StaleCase{"Restarted", Meanwhile::Restarted},
                                           StaleCase{"OtherServer", Meanwhile::OtherServer},
                                           StaleCase{"Killed", Meanwhile::Killed}),
                         [](const ::testing::TestParamInfo<StaleCase>& param) { return param.param.name; });

// A device closed while the server does not answer leaves its stream with the server:
// that connection is closed, not kept.
TEST_F(PulseConnectionPool, AConnectionWhoseStreamTheServerHasNotLetGoIsClosed)
{
    EngineWithVoice<RecordingVoice> player;
    ASSERT_EQ(player.open(floatFormat(2, 48000)), S_OK);
    player.callback.feed(std::vector<BYTE>(48000 * 8, 0));
    ASSERT_EQ(player.voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return player.callback.passes() > 10; })) << "the stream never played";
    daemon_.suspend();
    player.close();
    daemon_.resume();
    EXPECT_EQ(pulse::parkedLinks(), 0u);
    EXPECT_TRUE(waitUntil([&] { return engineClients(daemon_).empty(); }, std::chrono::seconds(5)));
}

TEST_F(PulseConnectionPool, AnIdleConnectionIsClosedAfterItsTimeByWhoeverComesBy)
{
    probeOnce();
    ASSERT_EQ(pulse::parkedLinks(), 1u);
    pulse::sweepLinks();
    EXPECT_EQ(pulse::parkedLinks(), 1u) << "closed before its time";
    std::this_thread::sleep_for(pulse::kLinkIdle + std::chrono::milliseconds(100));
    EXPECT_EQ(pulse::parkedLinks(), 1u) << "closed with nobody coming by";
    pulse::sweepLinks();
    EXPECT_EQ(pulse::parkedLinks(), 0u);
    EXPECT_TRUE(waitUntil([&] { return engineClients(daemon_).empty(); }, std::chrono::seconds(5)));

    // Expired, it is not taken either: the next device makes a connection of its own.
    probeOnce();
    const std::set<int> before = engineClients(daemon_);
    ASSERT_EQ(before.size(), 1u);
    std::this_thread::sleep_for(pulse::kLinkIdle + std::chrono::milliseconds(100));
    Probe engine;
    ASSERT_EQ(engine.open(), S_OK);
    const std::set<int> after = engineClients(daemon_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
}

TEST_F(PulseConnectionPool, TheDeviceWatcherClosesAnExpiredConnectionOnItsTick)
{
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object), S_OK);
    auto* enumerator = static_cast<IMMDeviceEnumerator*>(object);
    probeOnce();
    EXPECT_EQ(pulse::parkedLinks(), 1u);
    EXPECT_TRUE(waitUntil([] { return pulse::parkedLinks() == 0; }, std::chrono::seconds(10)))
        << "the watcher's tick did not close the expired connection";
    EXPECT_TRUE(waitUntil([&] { return engineClients(daemon_).empty(); }, std::chrono::seconds(5)));
    enumerator->Release();
}

}  // namespace
}  // namespace sonvelt::testing
