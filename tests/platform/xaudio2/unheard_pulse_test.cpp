// SonveltEngineUnheardUsec against a private PulseAudio daemon: while a stream plays,
// what the server holds of it unplayed, of the order of the server's own figure for the
// stream; nothing once the stream is parked, for a file device, or for an engine of
// another maker; and for a server that went away, what it held then, however late the
// host asks.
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
    unsigned unheard() { return SonveltEngineUnheardUsec(engine.get()); }
};

// The server's figure for this process's one playing stream: its buffer latency plus
// its sink's latency, in microseconds (pactl list sink-inputs); -1 without one.
long serverLatency(const PulseDaemon& daemon)
{
    std::string listing;
    daemon.pactl("list sink-inputs", &listing);
    std::istringstream lines(listing);
    long buffer = -1;
    for (std::string line; std::getline(lines, line);) {
        long value = 0;
        if (std::sscanf(line.c_str(), " Buffer Latency: %ld usec", &value) == 1)
            buffer = value;
        else if (std::sscanf(line.c_str(), " Sink Latency: %ld usec", &value) == 1 && buffer >= 0)
            return buffer + value;
    }
    return -1;
}

class PulseUnheard : public ::testing::Test {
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

// Playing: of the order of the server's figure, taken a moment apart (the estimate
// falls by up to a pass between two writes and the server's buffer moves by as much).
// A server that reports no latency (PipeWire's pulse server) is checked for a figure of
// the order of the stream's buffer. Parked: nothing.
TEST_F(PulseUnheard, PlayingStreamHoldsWhatTheServerSaysAndAParkedOneNothing)
{
    Playing playing;
    ASSERT_EQ(playing.open(), S_OK);
    EXPECT_EQ(playing.unheard(), 0u) << "nothing written yet";
    ASSERT_TRUE(playing.start());
    ASSERT_TRUE(waitUntil([] { return SonveltOutputLatencyUsec() > 0; }, 2s));
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(200ms);
        const unsigned ours = playing.unheard();
        const long server = serverLatency(daemon_);
        std::printf("unheard: %.1f ms, the server's figure %.1f ms\n", ours / 1000.0, server / 1000.0);
        ASSERT_GE(server, 0) << "one stream plays";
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
    EXPECT_EQ(playing.unheard(), 0u);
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
    const unsigned atLoss = playing.unheard();
    std::this_thread::sleep_for(100ms);
    const unsigned later = playing.unheard();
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
        EXPECT_EQ(playing.unheard(), 0u);
    }
    SonveltUseDefaultDevice();
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace sonvelt::testing
