// Where the engine's stream plays and what it is called, against a private daemon
// (null sinks "alpha", the default, and "beta"): the host's chosen sink, PULSE_SINK and
// the server's default; a user's move while it plays, followed without loss; a
// removed sink's stream rescued by the server; the application, icon, role and title
// as the server sees them; the listing of the server's sinks. Read back with pactl.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "engine_test_support.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

// Frame n of the counting signal carries n * 2^-24 on both channels: exact in float,
// so the frame numbers read back from a monitor say what was skipped or repeated.
constexpr double kStep = 1.0 / double(1 << 24);
std::vector<float> countingSignal(std::size_t frames)
{
    std::vector<float> samples(frames * 2);
    for (std::size_t n = 0; n < frames; ++n)
        samples[2 * n] = samples[2 * n + 1] = float(double(n + 1) * kStep);
    return samples;
}
// The frame numbers in a stereo recording of the counting signal (silence left out).
std::vector<long> frameNumbers(const std::vector<float>& recorded)
{
    std::vector<long> numbers;
    for (std::size_t i = 0; i + 1 < recorded.size(); i += 2)
        if (recorded[i] != 0.0f)
            numbers.push_back(std::lround(double(recorded[i]) / kStep) - 1);
    return numbers;
}

// An engine with a mastering voice and one stereo float voice at 48 kHz, fed by a
// RecordingVoice, started with nothing to play: the engine opens its stream when a
// voice first plays, so open() waits until the stream is there. Used on the test thread.
struct Stream : EngineWithVoice<> {
    HRESULT open()
    {
        const HRESULT result = EngineWithVoice::open(floatFormat(2, 48000));
        if (FAILED(result))
            return result;
        voice->Start();
        return waitUntil([&] { return passes.starts.load() > 3; }) ? S_OK : E_FAIL;
    }
    // Starts playing `signal` once the new stream has settled (its first passes adjust
    // the server's latency).
    bool play(std::vector<float> signal)
    {
        if (!waitUntil([&] { return passes.starts.load() > 30; }))
            return false;
        callback.feed(toBytes(signal));
        return true;
    }
};

// What pactl says of the one playback stream on the server.
struct SinkInput {
    std::string index;
    std::string sink;  // the sink's name
    std::map<std::string, std::string> properties;
};

std::map<std::string, std::string> sinkNamesByIndex(const PulseDaemon& daemon)
{
    std::string out;
    daemon.pactl("list short sinks", &out);
    std::map<std::string, std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name)
            names[index] = name;
    }
    return names;
}

// The first sink input pactl lists, or none (empty index).
SinkInput sinkInput(const PulseDaemon& daemon)
{
    std::string out;
    daemon.pactl("list sink-inputs", &out);
    SinkInput input;
    std::string sinkIndex;
    std::istringstream lines(out);
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) {
            if (!first)
                break;
            first = false;
            input.index = line.substr(12);
            continue;
        }
        const auto text = line.find_first_not_of(" \t");
        if (text == std::string::npos)
            continue;
        line = line.substr(text);
        if (line.rfind("Sink: ", 0) == 0)
            sinkIndex = line.substr(6);
        const auto equals = line.find(" = \"");
        if (equals != std::string::npos && line.back() == '"')
            input.properties[line.substr(0, equals)] = line.substr(equals + 4, line.size() - equals - 5);
    }
    input.sink = sinkNamesByIndex(daemon)[sinkIndex];
    return input;
}

std::string describedDevice()
{
    char name[256];
    SonveltDescribeOutputDevice(name, sizeof name);
    return name;
}

class PulseRoutingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulseAudioAvailable()) << "these tests need the pulseaudio daemon installed";
        ASSERT_TRUE(daemon_.start()) << daemon_.error();
        SonveltUseDefaultDevice();
    }
    void TearDown() override
    {
        unsetenv("PULSE_SINK");
        SonveltUseDefaultDevice();
        SonveltSetStreamIdentity(nullptr, nullptr, nullptr);
        SonveltSetStreamTitle(nullptr);
    }

    PulseDaemon daemon_;
};

// ---- which sink a new stream lands on ----

struct RouteCase {
    const char* name;
    const char* chosen;     // SonveltUseOutputDevice, or none
    const char* pulseSink;  // PULSE_SINK, or none
    const char* expected;   // the sink the stream plays on
    const char* described;  // what SonveltDescribeOutputDevice says
};

// Names the case in test listings and failure messages (not its bytes).
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class PulseRouteTable : public PulseRoutingTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(PulseRouteTable, StreamPlaysWhereTheHostOrTheUserSaid)
{
    const RouteCase& c = GetParam();
    if (c.pulseSink != nullptr)
        setenv("PULSE_SINK", c.pulseSink, 1);
    if (c.chosen != nullptr) {
        ASSERT_TRUE(SonveltUseOutputDevice(c.chosen));
    }
    EXPECT_EQ(describedDevice(), c.described);

    MonitorRecorder recorder(daemon_, c.expected);
    ASSERT_TRUE(recorder.start());
    Stream stream;
    ASSERT_EQ(stream.open(), S_OK);
    EXPECT_EQ(sinkInput(daemon_).sink, c.expected);
    ASSERT_TRUE(stream.play(std::vector<float>(48000 / 5 * 2, 0.25f)));
    ASSERT_TRUE(waitUntil([&] { return stream.callback.fedAll(); }));
    std::this_thread::sleep_for(100ms);
    const auto recorded = recorder.stop();
    EXPECT_GT(std::count(recorded.begin(), recorded.end(), 0.25f), 48000 / 5) << "the sound reached " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, PulseRouteTable,
    ::testing::Values(RouteCase{"ServerDefault", nullptr, nullptr, "alpha", "alpha"},
                      RouteCase{"ChosenSink", "beta", nullptr, "beta", "beta"},
                      RouteCase{"PulseSinkVariable", nullptr, "beta", "beta", "beta"},
                      RouteCase{"ChoiceBeforeVariable", "beta", "alpha", "beta", "beta"},
                      RouteCase{"MissingChoiceLeftToTheServer", "gamma", nullptr, "alpha", "gamma"},
                      RouteCase{"EmptyChoiceIsNone", "", "beta", "beta", "beta"}),
    [](const ::testing::TestParamInfo<RouteCase>& routeCase) { return std::string(routeCase.param.name); });

TEST_F(PulseRoutingTest, BadSinkNamesAreRefusedAndChangeNothing)
{
    ASSERT_TRUE(SonveltUseOutputDevice("beta"));
    EXPECT_FALSE(SonveltUseOutputDevice("be\nta"));
    EXPECT_FALSE(SonveltUseOutputDevice(std::string(256, 'x').c_str()));
    EXPECT_EQ(describedDevice(), "beta");
    EXPECT_TRUE(SonveltUseOutputDevice(nullptr));
    EXPECT_EQ(describedDevice(), "alpha");
}

// ---- moves ----

// The user moves the playing stream (pactl move-sink-input, as pavucontrol does): the
// engine goes on without a rebuild (no lost device), and the programme continues on
// the new sink where it left the old one, give or take what the server itself moved.
TEST_F(PulseRoutingTest, FollowsAMoveWhilePlaying)
{
    MonitorRecorder alpha(daemon_, "alpha"), beta(daemon_, "beta");
    ASSERT_TRUE(alpha.start() && beta.start());
    Stream stream;
    ASSERT_EQ(stream.open(), S_OK);
    constexpr std::size_t kFrames = 48000 * 2;
    ASSERT_TRUE(stream.play(countingSignal(kFrames)));
    ASSERT_TRUE(waitUntil([&] { return stream.callback.passes() > 80; }));  // well into the signal
    const SinkInput before = sinkInput(daemon_);
    ASSERT_EQ(before.sink, "alpha");
    ASSERT_EQ(daemon_.pactl("move-sink-input " + before.index + " beta"), 0);
    EXPECT_TRUE(waitUntil([&] { return sinkInput(daemon_).sink == "beta"; }, 2s)) << "on " << sinkInput(daemon_).sink;
    ASSERT_TRUE(waitUntil([&] { return stream.callback.fedAll(); }));
    std::this_thread::sleep_for(150ms);
    const std::vector<long> onAlpha = frameNumbers(alpha.stop());
    const std::vector<long> onBeta = frameNumbers(beta.stop());

    EXPECT_EQ(stream.passes.errors.load(), 0) << "a move is not a lost device";
    ASSERT_FALSE(onAlpha.empty());
    ASSERT_FALSE(onBeta.empty());
    EXPECT_EQ(onAlpha.front(), 0);
    EXPECT_EQ(onBeta.back(), long(kFrames) - 1) << "the programme ends on the new sink";
    // Each sink got one run in order. A monitor recording on a loaded machine may miss
    // a little here and there: jumps up to half of PipeWire's largest quantum (512
    // frames) are joined, and counted.
    long joined = 0;
    for (const auto* run : {&onAlpha, &onBeta})
        for (std::size_t i = 1; i < run->size(); ++i) {
            const long step = (*run)[i] - (*run)[i - 1];
            ASSERT_GT(step, 0) << "out of order at " << i;
            ASSERT_LE(step, 512) << "broken at " << i << (run == &onAlpha ? " on alpha" : " on beta");
            joined += step - 1;
        }
    // What the move cost: frames of the programme never heard (or heard twice, when
    // negative). Bounded by the server's buffer of about 30 ms.
    const long skipped = onBeta.front() - onAlpha.back() - 1;
    std::printf("move: %ld frames skipped (%.1f ms); %ld frames missed by the recordings elsewhere\n", skipped,
                skipped / 48.0, joined);
    RecordProperty("skipped_frames", std::to_string(skipped));
    EXPECT_LE(std::labs(skipped), 48 * 40);
}

// The index of the module that made sink `name` ("" when none did).
std::string loadSink(const PulseDaemon& daemon, const std::string& name)
{
    std::string module;
    if (daemon.pactl("load-module module-null-sink sink_name=" + name + " rate=48000 channels=2 format=float32le",
                     &module) != 0)
        return {};
    while (!module.empty() && (module.back() == '\n' || module.back() == ' '))
        module.pop_back();
    return module;
}

// A chosen sink that goes away while the stream plays on it: the server moves the
// stream to another sink, and the engine plays on without a rebuild.
TEST_F(PulseRoutingTest, RemovedSinkStreamIsRescuedByTheServer)
{
    const std::string gamma = loadSink(daemon_, "gamma");
    ASSERT_FALSE(gamma.empty());
    ASSERT_TRUE(waitUntil([&] { return sinkNamesByIndex(daemon_).size() == 3; }, 5s));
    ASSERT_TRUE(SonveltUseOutputDevice("gamma"));

    MonitorRecorder alpha(daemon_, "alpha");
    ASSERT_TRUE(alpha.start());
    Stream stream;
    ASSERT_EQ(stream.open(), S_OK);
    ASSERT_TRUE(stream.play(std::vector<float>(48000 * 2 * 2, 0.25f)));
    ASSERT_TRUE(waitUntil([&] { return stream.callback.passes() > 50; }));
    ASSERT_EQ(sinkInput(daemon_).sink, "gamma");
    ASSERT_EQ(daemon_.pactl("unload-module " + gamma), 0);
    ASSERT_TRUE(waitUntil([&] { return sinkInput(daemon_).sink == "alpha"; }, 5s)) << sinkInput(daemon_).sink;
    const int passes = stream.callback.passes();
    ASSERT_TRUE(waitUntil([&] { return stream.callback.passes() > passes + 30; })) << "the engine plays on";
    const auto recorded = alpha.stop();
    EXPECT_EQ(stream.passes.errors.load(), 0) << "the server rescued it: no lost device";
    EXPECT_GT(std::count(recorded.begin(), recorded.end(), 0.25f), 48000 / 5) << "the sound goes on, on alpha";
}

// ---- what the stream is called ----

TEST_F(PulseRoutingTest, StreamCarriesTheHostsNameIconRoleAndTitle)
{
    {
        Stream plain;
        ASSERT_EQ(plain.open(), S_OK);
        const auto unnamed = sinkInput(daemon_).properties;
        EXPECT_EQ(unnamed.at("media.name"), "Sonvelt");
        EXPECT_EQ(unnamed.count("media.role"), 0u);
    }
    ASSERT_TRUE(SonveltSetStreamIdentity("Sonvelt Test Player", "audio-x-generic", "music"));
    ASSERT_TRUE(SonveltSetStreamTitle("First — title"));
    Stream stream;
    ASSERT_EQ(stream.open(), S_OK);
    auto properties = sinkInput(daemon_).properties;
    EXPECT_EQ(properties["application.name"], "Sonvelt Test Player");
    EXPECT_EQ(properties["application.icon_name"], "audio-x-generic");
    EXPECT_EQ(properties["media.role"], "music");
    EXPECT_EQ(properties["media.name"], "First — title");

    // A new title reaches the stream that plays.
    ASSERT_TRUE(stream.play(std::vector<float>(48000 * 2, 0.0f)));
    ASSERT_TRUE(SonveltSetStreamTitle("Second"));
    EXPECT_TRUE(waitUntil([&] { return sinkInput(daemon_).properties["media.name"] == "Second"; }, 5s));
    // Text that is not UTF-8 is refused and changes nothing.
    EXPECT_FALSE(SonveltSetStreamTitle("bad \xff title"));
    EXPECT_FALSE(SonveltSetStreamIdentity("ok", nullptr, "\xc3("));
    std::this_thread::sleep_for(200ms);
    properties = sinkInput(daemon_).properties;
    EXPECT_EQ(properties["media.name"], "Second");
    EXPECT_EQ(properties["application.name"], "Sonvelt Test Player");
}

// ---- the listing ----

struct Listed {
    std::string name, description;
    bool isDefault;
    bool operator==(const Listed&) const = default;
};
std::vector<Listed> listed(int* count)
{
    std::vector<Listed> sinks;
    *count = SonveltListOutputDevices(
        [](void* context, const char* name, const char* description, bool isDefault) {
            static_cast<std::vector<Listed>*>(context)->push_back({name, description, isDefault});
        },
        &sinks);
    return sinks;
}

TEST_F(PulseRoutingTest, ListsTheSinksWithDescriptionsAndTheDefault)
{
    // The descriptions as pactl reads them.
    std::string out;
    ASSERT_EQ(daemon_.pactl("list sinks", &out), 0);
    std::vector<std::string> descriptions;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (const auto at = line.find("Description: "); at != std::string::npos)
            descriptions.push_back(line.substr(at + 13));
    ASSERT_EQ(descriptions.size(), 2u);

    int count = 0;
    EXPECT_EQ(listed(&count),
              (std::vector<Listed>{{"alpha", descriptions[0], true}, {"beta", descriptions[1], false}}));
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(daemon_.setDefaultSink("beta"));
    EXPECT_EQ(listed(&count),
              (std::vector<Listed>{{"alpha", descriptions[0], false}, {"beta", descriptions[1], true}}));
    EXPECT_EQ(SonveltListOutputDevices(nullptr, nullptr), 2) << "counting without a visitor";

    daemon_.stop();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(listed(&count).empty());
    EXPECT_EQ(count, -1) << "no server";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

}  // namespace
}  // namespace sonvelt::testing
