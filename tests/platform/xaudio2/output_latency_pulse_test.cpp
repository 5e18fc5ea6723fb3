// SonveltOutputLatencyUsec against a private PulseAudio daemon (null sinks "alpha" and
// "beta" at 48 kHz): the figure for a playing stream is what the server itself says
// the stream holds plus its sink's latency; 0 with nothing playing, with the stream
// corked while its engine has nothing to play, once the engine is gone, and for a WAV
// file device; with two engines playing, a figure until both are gone. And each
// engine's unheard figure (SonveltEngineUnheardUsec), at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine_test_support.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

// One engine with a mastering voice on the selected device and one source voice that
// plays ten seconds of silence once started. Used on the test thread.
struct Playing : EngineWithVoice<> {
    HRESULT open() { return EngineWithVoice::open(floatFormat(2, 48000)); }
    bool start()
    {
        callback.feed(std::vector<BYTE>(48000 * 8 * 10, 0));
        voice->Start();
        const int from = passes.starts.load();
        return waitUntil([&] { return passes.starts.load() > from + 30; });
    }
};

// What the server says of this process's playing streams: per sink input, its buffer
// latency plus its sink's latency, in microseconds (pactl list sink-inputs).
std::vector<long> serverLatencies(const PulseDaemon& daemon)
{
    std::string listing;
    daemon.pactl("list sink-inputs", &listing);
    std::vector<long> result;
    std::istringstream lines(listing);
    long buffer = -1;
    for (std::string line; std::getline(lines, line);) {
        long value = 0;
        if (std::sscanf(line.c_str(), " Buffer Latency: %ld usec", &value) == 1)
            buffer = value;
        else if (std::sscanf(line.c_str(), " Sink Latency: %ld usec", &value) == 1 && buffer >= 0) {
            result.push_back(buffer + value);
            buffer = -1;
        }
    }
    return result;
}

// The figure against the server's own, taken a moment later, when the stream's buffer
// may stand a pass or two lower or higher (the figure is taken right after a write, the
// fullest it gets). A server that reports no latency for the stream (PipeWire's pulse
// server: 0 for the buffer and the sink) is checked for a figure of the order of what
// such a server holds (its graph's quanta and the stream's buffer).
void expectLikeTheServer(unsigned ours, long server)
{
    if (server > 0) {
        EXPECT_LE(long(ours), server + 25000) << "the server's, give or take the passes between the two";
        EXPECT_GE(long(ours) + 25000, server);
    } else {
        EXPECT_GE(ours, 20000u);
        EXPECT_LE(ours, 250000u);
    }
}

class PulseOutputLatency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
        ASSERT_TRUE(daemon_.start()) << daemon_.error();
        SonveltUseDefaultDevice();
    }
    void TearDown() override { SonveltUseDefaultDevice(); }

    PulseDaemon daemon_;
};

// The figure against the server's own, a few times over while the stream plays.
TEST_F(PulseOutputLatency, PlayingStreamReportsWhatTheServerSays)
{
    EXPECT_EQ(SonveltOutputLatencyUsec(), 0u) << "nothing plays yet";
    Playing playing;
    ASSERT_EQ(playing.open(), S_OK);
    EXPECT_EQ(SonveltOutputLatencyUsec(), 0u) << "the stream waits for something to play";
    ASSERT_TRUE(playing.start());
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s));
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(300ms);
        const unsigned ours = SonveltOutputLatencyUsec();
        const std::vector<long> server = serverLatencies(daemon_);
        ASSERT_EQ(server.size(), 1u) << "one stream plays";
        std::printf("output latency: %.1f ms, the server's %.1f ms\n", ours / 1000.0, server[0] / 1000.0);
        EXPECT_GE(ours, 10000u) << "at least the pass just written";
        expectLikeTheServer(ours, server[0]);
    }
}

// Corked while its engine has nothing to play, the stream counts as not playing; it
// answers again once it plays; an engine that is gone has no figure.
TEST_F(PulseOutputLatency, OnlyPlayingStreamsCount)
{
    Playing playing;
    ASSERT_EQ(playing.open(), S_OK);
    ASSERT_TRUE(playing.start());
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s));
    playing.voice->Stop();
    EXPECT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() == 0; }, 2s)) << "parked";
    playing.voice->Start();
    EXPECT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s)) << "playing again";
    playing.close();
    EXPECT_EQ(SonveltOutputLatencyUsec(), 0u) << "the engine is gone";
}

// Two engines on two sinks, each in the process's list while it lives: the figure of
// the order of the larger of the server's two, still one while the second plays after
// the first has gone (the list keeps its other entries when one leaves), none after.
TEST_F(PulseOutputLatency, EveryPlayingStreamCountsUntilItsEngineGoes)
{
    Playing first;
    Playing second;
    ASSERT_TRUE(SonveltUseOutputDevice("alpha"));
    ASSERT_EQ(first.open(), S_OK);
    ASSERT_TRUE(SonveltUseOutputDevice("beta"));
    ASSERT_EQ(second.open(), S_OK);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(waitUntil([&] { return serverLatencies(daemon_).size() == 2 && SonveltOutputLatencyUsec() > 0; }, 2s));
    std::this_thread::sleep_for(300ms);
    const unsigned both = SonveltOutputLatencyUsec();
    const std::vector<long> server = serverLatencies(daemon_);
    ASSERT_EQ(server.size(), 2u);
    expectLikeTheServer(both, std::max(server[0], server[1]));
    first.close();
    EXPECT_GT(SonveltOutputLatencyUsec(), 0u) << "the second still plays";
    second.close();
    EXPECT_EQ(SonveltOutputLatencyUsec(), 0u);
}

// A WAV file device writes within the pass: no latency, and no PulseAudio stream.
TEST_F(PulseOutputLatency, FileDeviceHasNone)
{
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/sonvelt-latency-" +
                             std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(SonveltUseWavFileDevice(path.c_str(), 48000, 2));
    {
        Playing playing;
        ASSERT_EQ(playing.open(), S_OK);
        ASSERT_TRUE(playing.start());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(SonveltOutputLatencyUsec(), 0u);
    }
    SonveltUseDefaultDevice();
    ::unlink(path.c_str());
}

// SonveltEngineUnheardUsec: while a stream plays, what the server holds of it unplayed,
// of the order of the server's own figure for the stream; nothing once the stream is
// parked, for a file device, or for an engine of another maker; and for a server that
// went away, what it held then, however late the host asks.
class PulseUnheard : public PulseOutputLatency {
protected:
    static unsigned unheard(Playing& playing) { return SonveltEngineUnheardUsec(playing.engine.get()); }
};

// Playing: of the order of the server's figure, taken a moment apart (the estimate
// falls by up to a pass between two writes and the server's buffer moves by as much).
// A server that reports no latency (PipeWire's pulse server) is checked for a figure of
// the order of the stream's buffer. Parked: nothing.
TEST_F(PulseUnheard, PlayingStreamHoldsWhatTheServerSaysAndAParkedOneNothing)
{
    Playing playing;
    ASSERT_EQ(playing.open(), S_OK);
    EXPECT_EQ(unheard(playing), 0u) << "nothing written yet";
    ASSERT_TRUE(playing.start());
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s));
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(200ms);
        const unsigned ours = unheard(playing);
        const std::vector<long> servers = serverLatencies(daemon_);
        ASSERT_EQ(servers.size(), 1u) << "one stream plays";
        const long server = servers[0];
        std::printf("unheard: %.1f ms, the server's figure %.1f ms\n", ours / 1000.0, server / 1000.0);
        EXPECT_GE(ours, 5000u) << "at least what the last pass wrote, give or take the time since";
        if (server > 0) {
            EXPECT_LE(long(ours), server + 25000);
            EXPECT_GE(long(ours) + 25000, server);
        } else {
            EXPECT_LE(ours, 100000u);
        }
    }
    playing.voice->Stop();
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() == 0; }, 2s)) << "parked";
    EXPECT_EQ(unheard(playing), 0u);
}

// The server is killed while the stream plays: the figure stands at what the server
// held when the engine found it gone, whenever it is asked; a playing stream's figure
// would have run down to 0 within its 30 ms.
TEST_F(PulseUnheard, ALostServerLeavesWhatItHeldThen)
{
    Playing playing;
    ASSERT_EQ(playing.open(), S_OK);
    ASSERT_TRUE(playing.start());
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s));
    std::this_thread::sleep_for(300ms);
    daemon_.kill();
    ASSERT_TRUE(waitUntil([&] { return playing.passes.errors.load() > 0; }, 3s)) << "the engine found the loss";
    const unsigned atLoss = unheard(playing);
    std::this_thread::sleep_for(100ms);
    const unsigned later = unheard(playing);
    std::printf("unheard when the server went: %.1f ms\n", atLoss / 1000.0);
    EXPECT_GT(atLoss, 0u);
    EXPECT_LE(atLoss, 100000u);
    EXPECT_EQ(later, atLoss);
}

// A WAV file device writes within the pass, and an engine of another maker (here none)
// is not ours to ask.
TEST_F(PulseUnheard, FileDeviceAndOtherEnginesHoldNothing)
{
    EXPECT_EQ(SonveltEngineUnheardUsec(nullptr), 0u);
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/sonvelt-unheard-" +
                             std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(SonveltUseWavFileDevice(path.c_str(), 48000, 2));
    {
        Playing playing;
        ASSERT_EQ(playing.open(), S_OK);
        ASSERT_TRUE(playing.start());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(unheard(playing), 0u);
    }
    SonveltUseDefaultDevice();
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace sonvelt::testing
