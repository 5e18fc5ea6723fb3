// Every source rate through the renderer on the platform's real engine, with the
// manually pumped output device: the test thread runs each processing pass and keeps
// the mix, so the output can be checked frame by frame against the input. The host's
// clock reads what the renderer has handed over (its own clock without the time since
// the last pass, which a manually pumped engine does not keep), and every buffer is
// available to the feeder from the start: a stream the host feeds in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

constexpr unsigned kOutRate = 48000;
constexpr unsigned kOutChannels = 2;
constexpr std::uint32_t kStreamMs = 1000;

// The host's buffers: 10 ms where that is a whole number of frames, else 20 or 40 ms.
// With ten of them queued the renderer holds 100 ms ahead, less than a resampler's
// block at low rates: a voice that asked for a block at once would run the queue dry.
std::uint32_t bufferMsFor(unsigned rate)
{
    for (std::uint32_t ms : {10u, 20u, 40u})
        if (rate * ms % 1000 == 0)
            return ms;
    return 0;
}

struct RateCase {
    unsigned rate;
    unsigned channels;
};
// Names the case in test listings (instead of the parameter's bytes).
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " channels"; }

std::string caseName(const ::testing::TestParamInfo<RateCase>& info)
{
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
}

// A sine well inside every resampler set-up's pass band; a single dropped source frame
// shifts its phase by at least an eighth of a turn.
double toneFor(unsigned rate) { return std::min(rate, kOutRate) / 8.0; }

class RendererRates : public ::testing::TestWithParam<RateCase> {
protected:
    void SetUp() override
    {
        QAV::Logger::instance();
        takeLog();
        SonveltUseManualDeviceForTesting(kOutRate, kOutChannels);
        renderer = new QAV::Sonvelt(&pluginHost);
    }

    void TearDown() override
    {
        if (renderer != nullptr) {
            if (created)
                component()->destroy();
            renderer->release();
        }
        QAV::PropertyValue left;
        while (client.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
            static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
        EXPECT_EQ(ledger.releaseFaults(), "");
        SonveltUseDefaultDevice();
    }

    QAV::ComponentInterface* component() { return static_cast<QAV::ComponentInterface*>(renderer); }
    QAV::OutputInterface* output() { return static_cast<QAV::OutputInterface*>(renderer); }

    // What the renderer has handed to the engine, in milliseconds of the stream.
    std::uint32_t handedOverMs()
    {
        const std::uint32_t rate = renderer->bytesPerSecond.load();
        boost::lock_guard<boost::recursive_mutex> guard(renderer->clockLock);
        return rate == 0 ? 0 : std::uint32_t(renderer->bytesSubmitted * 1000 / rate);
    }

    void startStream(unsigned rate, unsigned channels)
    {
        created = true;
        ASSERT_TRUE(component()->create(&host));
        host.clock().setSource([this] { return handedOverMs(); });
        format.subtype = QAV::SUBTYPE_FLOAT;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        QAV::PortInterface* port = output()->openPort(QAV::MEDIA_TYPE_AUDIO, &format, &descriptor);
        ASSERT_NE(port, nullptr);
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
        ASSERT_TRUE(port->sendEvent(QAV::EVENT_ATTACH, &attach));
        QAV::AudioProperties properties;
        properties.sampleRate = rate;
        properties.channels = channels;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        ASSERT_TRUE(port->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value));
        ASSERT_NE(renderer->sourceVoice.load(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return port->query(QAV::QUERY_PREROLL, 0); }));
        ASSERT_TRUE(port->sendEvent(QAV::EVENT_START, nullptr));
    }

    // One pass of the engine, after the feeder has filled the queue as far as it can.
    void pass(std::vector<float>& out)
    {
        ASSERT_TRUE(waitUntil([&] {
            return renderer->bufferQueue.count() >= QAV::BufferQueue::kCapacity || client.pending() == 0;
        }));
        std::vector<float> mix(kOutRate / 100 * kOutChannels);
        std::size_t frames = 0;
        ASSERT_EQ(SonveltRunEnginePassForTesting(renderer->engine.load(), mix.data(), &frames), S_OK);
        mix.resize(frames * kOutChannels);
        out.insert(out.end(), mix.begin(), mix.end());
    }

    TestPluginHost pluginHost;
    TestComponentHost host;
    TestStreamDescriptor descriptor{7};
    TestClientPort client;
    BufferLedger ledger;
    QAV::MediaFormat format;
    QAV::Sonvelt* renderer = nullptr;
    bool created = false;
};

TEST_P(RendererRates, PlaysEveryFrameResampledWithoutGapOrDrop)
{
    const auto [rate, channels] = GetParam();
    const double tone = toneFor(rate);
    const std::uint32_t bufferMs = bufferMsFor(rate);
    ASSERT_NE(bufferMs, 0u);
    const std::size_t framesPerBuffer = std::size_t(rate) * bufferMs / 1000;
    const std::size_t buffers = kStreamMs / bufferMs;
    for (std::size_t b = 0; b < buffers; ++b) {
        std::vector<std::uint8_t> bytes(framesPerBuffer * channels * sizeof(float));
        for (std::size_t f = 0; f < framesPerBuffer; ++f) {
            const std::size_t frame = b * framesPerBuffer + f;
            const float s = float(0.5 * std::sin(2 * M_PI * tone * double(frame) / rate));
            for (unsigned c = 0; c < channels; ++c)
                std::memcpy(bytes.data() + (f * channels + c) * sizeof(float), &s, sizeof(float));
        }
        client.push(ledger.make(std::move(bytes), std::uint32_t(b * bufferMs), bufferMs));
    }
    ASSERT_NO_FATAL_FAILURE(startStream(rate, channels));

    // The stream and then as much again: the resampler's look-ahead and silence after.
    std::vector<float> out;
    const int passCount = int(2 * kStreamMs / 10);
    for (int i = 0; i < passCount; ++i)
        ASSERT_NO_FATAL_FAILURE(pass(out));
    ASSERT_EQ(out.size(), std::size_t(passCount) * kOutRate / 100 * kOutChannels);

    EXPECT_EQ(host.countCode(QAV::BUFFER_DROPPED), 0u) << "no buffer dropped as late";
    EXPECT_EQ(host.countCode(QAV::BUFFER_DONE), buffers) << "every buffer played to its end";
    for (const auto& line : takeLog())
        EXPECT_EQ(line.message.find("DISCONTINUITY"), std::string::npos) << line.message;

    // The output is the input's sine at 48 kHz, starting at the first output frame and
    // lasting exactly the stream: fitted on each output channel away from the edges,
    // with the same phase as the input throughout (a gap or a lost frame breaks it).
    const std::size_t streamFrames = std::size_t(kStreamMs) * kOutRate / 1000;
    const std::size_t edge = kOutRate / 50;  // 20 ms of the filters' ringing at each end
    for (unsigned c = 0; c < kOutChannels; ++c) {
        SCOPED_TRACE(::testing::Message() << "output channel " << c);
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (std::size_t n = edge; n < streamFrames - edge; ++n) {
            const double w = 2 * M_PI * tone * double(n) / kOutRate;
            const double s = std::sin(w), k = std::cos(w), y = out[n * kOutChannels + c];
            ss += s * s;
            sc += s * k;
            cc += k * k;
            ys += y * s;
            yc += y * k;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        const double amplitude = std::hypot(a, b);
        ASSERT_GT(amplitude, 0.2) << "the sine is there";
        EXPECT_LT(std::fabs(std::atan2(b, a)), 0.05) << "in phase with the input from the first frame";
        double worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t n = edge; n < streamFrames - edge; ++n) {
            const double w = 2 * M_PI * tone * double(n) / kOutRate;
            const double error = std::fabs(out[n * kOutChannels + c] - (a * std::sin(w) + b * std::cos(w)));
            if (error > worst) {
                worst = error;
                worstAt = n;
            }
        }
        EXPECT_LT(worst, 0.01 * amplitude) << "worst at output frame " << worstAt;
        // Nothing after the stream's end but the filters' ringing, then silence.
        double after = 0;
        for (std::size_t n = streamFrames + edge; n < out.size() / kOutChannels; ++n)
            after = std::max(after, double(std::fabs(out[n * kOutChannels + c])));
        EXPECT_LT(after, 1e-3) << "the stream lasts no longer than its input";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRate, RendererRates,
                         ::testing::Values(RateCase{1000, 2}, RateCase{8000, 2}, RateCase{11025, 2}, RateCase{22050, 2},
                                           RateCase{32000, 2}, RateCase{44100, 2}, RateCase{48000, 2},
                                           RateCase{96000, 2}, RateCase{192000, 2}, RateCase{200000, 2},
                                           RateCase{8000, 1}, RateCase{8000, 6}),
                         caseName);

}  // namespace
}  // namespace sonvelt::testing
