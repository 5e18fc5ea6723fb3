// sonvelt-play against a private PulseAudio daemon with files whose rate the engine
// resamples: an 8 kHz and a 44.1 kHz file arrive at the 48 kHz sink whole. What the
// sink should receive is the file run through the engine's own voice pipeline (the
// same resampler set-up, fed the same frames in the same order, then silence), so the
// recording is matched against that as the other player tests match theirs against
// the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/xaudio2/voice_pipeline.h"
#include "player_harness.h"
#include "tests/support/pulse_daemon.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kSinkRate = 48000;
constexpr unsigned kQuantum = kSinkRate / 100;

// Reads a float signal's frames, then silence without end, as the renderer hands a
// finished stream's voice silence.
class SignalSource final : public xaudio2::FrameSource {
public:
    explicit SignalSource(const Signal& signal) : signal_(signal), silence_(1024 * signal.channels, 0.0f) {}
    xaudio2::SourceSpan peek() override
    {
        if (position_ < signal_.frames())
            return {reinterpret_cast<const BYTE*>(&signal_.samples[position_ * signal_.channels]),
                    signal_.frames() - position_};
        return {reinterpret_cast<const BYTE*>(silence_.data()), 1024};
    }
    void advance(std::size_t frames) override { position_ += frames; }

private:
    const Signal& signal_;
    std::vector<float> silence_;
    std::size_t position_ = 0;
};

// What the engine makes of `source` at the sink's rate: the resampled stream and the
// filter's ringing after it (`tailSeconds`).
Signal throughTheEngine(const Signal& source, double tailSeconds)
{
    xaudio2::SourceFormat format;
    format.kind = xaudio2::SampleKind::Float32;
    format.channels = source.channels;
    format.sampleRate = source.rate;
    format.blockAlign = 4 * source.channels;
    xaudio2::VoicePipeline pipeline;
    Signal out;
    out.rate = kSinkRate;
    out.channels = 2;
    if (!pipeline.configure(format, kSinkRate, 2, kQuantum))
        return out;
    SignalSource input(source);
    const std::size_t passes = std::size_t((source.seconds() + tailSeconds) * 100);
    std::vector<float> mix(kQuantum * 2);
    for (std::size_t i = 0; i < passes; ++i) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        pipeline.mixPass(input, 1.0f, 1.0f, mix.data());
        out.samples.insert(out.samples.end(), mix.begin(), mix.end());
    }
    return out;
}

class PulsePlayerRates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = new PulseDaemon();
        if (!daemon_->start()) {
            startError_ = daemon_->error();
            return;
        }
        // A silent stream keeps the idle null sink at the pace of a real device.
        keepAlive_ = ::fork();
        if (keepAlive_ == 0) {
            ::setpgid(0, 0);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("pacat", "pacat", ("--server=" + daemon_->serverAddress()).c_str(), "-d", "alpha",
                     "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "/dev/zero",
                     static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    static void TearDownTestSuite()
    {
        if (keepAlive_ > 0) {
            ::kill(keepAlive_, SIGTERM);
            ::waitpid(keepAlive_, nullptr, 0);
        }
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(startError_.empty()) << "the private PulseAudio daemon did not start: " << startError_;
        ASSERT_TRUE(daemon_->setDefaultSink("alpha"));
    }

    static PulseDaemon* daemon_;
    static std::string startError_;
    static pid_t keepAlive_;
};

PulseDaemon* PulsePlayerRates::daemon_ = nullptr;
std::string PulsePlayerRates::startError_;
pid_t PulsePlayerRates::keepAlive_ = -1;

TEST_F(PulsePlayerRates, ResampledFilesArriveWhole)
{
    for (unsigned rate : {8000u, 44100u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        TempDir dir;
        const Signal source = makeNoise(rate, 2, 2.0, rate);
        const std::string file = dir.file("in.wav");
        writeAudio(file, source, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Signal expected = throughTheEngine(source, 0.1);
        ASSERT_EQ(expected.frames(), std::size_t(2.1 * kSinkRate));

        MonitorRecorder recorder(*daemon_, "alpha");
        ASSERT_TRUE(recorder.start());
        const Outcome o = runPlayer({file}, {}, 60.0);
        std::this_thread::sleep_for(300ms);  // what the sink still held reaches the monitor
        Signal recording;
        recording.samples = recorder.stop();

        ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
        const std::string said = o.out + o.err;  // the summary line, wherever the player prints it
        EXPECT_NE(said.find(" 0 dropped"), std::string::npos) << said;
        EXPECT_EQ(said.find("dropped as late"), std::string::npos) << said;

        // One piece from the first frame to past the stream's end (the server may skip a
        // few milliseconds on a loaded machine: joined, counted, at most three).
        const Located found = locate(recording, expected);
        const auto pieces = stitch(found);
        std::string runs;
        for (const auto& r : found.runs)
            runs += " [rec " + std::to_string(r.recStart) + " src " + std::to_string(r.srcStart) + " len " +
                    std::to_string(r.length) + "]";
        ASSERT_EQ(pieces.size(), 1u) << "unmatched " << found.unmatched << ", runs:" << runs;
        EXPECT_EQ(pieces[0].srcStart, 0u) << runs;
        EXPECT_GE(pieces[0].srcEnd, std::size_t(2.0 * kSinkRate)) << runs;
        EXPECT_NEAR(pieces[0].gain, 1.0, 1e-3);
        EXPECT_LE(pieces[0].breaks, 3u) << runs;
        EXPECT_LT(found.unmatched, kSinkRate / 100) << "frames no part of the stream" << runs;
    }
}

}  // namespace
}  // namespace sonvelt::testing
