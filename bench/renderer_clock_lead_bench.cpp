// Clock-lead benchmark: how far the renderer's clock runs ahead of what reaches the
// sink, per source rate. The renderer plays into a private PulseAudio daemon (null
// sinks "alpha" and "beta" at 48 kHz); the stream is silence with a click every
// 200 ms of media time on channel 0; a metronome stream of the benchmark's own plays a
// tick every 50 ms on channel 1 of each sink, and the sinks' monitors are recorded.
// Each click is timed from the tick before it in the recording (the tick's time from
// the metronome stream's own timing); for each click, the host's clock (the
// renderer's time base plus the host's offset, as a player keeps it) is read at the
// moment the click reached the sink, and the lead is that reading minus the click's
// media time. Beside it ("monitor"), the same clicks timed by the monitor stream's own
// latency, as this benchmark first did: the monitor's time line steps whenever a
// stream joins the sink, and those timings spread by several milliseconds. Each rate
// plays steadily, then after a pause, after a seek, after a change of the default
// sink, and after changing it back (the first sink again, so what the change does is
// told apart from the other sink).
//
// First, the engine's part alone on the manually pumped device (exact): the lead over
// the 48 kHz lead is what the voice reads ahead; target at most 5 ms, constant (1 ms).
// Then against the daemon.
//
// Target: at every rate the lead is the device path's own (the lead at 48 kHz, which
// the engine does not resample) plus at most 5 ms, constant over the file (spread at
// most 4 ms: the clock counts whole milliseconds, passes come every 10 ms with some
// jitter) and the same after pause, seek and device change (mean within 3 ms). The
// lead over the 48 kHz lead compares medians of all of a rate's clicks, every phase:
// one phase that the machine's load disturbed (a steady phase at 48 kHz read 25 ms
// where its other phases read 28) then moves neither the reference nor a rate.
//
// Beside each phase it prints the server's own figure for the stream's latency (buffer
// plus sink latency, asked every 400 ms through the phase) and its buffer part, so the
// lead can be read against the device: where a phase's lead is a few milliseconds
// lower, the stream's buffer there has settled lower too. And how often the
// renderer's queue was seen empty while a lined-up stream played: a short queue is
// padded with silence that the clock counts, so a phase that comes out high with the
// queue seen dry in it is the feed, not the device. And the two parts of a phase's
// spread of leads (a lead is the clock less steady time, plus the click's arrival less
// its media time, both in steady time): how far the clock strays from steady time
// (sampled every half millisecond, 1st to 99th percentile; a clock that keeps an even
// pace strays by its 1 ms tick), and how far the arrivals do (the device path's and the
// recording's own wobble).
//
// Not a test and not part of the suite. Needs pulseaudio, pacat and pactl on PATH.
// Usage: renderer_clock_lead_bench [RATE...]   (default: the table below)
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/test_host.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "renderer/renderer.h"
#include "tests/support/pulse_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sonvelt::testing::BufferLedger;
using sonvelt::testing::PulseDaemon;
using sonvelt::testing::TestClientPort;
using sonvelt::testing::TestComponentHost;
using sonvelt::testing::TestPluginHost;
using sonvelt::testing::TestStreamDescriptor;

constexpr unsigned kSinkRate = 48000;
constexpr std::uint32_t kClickEveryMs = 200;
constexpr std::uint32_t kClickOffsetMs = 50;  // clicks sit inside buffers, not on their edges

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One stream of the benchmark's own on a threaded mainloop of its own, on the private
// daemon (PULSE_SERVER). open() connects, has `make` create the stream and connect it
// (under the mainloop lock: the owner sets its callbacks there), and waits until it
// plays or records; without `make` it stops at the connection. Threads: open() and
// close() on the owner's thread; libpulse's callbacks on the mainloop thread in
// between; the owner reads the stream elsewhere only under lock(). close() stops the
// mainloop first, so no callback runs after it.
class OwnStream {
public:
    OwnStream() = default;
    OwnStream(const OwnStream&) = delete;
    OwnStream& operator=(const OwnStream&) = delete;
    ~OwnStream() { close(); }

    bool open(const char* client, const std::function<pa_stream*(pa_context*)>& make)
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr)
            return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client);
        if (context_ == nullptr)
            return false;
        pa_context_set_state_callback(context_, &OwnStream::onContextState, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0)
            return false;
        pa_threaded_mainloop_lock(loop_);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            pa_threaded_mainloop_wait(loop_);
        bool ok = pa_context_get_state(context_) == PA_CONTEXT_READY &&
                  (!make || (stream_ = make(context_)) != nullptr);
        if (ok && stream_ != nullptr) {
            // Set under the lock, before the mainloop thread can dispatch a change.
            pa_stream_set_state_callback(stream_, &OwnStream::onStreamState, loop_);
            while (pa_stream_get_state(stream_) == PA_STREAM_CREATING)
                pa_threaded_mainloop_wait(loop_);
            ok = pa_stream_get_state(stream_) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    void close()
    {
        if (loop_ == nullptr)
            return;
        pa_threaded_mainloop_stop(loop_);  // from here on, this thread owns everything
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        stream_ = nullptr;
        context_ = nullptr;
    }

    const char* error() const { return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no context"; }
    pa_stream* stream() const { return stream_; }
    pa_context* context() const { return context_; }
    void lock() const { pa_threaded_mainloop_lock(loop_); }
    void unlock() const { pa_threaded_mainloop_unlock(loop_); }
    // Under lock(): waits for a signal() from the mainloop thread (or a state change).
    void wait() const { pa_threaded_mainloop_wait(loop_); }
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

private:
    static void onContextState(pa_context*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void onStreamState(pa_stream*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

// The frames at which clicks peak in `samples`: a click begins where the level first
// reaches 0.1, peaks within the next 5 ms, and the search goes on 50 ms past its peak.
std::vector<std::size_t> clickPeaks(const std::vector<float>& samples)
{
    std::vector<std::size_t> peaks;
    for (std::size_t i = 0; i < samples.size();) {
        if (std::fabs(samples[i]) < 0.1f) {
            ++i;
            continue;
        }
        std::size_t peak = i;
        for (std::size_t j = i; j < std::min(samples.size(), i + kSinkRate / 200); ++j)
            if (std::fabs(samples[j]) > std::fabs(samples[peak]))
                peak = j;
        peaks.push_back(peak);
        i = peak + kSinkRate / 20;
    }
    return peaks;
}

// Records one sink's monitor (both channels) on a mainloop thread of its own, with the
// time at which each frame reached the sink. Each read gives an estimate of when the
// recording's first frame did: the read's time less the stream's latency (for the
// first frame of what was read) less the frames read before it. A frame's time is
// taken from the median of the estimates of the reads within half a second of it.
//
// Local, because the recording's time line is not one straight line: each time a
// stream joins the sink (a start, an uncork, a new stream after a device change), the
// sink rewinds and renders again what the monitor may already have been given, and
// the estimates step by a millisecond or more (up to 3.4 ms over one run here). One
// median over the whole recording put those steps into the lead: each phase came out
// about a millisecond later than the one before. Reads of the recording's first
// second are left out: their latencies (up to 300 ms) are not settled yet.
//
// The latency is signed. A monitor's data leaves the sink when the sink renders it,
// ahead of playing it (by the sink's own latency), so a monitor stream's latency can
// be negative: the frame just read plays a moment from now (here about half of all
// reads; the simple API would report them as 0).
class MonitorClock {
public:
    explicit MonitorClock(std::string sink) : sink_(std::move(sink)) {}
    bool start()
    {
        const bool ok = stream_.open("clock-lead-bench", [this](pa_context* context) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSinkRate, 2};
            pa_stream* stream = pa_stream_new(context, "monitor", &spec, nullptr);
            if (stream == nullptr)
                return stream;
            pa_stream_set_read_callback(stream, &MonitorClock::onRead, this);
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            attr.fragsize = 240 * 8;  // 5 ms reads
            const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                 PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_record(stream, (sink_ + ".monitor").c_str(), &attr, flags) != 0) {
                pa_stream_unref(stream);
                return static_cast<pa_stream*>(nullptr);
            }
            return stream;
        });
        if (!ok)
            std::fprintf(stderr, "clock-lead: cannot record %s: %s\n", sink_.c_str(), stream_.error());
        return ok;
    }
    void stop() { stream_.close(); }

    // When the recording's first frame reached the sink, as the reads around `frame`
    // tell it: frame i reached it at firstFrameTime(i) + i / rate. Only after stop().
    double firstFrameTime(std::size_t frame) const
    {
        std::vector<double> near;
        for (std::size_t i = 0; i < readFrames_.size(); ++i)
            if (readFrames_[i] >= kSinkRate && readFrames_[i] + kSinkRate / 2 >= frame &&
                readFrames_[i] <= frame + kSinkRate / 2)
                near.push_back(estimates_[i]);
        return median(near.empty() ? estimates_ : near);
    }
    // How much the estimate moved over the recording (ms, first to last second).
    double driftMs() const
    {
        const std::size_t end = readFrames_.empty() ? 0 : readFrames_.back();
        return end < 2 * kSinkRate ? 0.0 : (firstFrameTime(end) - firstFrameTime(kSinkRate + kSinkRate / 2)) * 1000.0;
    }
    // How far the per-read estimates spread (ms, between the 10th and 90th percentile).
    double spreadMs() const { return (percentile(estimates_, 0.9) - percentile(estimates_, 0.1)) * 1000.0; }
    // Reads whose latency was negative, out of all.
    std::size_t negativeReads() const { return negative_; }
    std::size_t reads() const { return estimates_.size(); }
    const std::vector<float>& samples() const { return samples_; }  // channel 0: the renderer's clicks
    const std::vector<float>& ticks() const { return ticks_; }      // channel 1: the metronome's ticks

private:
    static double percentile(std::vector<double> v, double p)
    {
        if (v.empty())
            return 0;
        const auto at = v.begin() + std::ptrdiff_t(p * double(v.size() - 1));
        std::nth_element(v.begin(), at, v.end());
        return *at;
    }
    static double median(const std::vector<double>& v) { return percentile(v, 0.5); }

    // On the mainloop thread.
    static void onRead(pa_stream* stream, std::size_t, void* data)
    {
        auto* self = static_cast<MonitorClock*>(data);
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
            const double now = seconds(Clock::now());
            pa_usec_t usec = 0;
            int negative = 0;
            const bool timed = pa_stream_get_latency(stream, &usec, &negative) == 0;
            const std::size_t before = self->samples_.size();
            const std::size_t frames = length / 8;
            for (std::size_t f = 0; f < frames; ++f) {
                float sample[2] = {0, 0};  // a hole reads as silence
                if (bytes != nullptr)
                    std::memcpy(sample, static_cast<const std::uint8_t*>(bytes) + f * 8, sizeof sample);
                self->samples_.push_back(sample[0]);
                self->ticks_.push_back(sample[1]);
            }
            pa_stream_drop(stream);
            if (!timed)
                continue;
            // The latency is that of the first frame not yet dropped: this read's first.
            const double latency = double(usec) / 1e6;
            const double first = double(before) / kSinkRate;
            self->estimates_.push_back(now - (negative ? -latency : latency) - first);
            self->readFrames_.push_back(before);
            self->negative_ += negative != 0 && usec > 0 ? 1 : 0;
        }
    }

    std::string sink_;
    OwnStream stream_;
    std::vector<float> samples_;           // mainloop thread until stop()
    std::vector<float> ticks_;             // mainloop thread until stop()
    std::vector<double> estimates_;        // mainloop thread until stop()
    std::vector<std::size_t> readFrames_;  // the first frame of each read; mainloop thread until stop()
    std::size_t negative_ = 0;             // mainloop thread until stop()
};

// Plays a tick on channel 1 every kTickEveryMs into one sink while a rate is measured
// (with a buffer of 100 ms, so that it never writes late: a late write makes the sink
// rewind) and samples the stream's time (the server's timing of what the sink has
// played, interpolated by libpulse) against the steady clock. A tick written at stream time P reached the
// sink when the stream's time passed P. Found in the sink's monitor recording, the
// ticks tie the recording's frames to the sink's time line directly: a step in the
// recording (a rewind when a stream joins the sink) moves only the clicks between two
// ticks, where the monitor stream's own timing moves every estimate around it. The
// stream's time is read against the steady clock through a median (offsetAt), as the
// monitor's is.
// Threads: the mainloop thread writes the stream; the sampler thread reads its time
// under the mainloop lock; the results are read only after stop().
class Metronome {
public:
    static constexpr unsigned kTickEveryMs = 50;
    static constexpr std::size_t kTickFrames = std::size_t(kSinkRate) * kTickEveryMs / 1000;
    static constexpr float kTick = 0.5f;

    explicit Metronome(std::string sink) : sink_(std::move(sink)) {}
    ~Metronome() { stop(); }

    bool start()
    {
        const bool ok = stream_.open("clock-lead-metronome", [this](pa_context* context) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSinkRate, 2};
            pa_stream* stream = pa_stream_new(context, "metronome", &spec, nullptr);
            if (stream == nullptr)
                return stream;
            pa_stream_set_write_callback(stream, &Metronome::onWrite, this);
            pa_stream_set_underflow_callback(stream, &Metronome::onUnderflow, this);
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            attr.tlength = kSinkRate / 10 * 8;  // 100 ms
            attr.prebuf = std::uint32_t(-1);
            attr.minreq = std::uint32_t(-1);
            attr.fragsize = std::uint32_t(-1);
            // Kept on its sink when the default sink changes (PulseAudio 16 moved it with
            // the renderer's stream otherwise, and its ticks came in doubles on the other).
            const auto flags =
                pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_playback(stream, sink_.c_str(), &attr, flags, nullptr, nullptr) != 0) {
                pa_stream_unref(stream);
                return static_cast<pa_stream*>(nullptr);
            }
            return stream;
        });
        if (ok)
            sampler_ = std::thread([this] { sample(); });
        else
            std::fprintf(stderr, "clock-lead: cannot play the metronome on %s: %s\n", sink_.c_str(), stream_.error());
        return ok;
    }

    // The sampler first, which reads the stream under the mainloop lock.
    void stop()
    {
        stopping_.store(true);
        if (sampler_.joinable())
            sampler_.join();
        stream_.close();
    }

    // Steady-clock time less the stream's time, around steady-clock time `t`: the median
    // of the samples within half a second of it (each sample is off by the jitter of
    // libpulse's interpolation, a millisecond or more; the sink plays on the same clock,
    // so the difference holds still but for an underflow); NaN outside what was
    // sampled. Only after stop().
    double offsetAt(double t) const
    {
        auto from = std::lower_bound(samples_.begin(), samples_.end(), t - 0.5,
                                     [](const std::pair<double, double>& p, double v) { return p.first < v; });
        std::vector<double> near;
        for (auto it = from; it != samples_.end() && it->first <= t + 0.5; ++it)
            near.push_back(it->first - it->second);
        if (near.size() < 100)
            return NAN;
        std::nth_element(near.begin(), near.begin() + std::ptrdiff_t(near.size() / 2), near.end());
        return near[near.size() / 2];
    }
    std::size_t underflows() const { return underflows_.load(); }

private:
    // On the sampler thread: (steady time, stream time) every millisecond, kept only
    // once the stream's time moves (libpulse keeps it monotonic).
    void sample()
    {
        samples_.reserve(400000);
        while (!stopping_.load()) {
            stream_.lock();
            pa_usec_t usec = 0;
            const double before = seconds(Clock::now());
            const bool timed = pa_stream_get_time(stream_.stream(), &usec) == 0;
            const double after = seconds(Clock::now());
            stream_.unlock();
            const double streamSeconds = double(usec) / 1e6;
            if (timed && usec > 0 && (samples_.empty() || streamSeconds > samples_.back().second))
                samples_.push_back({(before + after) / 2, streamSeconds});
            std::this_thread::sleep_for(1ms);
        }
    }

    static void onUnderflow(pa_stream*, void* self) { ++static_cast<Metronome*>(self)->underflows_; }
    // On the mainloop thread: silence, with a tick on channel 1 at every kTickEveryMs of
    // stream time.
    static void onWrite(pa_stream* stream, std::size_t bytes, void* data)
    {
        auto* self = static_cast<Metronome*>(data);
        void* buffer = nullptr;
        std::size_t size = bytes / 8 * 8;
        if (size == 0 || pa_stream_begin_write(stream, &buffer, &size) != 0 || buffer == nullptr)
            return;
        size = size / 8 * 8;
        auto* frames = static_cast<float*>(buffer);
        for (std::size_t f = 0; f < size / 8; ++f, ++self->written_) {
            frames[2 * f] = 0.0f;
            frames[2 * f + 1] = self->written_ % kTickFrames == 0 ? kTick : 0.0f;
        }
        pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::string sink_;
    OwnStream stream_;
    std::uint64_t written_ = 0;  // frames written; mainloop thread
    std::atomic<std::size_t> underflows_{0};
    std::atomic<bool> stopping_{false};
    std::thread sampler_;
    std::vector<std::pair<double, double>> samples_;  // sampler thread until stop()
};

// Times (on the steady clock) at which clicks reached the sink, from a recording and
// the sink's metronome: each click is timed from the last tick before it (the tick's
// own time from the metronome's stream, the frames between at the sink's rate). The
// tick a recorded one is comes from the monitor's own timing, which is good to a few
// milliseconds, well within the ticks' spacing. `steps` counts neighbouring ticks
// whose recorded distance differs from their distance in time by over a millisecond:
// where the recording stepped. A click between two such ticks is left out (counted in
// `leftOut`): which side of the step it lies on, the recording does not tell.
std::vector<double> clickArrivalsByTicks(const MonitorClock& monitor, const Metronome& metronome, std::size_t* steps,
                                         std::size_t* leftOut)
{
    const auto& ticks = monitor.ticks();
    std::vector<std::pair<std::size_t, double>> anchors;  // recorded frame, steady time
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        if (std::fabs(ticks[i] - Metronome::kTick) > 0.05f)
            continue;
        const double rough = monitor.firstFrameTime(i) + double(i) / kSinkRate;
        const double offset = metronome.offsetAt(rough);
        if (std::isnan(offset))
            continue;
        const double tick = Metronome::kTickEveryMs / 1000.0;
        anchors.push_back({i, std::round((rough - offset) / tick) * tick + offset});
    }
    *steps = 0;
    *leftOut = 0;
    for (std::size_t a = 1; a < anchors.size(); ++a) {
        const double recorded = double(anchors[a].first - anchors[a - 1].first) / kSinkRate;
        if (std::fabs(recorded - (anchors[a].second - anchors[a - 1].second)) > 0.001)
            ++*steps;
    }
    std::vector<double> arrivals;
    for (const std::size_t peak : clickPeaks(monitor.samples())) {
        auto after = std::upper_bound(anchors.begin(), anchors.end(), peak,
                                      [](std::size_t v, const auto& anchor) { return v < anchor.first; });
        if (after == anchors.begin() || after == anchors.end())
            continue;
        const auto& before = *(after - 1);
        const double fromBefore = before.second + double(peak - before.first) / kSinkRate;
        const double fromAfter = after->second - double(after->first - peak) / kSinkRate;
        // Ticks on either side, and the two agree: no step lies between them.
        if (after->first - before.first <= Metronome::kTickFrames * 3 / 2 && std::fabs(fromBefore - fromAfter) <= 0.001)
            arrivals.push_back(fromBefore);
        else
            ++*leftOut;
    }
    return arrivals;
}

// Times (on the steady clock) at which clicks reached the sink, from a recording.
std::vector<double> clickArrivals(const MonitorClock& monitor)
{
    std::vector<double> arrivals;
    for (const std::size_t peak : clickPeaks(monitor.samples()))
        arrivals.push_back(monitor.firstFrameTime(peak) + double(peak) / kSinkRate);
    return arrivals;
}

// The host side: the renderer with the test host's objects, a feeder of its own that
// keeps the client port two buffers ahead, the host clock kept as a player keeps it
// (the renderer's time base plus an offset re-based at seeks), and a sampler of that
// clock against the steady clock.
class Session {
public:
    explicit Session(unsigned rate) : rate_(rate), bufferMs_(rate % 100 == 0 ? 10 : rate % 50 == 0 ? 20 : 40) {}

    bool start()
    {
        renderer_ = new QAV::Sonvelt(&pluginHost_);
        auto* component = static_cast<QAV::ComponentInterface*>(renderer_);
        if (!component->create(&host_))
            return false;
        timeBase_ = host_.clock().timeBase();
        host_.clock().setSource([this] { return hostTime(); });
        format_.subtype = QAV::SUBTYPE_FLOAT;
        format_.mediaType = QAV::MEDIA_TYPE_AUDIO;
        port_ = static_cast<QAV::OutputInterface*>(renderer_)->openPort(QAV::MEDIA_TYPE_AUDIO, &format_, &descriptor_);
        if (port_ == nullptr)
            return false;
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client_);
        port_->sendEvent(QAV::EVENT_ATTACH, &attach);
        QAV::AudioProperties properties;
        properties.sampleRate = rate_;
        properties.channels = 2;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        if (!port_->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value))
            return false;
        feeder_ = std::thread([this] { feed(); });
        sampler_ = std::thread([this] { sample(); });
        const auto deadline = Clock::now() + 5s;
        while (!port_->query(QAV::QUERY_PREROLL, 0)) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        port_->sendEvent(QAV::EVENT_START, nullptr);
        return true;
    }

    void pause() { port_->sendEvent(QAV::EVENT_PAUSE, nullptr); }
    void resume() { port_->sendEvent(QAV::EVENT_START, nullptr); }
    // Jumps `ms` ahead in the stream, as a player seeks: pause, flush, re-base the
    // clock at the new position, feed from there, start.
    void seekAhead(std::uint32_t ms)
    {
        pause();
        {
            std::lock_guard<std::mutex> lock(feedMutex_);
            port_->sendEvent(QAV::EVENT_FLUSH, nullptr);
            QAV::PropertyValue left;
            while (client_.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
                static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
            nextMs_ = ((hostTime() + ms) / bufferMs_) * bufferMs_;
            offset_.store(nextMs_ - timeBase_->getMediaTime());
        }
        resume();
    }

    // With the manually pumped device: one engine pass once the feeder has filled the
    // queue (while the stream plays); appends the mix's first channel to `out` and
    // answers the host's clock after the pass, from what the renderer has handed over
    // (ms, not rounded) and the host's offset.
    double pumpPass(std::vector<float>& out)
    {
        const auto deadline = Clock::now() + 2s;
        while (renderer_->playing.load() && renderer_->bufferQueue.count() < QAV::BufferQueue::kCapacity &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(200us);
        std::vector<float> mix(kSinkRate / 100 * 2);
        std::size_t frames = 0;
        SonveltRunEnginePassForTesting(renderer_->engine.load(), mix.data(), &frames);
        for (std::size_t f = 0; f < frames; ++f)
            out.push_back(mix[2 * f]);
        const double rate = renderer_->bytesPerSecond.load();
        const double offset = double(std::int32_t(offset_.load()));  // the host's re-basing
        boost::lock_guard<boost::recursive_mutex> guard(renderer_->clockLock);
        return rate == 0 ? 0 : double(renderer_->bytesSubmitted) * 1000.0 / rate + offset;
    }

    void stop()
    {
        stop_.store(true);
        if (feeder_.joinable())
            feeder_.join();
        if (sampler_.joinable())
            sampler_.join();
        if (renderer_ != nullptr) {
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
            port_->sendEvent(QAV::EVENT_FLUSH, nullptr);
            port_->sendEvent(QAV::EVENT_DETACH, nullptr);
            static_cast<QAV::ComponentInterface*>(renderer_)->destroy();
            renderer_->release();
            renderer_ = nullptr;
        }
        QAV::PropertyValue left;
        while (client_.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
            static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
    }

    // The host clock at steady-clock time `t`, interpolated between samples; -1e9
    // outside what was sampled.
    double hostTimeAt(double t) const
    {
        auto it = std::lower_bound(samples_.begin(), samples_.end(), t,
                                   [](const auto& s, double v) { return s.first < v; });
        if (it == samples_.begin() || it == samples_.end())
            return -1e9;
        const auto& [t1, m1] = *it;
        const auto& [t0, m0] = *(it - 1);
        return m0 + (m1 - m0) * (t - t0) / (t1 - t0);
    }

    // How far the host clock strays from steady time between steady-clock times `from`
    // and `to`: the spread (ms) of the clock less the steady time over the samples
    // there, 1st to 99th percentile. A clock that keeps the device's pace spreads by
    // about its tick (1 ms) and a pass's jitter; the rest of a phase's spread of leads
    // is when the clicks arrived.
    double clockSpreadMs(double from, double to) const
    {
        std::vector<double> offsets;
        for (const auto& [t, media] : samples_)
            if (t >= from && t <= to)
                offsets.push_back(media - t * 1000.0);
        if (offsets.size() < 100)
            return NAN;
        std::sort(offsets.begin(), offsets.end());
        return offsets[offsets.size() * 99 / 100] - offsets[offsets.size() / 100];
    }

    // How often the renderer's queue was seen empty while its voice played a lined-up
    // stream, so far (not the silence after a flush, before the stream lines up again).
    // A pass that finds the queue short plays silence for the rest and the clock counts
    // it, and the stream goes on where it was, so every later click leads by that much
    // more until a seek lines the stream up again: a phase that comes out a few
    // milliseconds high with the queue seen dry in it is the feed, not the device or
    // the clock.
    unsigned dryQueueSightings() const { return drySightings_.load(); }

private:
    std::uint32_t hostTime() const { return timeBase_->getMediaTime() + offset_.load(); }

    void feed()
    {
        const std::size_t frames = std::size_t(rate_) * bufferMs_ / 1000;
        while (!stop_.load()) {
            {
                std::lock_guard<std::mutex> lock(feedMutex_);
                if (client_.pending() < 2) {
                    std::vector<std::uint8_t> bytes(frames * 2 * sizeof(float), 0);
                    // A click at every kClickEveryMs + kClickOffsetMs of media time.
                    for (std::uint32_t ms = nextMs_; ms < nextMs_ + bufferMs_; ++ms) {
                        if (ms % kClickEveryMs != kClickOffsetMs)
                            continue;
                        const std::size_t at = std::size_t(ms - nextMs_) * rate_ / 1000;
                        const float click = 0.9f;  // channel 0 only: channel 1 carries the metronome
                        std::memcpy(&bytes[at * 8], &click, 4);
                    }
                    client_.push(ledger_.make(std::move(bytes), nextMs_, bufferMs_));
                    nextMs_ += bufferMs_;
                    continue;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    void sample()
    {
        samples_.reserve(200000);
        bool wasDry = false;
        while (!stop_.load()) {
            const double before = seconds(Clock::now());
            const double media = hostTime();
            const double after = seconds(Clock::now());
            if (after - before < 200e-6)  // not a read that the scheduler cut in two
                samples_.push_back({(before + after) / 2, media});
            const bool dry = renderer_->voiceRunning.load() && renderer_->aligned.load() &&
                             renderer_->bufferQueue.count() == 0;
            if (dry && !wasDry)
                drySightings_.fetch_add(1);
            wasDry = dry;
            std::this_thread::sleep_for(500us);
        }
    }

    const unsigned rate_;
    const std::uint32_t bufferMs_;
    TestPluginHost pluginHost_;
    TestComponentHost host_;
    TestStreamDescriptor descriptor_{7};
    TestClientPort client_;
    BufferLedger ledger_;
    QAV::MediaFormat format_;
    QAV::Sonvelt* renderer_ = nullptr;
    QAV::PortInterface* port_ = nullptr;
    QAV::TimeBaseInterface* timeBase_ = nullptr;
    std::atomic<std::uint32_t> offset_{0};
    std::mutex feedMutex_;
    std::uint32_t nextMs_ = 0;  // guarded by feedMutex_
    std::atomic<bool> stop_{false};
    std::thread feeder_;
    std::thread sampler_;
    std::vector<std::pair<double, double>> samples_;  // sampler thread until stop()
    std::atomic<unsigned> drySightings_{0};           // the sampler thread counts
};

struct Phase {
    const char* name = "";
    double from = 0, to = 0;           // steady-clock times of the phase's clicks
    std::vector<double> leads;         // clicks timed by the metronome
    std::vector<double> monitorLeads;  // the same clicks timed by the monitor stream's own latency
    std::vector<double> server;        // the server's latency figure for the stream (ms), sampled
    std::vector<double> buffered;      // its buffer part alone (ms), sampled with it
    std::vector<double> arrivals;      // each click's arrival less its media time (ms, steady time)
    double clockSpread = NAN;          // Session::clockSpreadMs over the phase
    unsigned dry = 0;                  // times the renderer's queue was seen empty in it
};

struct Stats {
    double mean = 0, min = 0, max = 0;
    std::size_t count = 0;
};

double medianOf(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

Stats statsOf(const std::vector<double>& v)
{
    Stats s;
    s.count = v.size();
    if (v.empty())
        return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    for (double x : v)
        s.mean += x / double(v.size());
    return s;
}

// The server's view of the renderer's stream: buffer latency plus sink latency (ms) of
// the sink input named "Sonvelt", and the buffer latency alone in `buffered`; NaN when
// there is none. Asked over a connection of the benchmark's own, opened once: a pactl
// run for each sample (a process started, connected and authenticated every 400 ms)
// disturbed the timing it sampled. Without it, the clicks of one phase spread over
// 1-1.5 ms at most rates where they had spread over 2-7 with it (five rates, one run
// each way). Threads: sample() on the benchmark's thread; the answer's callback on
// the connection's mainloop thread, under its lock.
class ServerFigure {
public:
    bool start() { return connection_.open("clock-lead server figure", nullptr); }

    double sample(double* buffered)
    {
        struct Answer {
            const OwnStream* connection;
            double total = NAN, buffered = NAN;
        } answer{&connection_};
        auto cb = [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
            auto* self = static_cast<Answer*>(user);
            if (eol != 0 || info == nullptr) {
                self->connection->signal();
                return;
            }
            const char* name = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME);
            if (name != nullptr && std::strcmp(name, "Sonvelt") == 0) {
                self->buffered = double(info->buffer_usec) / 1000.0;
                self->total = double(info->buffer_usec + info->sink_usec) / 1000.0;
            }
        };
        connection_.lock();
        pa_operation* op = pa_context_get_sink_input_info_list(connection_.context(), cb, &answer);
        // A connection that fails cancels the operation and signals through its state.
        while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            connection_.wait();
        if (op != nullptr)
            pa_operation_unref(op);
        connection_.unlock();
        *buffered = answer.buffered;
        return answer.total;
    }

private:
    OwnStream connection_;
};

pid_t keepAlive(const PulseDaemon& daemon, const char* sink)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("pacat", "pacat", ("--server=" + daemon.serverAddress()).c_str(), "-d", sink, "--latency-msec=10",
                 "--format=float32le", "--rate=48000", "--channels=2", "/dev/zero", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Plays one rate through its phases; answers the phases with their leads (ms).
std::vector<Phase> measure(const PulseDaemon& daemon, ServerFigure& server, unsigned rate)
{
    daemon.setDefaultSink("alpha");
    std::this_thread::sleep_for(300ms);
    Metronome onAlpha("alpha"), onBeta("beta");
    MonitorClock alpha("alpha"), beta("beta");
    std::vector<Phase> phases(5);
    const char* const names[] = {"steady", "after pause", "after seek", "after device change", "after changing back"};
    for (std::size_t i = 0; i < phases.size(); ++i)
        phases[i].name = names[i];
    if (!onAlpha.start() || !onBeta.start() || !alpha.start() || !beta.start())
        return phases;
    // The metronomes' timing and the monitors' latencies settle over their first second
    // (the first monitor reads have latencies of up to 300 ms); the clicks come after.
    std::this_thread::sleep_for(1500ms);
    Session session(rate);
    if (!session.start()) {
        std::fprintf(stderr, "clock-lead: the renderer did not start at %u Hz\n", rate);
        session.stop();
        return phases;
    }
    auto mark = [] { return seconds(Clock::now()); };
    // Holds a phase for `length`, sampling the server's latency figure every 400 ms
    // once the phase's clicks count.
    auto hold = [&](Phase& phase, Clock::duration length) {
        const auto end = Clock::now() + length;
        const unsigned dryBefore = session.dryQueueSightings();
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::min<Clock::duration>(400ms, end - Clock::now()));
            if (mark() >= phase.from && Clock::now() < end) {
                double buffered = NAN;
                phase.server.push_back(server.sample(&buffered));
                phase.buffered.push_back(buffered);
            }
        }
        phase.to = mark();
        phase.dry = session.dryQueueSightings() - dryBefore;
    };
    // Each phase's clicks are taken from 0.5 s after its event until its end.
    phases[0].from = mark() + 0.5;
    hold(phases[0], 4s);
    session.pause();
    std::this_thread::sleep_for(500ms);
    session.resume();
    phases[1].from = mark() + 0.5;
    hold(phases[1], 2s);
    session.seekAhead(2000);
    phases[2].from = mark() + 0.5;
    hold(phases[2], 2s);
    daemon.setDefaultSink("beta");
    phases[3].from = mark() + 1.0;  // the renderer moves to the new sink
    hold(phases[3], 3s);
    daemon.setDefaultSink("alpha");
    phases[4].from = mark() + 1.0;
    hold(phases[4], 3s);
    std::this_thread::sleep_for(300ms);  // the last clicks reach the monitors
    alpha.stop();
    beta.stop();
    onAlpha.stop();
    onBeta.stop();
    session.stop();

    for (const MonitorClock* monitor : {&alpha, &beta})
        std::printf("%8u  monitor of %s: %zu reads, %zu with a negative latency; frame-0 estimates spread %.2f ms "
                    "(10th to 90th percentile) and moved %+.2f ms over the recording\n",
                    rate, monitor == &alpha ? "alpha" : "beta", monitor->reads(), monitor->negativeReads(),
                    monitor->spreadMs(), monitor->driftMs());
    std::size_t stepsOnAlpha = 0, stepsOnBeta = 0, leftOutOnAlpha = 0, leftOutOnBeta = 0;
    std::vector<double> byTicks = clickArrivalsByTicks(alpha, onAlpha, &stepsOnAlpha, &leftOutOnAlpha);
    const std::vector<double> byTicksOnBeta = clickArrivalsByTicks(beta, onBeta, &stepsOnBeta, &leftOutOnBeta);
    byTicks.insert(byTicks.end(), byTicksOnBeta.begin(), byTicksOnBeta.end());
    std::vector<double> byMonitor = clickArrivals(alpha);
    const std::vector<double> byMonitorOnBeta = clickArrivals(beta);
    byMonitor.insert(byMonitor.end(), byMonitorOnBeta.begin(), byMonitorOnBeta.end());
    std::printf("%8u  metronomes: %zu underflows on alpha, %zu on beta; the recordings stepped %zu times on alpha, "
                "%zu on beta (clicks left out there: %zu and %zu)\n",
                rate, onAlpha.underflows(), onBeta.underflows(), stepsOnAlpha, stepsOnBeta, leftOutOnAlpha,
                leftOutOnBeta);
    for (const bool timedByTicks : {true, false}) {
        for (double arrival : timedByTicks ? byTicks : byMonitor) {
            const double clock = session.hostTimeAt(arrival);
            if (clock < 0)
                continue;
            // The click this is: the one whose media time lies closest 40 ms before the
            // clock (clicks are 200 ms apart, leads well within +-100 ms of that).
            const double k = std::round((clock - 40.0 - kClickOffsetMs) / kClickEveryMs);
            const double media = k * kClickEveryMs + kClickOffsetMs;
            for (auto& phase : phases)
                if (arrival >= phase.from && arrival <= phase.to) {
                    (timedByTicks ? phase.leads : phase.monitorLeads).push_back(clock - media);
                    if (timedByTicks)
                        phase.arrivals.push_back(arrival * 1000.0 - media);
                }
        }
    }
    for (auto& phase : phases)
        phase.clockSpread = session.clockSpreadMs(phase.from, phase.to);
    return phases;
}

// The engine's part alone: the renderer on the manually pumped device, as if the device
// played each pass's frames the moment the pass ran. The lead of a click is the clock
// after its pass plus the time from the pass's start to the click's frame, less the
// click's media time: one pass (what the renderer hands over ahead of playing it) plus
// what the voice reads ahead of what it plays. Exact, free of any server's timing; the
// run pauses and seeks on the way, so min and max cover those too.
Stats engineLead(unsigned rate)
{
    SonveltUseManualDeviceForTesting(kSinkRate, 2);
    std::vector<double> leads;
    {
        Session session(rate);
        if (session.start()) {
            std::vector<float> out;
            std::vector<double> clockAfter;
            // 1 s steady, 0.2 s paused, 0.8 s on, a seek 2 s ahead, 1 s on.
            for (int pass = 0; pass < 420; ++pass) {
                if (pass == 100)
                    session.pause();
                if (pass == 120)
                    session.resume();
                if (pass == 200)
                    session.seekAhead(2000);
                clockAfter.push_back(session.pumpPass(out));
            }
            constexpr std::size_t kQuantum = kSinkRate / 100;
            for (const std::size_t peak : clickPeaks(out)) {
                const std::size_t pass = peak / kQuantum;
                const double clock = clockAfter[pass] + double(peak - pass * kQuantum) * 1000.0 / kSinkRate;
                const double k = std::round((clock - 10.0 - kClickOffsetMs) / kClickEveryMs);
                leads.push_back(clock - (k * kClickEveryMs + kClickOffsetMs));
            }
        }
        session.stop();
    }
    SonveltUseDefaultDevice();
    return statsOf(leads);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<unsigned> rates = {48000, 1000, 8000, 11025, 22050, 32000, 44100, 96000, 192000, 200000};
    if (argc > 1) {
        rates.clear();
        for (int i = 1; i < argc; ++i)
            rates.push_back(unsigned(std::atoi(argv[i])));
    }
    std::printf("engine lead on a device without latency (the manual device): clock at a click's frame less its "
                "media time (ms)\n");
    std::printf("%8s  %6s %8s %8s %8s  %s\n", "rate", "clicks", "mean", "min", "max", "over 48 kHz");
    double engineReference = NAN;
    for (unsigned rate : rates) {
        const Stats s = engineLead(rate);
        if (rate == kSinkRate)
            engineReference = s.mean;
        std::printf("%8u  %6zu %8.2f %8.2f %8.2f  %+.2f ms: %s\n", rate, s.count, s.mean, s.min, s.max,
                    s.mean - engineReference,
                    s.count >= 10 && s.max - s.min <= 1.0 && s.mean - engineReference <= 5.0 ? "met" : "NOT met");
        std::fflush(stdout);
    }

    PulseDaemon daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "clock-lead: the private PulseAudio daemon did not start: %s\n", daemon.error().c_str());
        return 2;
    }
    const pid_t keepAlpha = keepAlive(daemon, "alpha"), keepBeta = keepAlive(daemon, "beta");
    std::this_thread::sleep_for(500ms);
    ServerFigure server;
    if (!server.start()) {
        std::fprintf(stderr, "clock-lead: no connection to the private daemon for the server's figures\n");
        return 2;
    }

    std::printf("clock lead: the host's clock when a click reaches the sink, less the click's media time (ms)\n");
    std::printf("%8s  %-20s %6s %8s %8s %8s  %8s  %s\n", "rate", "phase", "clicks", "mean", "min", "max", "monitor",
                "server's figure for the stream, median (min .. max), and its buffer part's median");
    double reference = NAN;  // the median of every click's lead at 48 kHz
    bool allMet = true;
    for (unsigned rate : rates) {
        const std::vector<Phase> phases = measure(daemon, server, rate);
        const Stats steady = statsOf(phases[0].leads);
        std::vector<double> all;
        for (const Phase& phase : phases)
            all.insert(all.end(), phase.leads.begin(), phase.leads.end());
        const double median = medianOf(all);
        if (rate == kSinkRate && !all.empty())
            reference = median;
        bool met = steady.count >= 5;
        for (const Phase& phase : phases) {
            const Stats s = statsOf(phase.leads);
            const Stats figure = statsOf(phase.server);
            const Stats arrivals = statsOf(phase.arrivals);
            std::printf("%8u  %-20s %6zu %8.2f %8.2f %8.2f  %8.2f  %.2f (%.2f .. %.2f), buffer %.2f; queue dry %u; "
                        "spread of the clock %.2f, of the arrivals %.2f\n",
                        rate, phase.name, s.count, s.mean, s.min, s.max, statsOf(phase.monitorLeads).mean,
                        medianOf(phase.server), figure.min, figure.max, medianOf(phase.buffered), phase.dry,
                        phase.clockSpread, arrivals.max - arrivals.min);
            met = met && s.count >= 3 && s.max - s.min <= 4.0 && std::fabs(s.mean - steady.mean) <= 3.0;
        }
        const double overDevice = median - reference;
        const bool leadMet = !std::isnan(overDevice) && overDevice <= 5.0;
        allMet = allMet && met && leadMet;
        std::printf("%8u  lead over the 48 kHz lead (medians of all clicks): %+.2f ms (target <= +5 ms: %s); constant "
                    "(spread <= 4 ms, "
                    "within 3 ms after pause, seek, device change): %s\n",
                    rate, overDevice, leadMet ? "met" : "NOT met", met ? "met" : "NOT met");
        std::fflush(stdout);
    }
    for (pid_t pid : {keepAlpha, keepBeta}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::printf("all rates: %s\n", allMet ? "met" : "NOT met");
    return 0;
}
