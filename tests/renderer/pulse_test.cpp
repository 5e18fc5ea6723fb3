// The whole plug-in against a private PulseAudio daemon: the module loaded as a host
// loads it, a known signal played through it, read back from the sink's monitor; the
// default sink switched during playback; the daemon killed and restarted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "framework/component_interface.h"
#include "host/testing/test_host.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr unsigned kFramesPerBuffer = 480;  // 10 ms

// A test signal: each channel a sine of its own frequency with a slow amplitude ramp,
// so every stretch of it is recognisable.
float signalAt(std::size_t frame, unsigned channel)
{
    const double t = double(frame) / kRate;
    const double f = channel == 0 ? 441.0 : 663.0;
    return static_cast<float>(0.25 * (1.0 + 0.5 * std::sin(2 * M_PI * 0.7 * t)) * std::sin(2 * M_PI * f * t));
}

// The same two tones at a steady amplitude: their level can be read without lining the
// recording up with the signal.
float steadySignalAt(std::size_t frame, unsigned channel)
{
    const double t = double(frame) / kRate;
    const double f = channel == 0 ? 441.0 : 663.0;
    return static_cast<float>(0.25 * std::sin(2 * M_PI * f * t));
}

// Drives the module through the framework's interfaces, feeding the signal from a
// thread of its own; the host clock follows the renderer's time base.
class PluginPlayer {
public:
    bool start()
    {
        module_ = dlopen(SONVELT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr)
            return false;
        auto entry = reinterpret_cast<GetPluginFunction>(dlsym(module_, "_getPlugin"));
        if (entry == nullptr || entry(&pluginHost_, &plugin_) != 0 || plugin_ == nullptr)
            return false;
        void* face = nullptr;
        plugin_->getInterface(QAV::StandardString<char>("com.zelk.quorvane.interface.component"), &face);
        component_ = static_cast<QAV::ComponentInterface*>(face);
        plugin_->getInterface(QAV::StandardString<char>("com.zelk.quorvane.interface.output"), &face);
        output_ = static_cast<QAV::OutputInterface*>(face);
        if (component_ == nullptr || output_ == nullptr || !component_->create(&host_))
            return false;
        QAV::TimeBaseInterface* timeBase = host_.clock().timeBase();
        host_.clock().setSource([timeBase] { return timeBase->getMediaTime(); });
        format_.subtype = QAV::SUBTYPE_FLOAT;
        format_.mediaType = QAV::MEDIA_TYPE_AUDIO;
        port_ = output_->openPort(QAV::MEDIA_TYPE_AUDIO, &format_, &descriptor_);
        if (port_ == nullptr)
            return false;
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client_);
        port_->sendEvent(QAV::EVENT_ATTACH, &attach);
        QAV::AudioProperties properties;
        properties.sampleRate = kRate;
        properties.channels = kChannels;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        if (!port_->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value))
            return false;
        feeder_ = std::thread([this] { feed(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!port_->query(QAV::QUERY_PREROLL, 0))
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        port_->sendEvent(QAV::EVENT_START, nullptr);
        return true;
    }

    void stop()
    {
        stop_.store(true);
        if (feeder_.joinable())
            feeder_.join();
        if (port_ != nullptr) {
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
            port_->sendEvent(QAV::EVENT_DETACH, nullptr);
            output_->closePort(port_);
            port_ = nullptr;
        }
        if (component_ != nullptr) {
            component_->destroy();
            component_ = nullptr;
        }
        host_.clock().setSource({});
        if (plugin_ != nullptr) {
            plugin_->release();
            plugin_ = nullptr;
        }
        QAV::PropertyValue v;
        while (client_.getProperty(QAV::PROPERTY_NEXT_BUFFER, &v))
            static_cast<QAV::MediaBuffer*>(v.payload.pointer)->release();
        // The module stays loaded: its process-wide logger lives until the process ends.
    }

    ~PluginPlayer() { stop(); }

    std::size_t framesFed() const { return frames_.load(); }
    void pause() { port_->sendEvent(QAV::EVENT_PAUSE, nullptr); }
    void resume()
    {
        port_->query(QAV::QUERY_PREROLL, 0);
        port_->sendEvent(QAV::EVENT_START, nullptr);
    }
    // The host's ("Output", "Volume") setting changes to `percent`.
    void setVolume(std::uint8_t percent)
    {
        QAV::PropertyValue volume;
        volume.setKind(QAV::PropertyKind::UInt8);
        volume.payload.u8 = percent;
        host_.changeSetting(2, "Output", "Volume", &volume);
    }
    std::uint64_t asks() const { return client_.asks(); }
    bool steady = false;  // feed steadySignalAt instead of signalAt; set before start
    TestComponentHost& host() { return host_; }
    BufferLedger& ledger() { return ledger_; }

private:
    void feed()
    {
        std::size_t frame = 0;
        while (!stop_.load()) {
            if (client_.pending() >= 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            std::vector<std::uint8_t> bytes(kFramesPerBuffer * kChannels * sizeof(float));
            auto* samples = reinterpret_cast<float*>(bytes.data());
            for (unsigned i = 0; i < kFramesPerBuffer; ++i)
                for (unsigned c = 0; c < kChannels; ++c)
                    samples[i * kChannels + c] = steady ? steadySignalAt(frame + i, c) : signalAt(frame + i, c);
            const auto begin = static_cast<std::uint32_t>(frame * 1000 / kRate);
            const auto end = static_cast<std::uint32_t>((frame + kFramesPerBuffer) * 1000 / kRate);
            client_.push(ledger_.make(std::move(bytes), begin, end - begin));
            frame += kFramesPerBuffer;
            frames_.store(frame);
        }
    }

    TestPluginHost pluginHost_;
    TestComponentHost host_;
    TestStreamDescriptor descriptor_{1};
    TestClientPort client_;
    BufferLedger ledger_;
    QAV::MediaFormat format_;
    void* module_ = nullptr;
    QAV::Plugin* plugin_ = nullptr;
    QAV::ComponentInterface* component_ = nullptr;
    QAV::OutputInterface* output_ = nullptr;
    QAV::PortInterface* port_ = nullptr;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> frames_{0};
};

// Frames of the recording (interleaved stereo) that are not silent.
std::size_t firstSound(const std::vector<float>& rec, std::size_t from = 0)
{
    for (std::size_t i = from * kChannels; i < rec.size(); ++i)
        if (std::fabs(rec[i]) > 1e-4f)
            return i / kChannels;
    return rec.size() / kChannels;
}

std::size_t soundingFrames(const std::vector<float>& rec)
{
    std::size_t n = 0;
    for (std::size_t f = 0; f + 1 < rec.size() / kChannels; ++f)
        n += std::fabs(rec[f * kChannels]) > 1e-4f || std::fabs(rec[f * kChannels + 1]) > 1e-4f;
    return n;
}

// Finds where in the signal the recording's frames from `onset` on come from (searching
// signal frames `from` to `to`), by the smallest mean absolute difference.
std::size_t locate(const std::vector<float>& rec, std::size_t onset, std::size_t to, std::size_t from = 0)
{
    std::size_t best = from;
    double bestError = 1e9;
    for (std::size_t start = from; start < to; ++start) {
        double error = 0;
        for (std::size_t i = 0; i < 256; ++i)
            for (unsigned c = 0; c < kChannels; ++c)
                error += std::fabs(rec[(onset + i) * kChannels + c] - signalAt(start + i, c));
        if (error < bestError) {
            bestError = error;
            best = start;
        }
    }
    return best;
}

class PulseRenderer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.error(); }
    PulseDaemon daemon;
};

TEST_F(PulseRenderer, KnownSignalArrivesIntact)
{
    MonitorRecorder alpha(daemon, "alpha");
    ASSERT_TRUE(alpha.start());
    PluginPlayer player;
    ASSERT_TRUE(player.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    player.stop();
    const auto rec = alpha.stop();
    ASSERT_GT(rec.size(), kRate * kChannels / 2) << "at least half a second recorded";
    const std::size_t onset = firstSound(rec);
    ASSERT_LT(onset + kRate, rec.size() / kChannels) << "sound started and lasted a second";
    const std::size_t start = locate(rec, onset, kRate / 2);
    // One second, sample for sample (the sinks run at the stream's rate: no resampling).
    double worst = 0;
    std::size_t firstBad = kRate;
    for (std::size_t i = 0; i < kRate; ++i)
        for (unsigned c = 0; c < kChannels; ++c) {
            const double error = std::fabs(rec[(onset + i) * kChannels + c] - signalAt(start + i, c));
            worst = std::max(worst, error);
            if (error >= 1e-4 && firstBad == kRate)
                firstBad = i;
        }
    EXPECT_LT(worst, 1e-4) << "the signal came out changed from frame " << firstBad
                           << " of the second on (first sound at "
                           << "signal frame " << start
                           << "; recorded there: " << (firstBad < kRate ? rec[(onset + firstBad) * kChannels] : 0.0f)
                           << ", expected " << (firstBad < kRate ? signalAt(start + firstBad, 0) : 0.0f) << ")";
    EXPECT_EQ(player.ledger().releaseFaults(), "");
}

TEST_F(PulseRenderer, DefaultSinkSwitchMovesTheSound)
{
    MonitorRecorder alpha(daemon, "alpha"), beta(daemon, "beta");
    ASSERT_TRUE(alpha.start());
    ASSERT_TRUE(beta.start());
    PluginPlayer player;
    ASSERT_TRUE(player.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    player.stop();
    const auto onAlpha = alpha.stop();
    const auto onBeta = beta.stop();
    EXPECT_GT(soundingFrames(onAlpha), kRate / 2) << "played on alpha before the switch";
    EXPECT_GT(soundingFrames(onBeta), kRate / 2) << "went on playing on beta after it";

    // How much of the stream the switch cost: where in the signal alpha's sound ends
    // and where beta's begins (the renderer drops what it had queued and lines the
    // stream up with the clock again on the new device).
    std::size_t lastOnAlpha = 0;
    for (std::size_t f = 0; f < onAlpha.size() / kChannels; ++f)
        if (std::fabs(onAlpha[f * kChannels]) > 1e-4f || std::fabs(onAlpha[f * kChannels + 1]) > 1e-4f)
            lastOnAlpha = f;
    const std::size_t firstOnBeta = firstSound(onBeta);
    ASSERT_GT(lastOnAlpha, 512u);
    // Playback lasts about 2 s of signal and the switch comes after 0.8 s of it.
    const std::size_t alphaEndsAt = locate(onAlpha, lastOnAlpha - 300, 2 * kRate, kRate / 4) + 300;
    const std::size_t betaBeginsAt = locate(onBeta, firstOnBeta, 2 * kRate, kRate / 4);
    const double gapMs = (double(betaBeginsAt) - double(alphaEndsAt)) * 1000.0 / kRate;
    std::printf("alpha ends at signal %.3f s, beta begins at signal %.3f s\n", double(alphaEndsAt) / kRate,
                double(betaBeginsAt) / kRate);
    RecordProperty("switch_gap_ms", std::to_string(static_cast<int>(gapMs)));
    std::printf("default-sink switch: %.0f ms of the stream between the last sound on alpha and the first on beta\n",
                gapMs);
    // What the switch may cost: what the renderer drops when it rebuilds (its queue, at
    // most ten buffers of 10 ms here) and what the old stream still held in the server
    // (its 30 ms target latency): 130 ms. Nothing is played twice by the renderer; the
    // server may show some overlap: it moves the old stream to the new default before
    // the rebuild replaces it, and a move takes back what the old sink had mixed ahead
    // (at most its 10 ms latency), which alpha's monitor had already recorded (overlaps
    // of 1.2 to 5.4 ms were seen). A buffer played twice comes on top of that.
    EXPECT_LE(gapMs, 10 * 10.0 + 30.0) << "the switch lost more of the stream than the queue and the server held";
    EXPECT_GE(gapMs, -10.0) << "part of the stream played on both sinks";
}

// The level of a recording of the steady signal against the signal itself: RMS over the
// frames that sound, divided by the signal's RMS (0.25 / sqrt 2 per channel).
double steadyLevel(const std::vector<float>& rec)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t f = 0; f < rec.size() / kChannels; ++f) {
        const float l = rec[f * kChannels], r = rec[f * kChannels + 1];
        if (std::fabs(l) <= 1e-4f && std::fabs(r) <= 1e-4f)
            continue;
        sum += double(l) * l + double(r) * r;
        n += kChannels;
    }
    return n == 0 ? 0.0 : std::sqrt(sum / double(n)) / (0.25 / std::sqrt(2.0));
}

TEST_F(PulseRenderer, DefaultSinkSwitchKeepsTheHostsVolume)
{
    MonitorRecorder alpha(daemon, "alpha"), beta(daemon, "beta");
    ASSERT_TRUE(alpha.start());
    ASSERT_TRUE(beta.start());
    PluginPlayer player;
    player.steady = true;
    ASSERT_TRUE(player.start());
    player.setVolume(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto beforeSwitch = alpha.stop();
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    player.stop();
    const auto onBeta = beta.stop();
    ASSERT_GT(soundingFrames(onBeta), kRate / 2) << "half a second played on beta";
    // The recording of alpha starts at full volume until the host's change lands.
    const std::vector<float> alphaTail(
        beforeSwitch.end() - std::min<std::size_t>(beforeSwitch.size(), kRate / 5 * kChannels), beforeSwitch.end());
    EXPECT_NEAR(steadyLevel(alphaTail), 0.40, 0.01) << "alpha, before the switch";
    EXPECT_NEAR(steadyLevel(onBeta), 0.40, 0.01) << "the new sink plays at the host's volume";
    EXPECT_EQ(player.ledger().releaseFaults(), "");
}

// Paused, the stream plays nothing on the sinks that become the default while it changes
// back and forth, and pulls nothing; started again, it plays on the last default. Beta
// is recorded only from the pause on: unrecorded, the sink the stream started on mixes far
// ahead and asks for the stream's next audio only about two seconds later, so the audio
// the engine had given it before the pause was still unplayed there; while the engine
// waited for that ask before it parked, a switch moved the stream with that audio to the
// new sink, which played it (200 to 700 frames, in most runs).
TEST_F(PulseRenderer, PausedStreamStaysSilentAndPullsNothingAcrossDefaultSinkSwitches)
{
    PluginPlayer player;
    ASSERT_TRUE(player.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    player.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each sink is recorded from before it becomes the default: beta from the pause on,
    // alpha (which the stream played on) once the first switch has taken the stream away.
    MonitorRecorder beta(daemon, "beta"), alpha(daemon, "alpha");
    ASSERT_TRUE(beta.start());
    const std::uint64_t asks = player.asks();
    bool alphaRecorded = false;
    for (const char* sink : {"beta", "alpha", "beta", "alpha", "beta"}) {
        ASSERT_TRUE(daemon.setDefaultSink(sink));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!alphaRecorded) {
            ASSERT_TRUE(alpha.start());
            alphaRecorded = true;
        }
    }
    EXPECT_EQ(player.asks(), asks) << "a paused stream pulled after a device change";
    const auto onAlpha = alpha.stop();
    const auto onBeta = beta.stop();
    ASSERT_GT(onBeta.size(), kRate * kChannels) << "beta was recorded across the switches";
    EXPECT_EQ(soundingFrames(onBeta), 0u)
        << "a paused stream played on beta (from frame " << firstSound(onBeta) << " of the recording)";
    EXPECT_EQ(soundingFrames(onAlpha), 0u)
        << "a paused stream played on alpha (from frame " << firstSound(onAlpha) << " of the recording)";
    // Started again, it plays on the last default.
    MonitorRecorder again(daemon, "beta");
    ASSERT_TRUE(again.start());
    player.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    player.stop();
    EXPECT_GT(soundingFrames(again.stop()), kRate / 4) << "the resumed stream plays on beta";
    EXPECT_EQ(player.ledger().releaseFaults(), "");
}

TEST_F(PulseRenderer, DaemonRestartIsFollowedAndPlaybackResumes)
{
    PluginPlayer player;
    ASSERT_TRUE(player.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    daemon.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(daemon.start()) << daemon.error();
    MonitorRecorder alpha(daemon, "alpha");
    ASSERT_TRUE(alpha.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    player.stop();
    const auto rec = alpha.stop();
    EXPECT_GT(soundingFrames(rec), kRate / 2) << "playback resumed on the restarted server";
    EXPECT_EQ(player.ledger().releaseFaults(), "");
}

}  // namespace
}  // namespace sonvelt::testing
