// What a resampling voice asks for, pass by pass, on the manually pumped device: the
// input one quantum of output stands for, within one source frame, with the
// resampler's look-ahead asked once at the start and again after a flush; never a
// resampler block at once. The callback feeds exactly BytesRequired each pass, as the
// renderer does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_test_support.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "platform/xaudio2/voice_pipeline.h"

namespace sonvelt::testing {
namespace {

constexpr unsigned kOutRate = 48000;
constexpr unsigned kQuantum = 480;

struct DemandCase {
    WORD tag;
    WORD channels;
    DWORD rate;
    WORD bits;
    double maxLookaheadMs;  // what the first pass may ask beyond one quantum's input
};

// Names the case in test listings and failure messages (not its bytes).
void PrintTo(const DemandCase& c, std::ostream* out)
{
    *out << c.rate << " Hz, " << c.channels << " ch, " << c.bits << "-bit "
         << (c.tag == WAVE_FORMAT_PCM ? "PCM" : "float") << ", lookahead up to " << c.maxLookaheadMs << " ms";
}

std::string demandName(const ::testing::TestParamInfo<DemandCase>& info)
{
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch_" +
           std::to_string(info.param.bits) + "bit";
}

// A constant signal at half scale in every channel, in the case's sample format.
std::vector<BYTE> halfScale(const DemandCase& c, std::size_t frames)
{
    std::vector<BYTE> bytes(frames * c.channels * c.bits / 8);
    for (std::size_t i = 0; i < frames * c.channels; ++i) {
        BYTE* p = bytes.data() + i * c.bits / 8;
        if (c.tag == WAVE_FORMAT_IEEE_FLOAT) {
            const float v = 0.5f;
            std::memcpy(p, &v, 4);
        } else if (c.bits == 16) {
            const std::int16_t v = 16384;
            std::memcpy(p, &v, 2);
        } else if (c.bits == 24) {
            p[0] = 0, p[1] = 0, p[2] = 0x40;
        }
    }
    return bytes;
}

class VoiceDemand : public ::testing::TestWithParam<DemandCase> {
protected:
    void SetUp() override
    {
        SonveltUseManualDeviceForTesting(kOutRate, 2);
        engine_ = createEngine();
        ASSERT_TRUE(engine_);
        ASSERT_EQ(engine_->CreateMasteringVoice(&mastering_), S_OK);
    }
    void TearDown() override
    {
        if (voice_ != nullptr) {
            voice_->DestroyVoice();
            callback_.markDestroyed();
        }
        if (mastering_ != nullptr)
            mastering_->DestroyVoice();
        engine_.reset();
        SonveltUseDefaultDevice();
    }

    // Runs `count` passes; appends the mix (stereo) to `out`.
    void passes(int count, std::vector<float>& out)
    {
        for (int i = 0; i < count; ++i) {
            std::vector<float> mix(kQuantum * 2);
            std::size_t frames = 0;
            ASSERT_EQ(SonveltRunEnginePassForTesting(engine_.get(), mix.data(), &frames), S_OK);
            ASSERT_EQ(frames, kQuantum);
            out.insert(out.end(), mix.begin(), mix.end());
        }
    }

    EnginePtr engine_;
    IXAudio2MasteringVoice* mastering_ = nullptr;
    IXAudio2SourceVoice* voice_ = nullptr;
    RecordingVoice callback_;
};

// Checks one run of passes that began with a fresh (or flushed) resampler: the first
// asks one quantum's input plus a look-ahead within the case's bound; every later one
// asks one quantum's input give or take a fraction of a frame, so that in total the
// voice asks exactly for what it played plus that look-ahead, never drifting.
void expectSmoothDemand(const std::vector<UINT32>& required, std::size_t from, const DemandCase& c)
{
    const double perPass = double(kQuantum) * c.rate / kOutRate;  // source frames a quantum stands for
    const unsigned block = c.channels * c.bits / 8;
    const double first = double(required[from]) / block;
    const double lookahead = first - perPass;
    EXPECT_GE(lookahead, -1.0);
    EXPECT_LE(lookahead * 1000.0 / c.rate, c.maxLookaheadMs) << "first pass asks " << first << " frames";
    double asked = first;
    for (std::size_t i = from + 1; i < required.size(); ++i) {
        ASSERT_EQ(required[i] % block, 0u);
        const double frames = double(required[i]) / block;
        EXPECT_LT(std::fabs(frames - perPass), 1.0) << "pass " << i - from << " asks " << frames << " frames";
        asked += frames;
        const double played = double(i - from + 1) * perPass;
        EXPECT_LT(std::fabs(asked - played - lookahead), 1.0) << "after pass " << i - from;
    }
}

TEST_P(VoiceDemand, AsksForTheQuantumsWorthOfInputEveryPass)
{
    const DemandCase c = GetParam();
    const WAVEFORMATEX format = waveFormat(c.tag, c.channels, c.rate, c.bits);
    ASSERT_EQ(engine_->CreateSourceVoice(&voice_, &format, 0, 2.0f, &callback_), S_OK);
    callback_.attach(voice_);
    callback_.feed(halfScale(c, std::size_t(c.rate) * 4));  // more than the test plays
    ASSERT_EQ(voice_->Start(), S_OK);

    std::vector<float> out;
    ASSERT_NO_FATAL_FAILURE(passes(150, out));
    ASSERT_EQ(callback_.required().size(), 150u);
    expectSmoothDemand(callback_.required(), 0, c);

    // A flush (a seek) starts afresh: the look-ahead once more, then smooth again.
    ASSERT_EQ(voice_->FlushSourceBuffers(), S_OK);
    ASSERT_NO_FATAL_FAILURE(passes(100, out));
    const auto required = callback_.required();
    ASSERT_EQ(required.size(), 250u);
    expectSmoothDemand(required, 150, c);

    // And every pass played a whole quantum of the signal: no gap after the filters'
    // start (5 ms), before the flush and after it.
    for (std::size_t start : {std::size_t(0), std::size_t(150)}) {
        for (std::size_t f = start * kQuantum + kOutRate / 200; f < (start + 100) * kQuantum; ++f)
            ASSERT_NEAR(out[2 * f], 0.5f, 0.02f) << "output frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, VoiceDemand,
    ::testing::Values(DemandCase{WAVE_FORMAT_PCM, 1, 8000, 16, 5.0},
                      DemandCase{WAVE_FORMAT_IEEE_FLOAT, 2, 11025, 32, 5.0},
                      DemandCase{WAVE_FORMAT_PCM, 2, 22050, 16, 5.0}, DemandCase{WAVE_FORMAT_PCM, 6, 44100, 16, 5.0},
                      DemandCase{WAVE_FORMAT_IEEE_FLOAT, 2, 96000, 32, 5.0},
                      DemandCase{WAVE_FORMAT_PCM, 2, 192000, 24, 5.0}, DemandCase{WAVE_FORMAT_PCM, 1, 1000, 16, 5.0}),
    demandName);

// The look-ahead is measured with a scout that runs ahead in large steps; it must come
// out exactly where the walk in small steps all the way does, for every library and
// stage the rates below choose (soxr's high quality, speexdsp alone, speexdsp with a
// second stage) and into a 44.1 kHz device as well as a 48 kHz one, in a fraction of
// the steps.
TEST(ResamplerLookahead, TheQuickWalkAgreesWithTheStepByStepOne)
{
    struct Pair {
        unsigned in, out;
    };
    for (const Pair p : {Pair{1000, 48000}, Pair{8000, 48000}, Pair{11025, 48000}, Pair{16000, 48000},
                         Pair{22050, 48000}, Pair{32000, 48000}, Pair{44100, 48000}, Pair{96000, 48000},
                         Pair{192000, 48000}, Pair{200000, 48000}, Pair{48000, 44100}, Pair{8000, 44100}}) {
        const unsigned quantum = p.out / 100;
        const xaudio2::ResamplerChoice choice = xaudio2::chooseResampler(p.in, p.out, quantum);
        ASSERT_NE(choice.setup, nullptr) << p.in << " -> " << p.out;
        std::size_t quick = 0, plain = 0, quickSteps = 0, plainSteps = 0;
        ASSERT_TRUE(xaudio2::measureResamplerLookahead(*choice.setup, p.in, p.out, quantum, &quick,
                                                       xaudio2::kLookaheadCoarseSteps, &quickSteps));
        ASSERT_TRUE(xaudio2::measureResamplerLookahead(*choice.setup, p.in, p.out, quantum, &plain, 1, &plainSteps));
        EXPECT_EQ(quick, plain) << p.in << " -> " << p.out << " with " << choice.setup->name;
        // And it is the quick walk that answered, not the plain one it falls back to
        // (at the lowest rates a pass is too short for a scout to pay).
        EXPECT_LE(quickSteps, plainSteps) << p.in << " -> " << p.out;
        if (p.in >= 32000) {
            EXPECT_LT(quickSteps * 3, plainSteps) << p.in << " -> " << p.out;
        }
        EXPECT_EQ(choice.lookaheadFrames, plain) << p.in << " -> " << p.out;
    }
}

// The walks that give up early choose what walking every set-up to its end chooses: the
// first, in order of preference, whose look-ahead fits the budget (at rates where one
// does, into either device rate; some of them fit it exactly, without margin).
TEST(ResamplerLookahead, ChoosesTheFirstSetupThatFitsTheBudget)
{
    const auto setups = xaudio2::resamplerSetups();
    ASSERT_GT(setups.size(), 1u);
    struct Pair {
        unsigned in, out;
    };
    for (const Pair p : {Pair{2000, 48000}, Pair{8000, 48000}, Pair{11025, 44100}, Pair{22050, 48000},
                         Pair{32000, 48000}, Pair{176400, 48000}}) {
        const unsigned quantum = p.out / 100;
        const std::size_t budget = xaudio2::resamplerLookaheadBudget(p.in);
        const xaudio2::ResamplerSetup* expected = nullptr;
        std::size_t expectedLookahead = 0;
        for (std::size_t i = 0; i + 1 < setups.size() && expected == nullptr; ++i) {
            std::size_t lookahead = 0;
            if (xaudio2::measureResamplerLookahead(setups[i], p.in, p.out, quantum, &lookahead, 1) &&
                lookahead <= budget) {
                expected = &setups[i];
                expectedLookahead = lookahead;
            }
        }
        ASSERT_NE(expected, nullptr) << p.in << " -> " << p.out << ": no set-up fits";
        const xaudio2::ResamplerChoice choice = xaudio2::chooseResampler(p.in, p.out, quantum);
        EXPECT_EQ(choice.setup, expected)
            << p.in << " -> " << p.out << " chose " << (choice.setup != nullptr ? choice.setup->name : "none")
            << ", not " << expected->name;
        EXPECT_EQ(choice.lookaheadFrames, expectedLookahead) << p.in << " -> " << p.out;
    }
}

}  // namespace
}  // namespace sonvelt::testing
