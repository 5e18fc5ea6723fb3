// The PulseAudio backend: one playback stream on the server's default sink, float32 at
// the sink's own rate and channel count (standard WAVE channel order), low latency.
//
// Threads: the libpulse threaded mainloop runs every PulseAudio callback; those only
// signal the mainloop (they record nothing that is not also readable through the
// context and stream states). The opening thread, and later the engine's processing
// thread in waitWritable/write, do all work under the mainloop lock and re-check the
// context and stream health after every wait. interrupt() may come from any thread:
// interrupted_ is atomic and it signals under the mainloop lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>

#include "audio_device.h"
#include "pulse_routing.h"
#include "sample_format.h"
#include "xaudio2.h"

namespace sonvelt::xaudio2 {
namespace {

constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
constexpr unsigned kTargetLatencyMs = 30;  // server-side buffer: three engine passes, audible within ~30 ms
constexpr unsigned kRequestMs = 10;        // one engine pass

// A connected context on its own threaded mainloop. Every member function but the
// constructor and destructor expects the mainloop lock to be held.
class PulseConnection {
public:
    PulseConnection() = default;
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    ~PulseConnection()
    {
        if (loop_ == nullptr)
            return;
        pa_threaded_mainloop_lock(loop_);
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Connects to the server libpulse finds in the usual way (PULSE_SERVER, the user's
    // runtime directory), never spawning one. On success the mainloop lock is held.
    bool connect()
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr)
            return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Sonvelt");
        if (context_ == nullptr)
            return false;
        pa_context_set_state_callback(context_, &PulseConnection::signal, this);
        if (pa_threaded_mainloop_start(loop_) < 0)
            return false;
        pa_threaded_mainloop_lock(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeoutUsec,
                                                     &PulseConnection::timeout, this);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || timedOut_)
                break;
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer != nullptr)
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        return true;
    }

    bool healthy() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Waits for `op` to finish (or the connection to fail) and drops it.
    bool await(pa_operation* op)
    {
        if (op == nullptr)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && healthy())
            pa_threaded_mainloop_wait(loop_);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done && healthy();
    }

    std::string defaultSinkName()
    {
        std::string name;
        auto cb = [](pa_context*, const pa_server_info* info, void* user) {
            auto* self = static_cast<Query<std::string>*>(user);
            if (info != nullptr && info->default_sink_name != nullptr)
                self->value = info->default_sink_name;
            pa_threaded_mainloop_signal(self->loop, 0);
        };
        Query<std::string> query{loop_, {}};
        if (!await(pa_context_get_server_info(context_, cb, &query)))
            return {};
        return query.value;
    }

    bool sinkFormat(const std::string& sink, pa_sample_spec* spec)
    {
        auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* self = static_cast<Query<pa_sample_spec>*>(user);
            if (eol == 0 && info != nullptr) {
                self->value = info->sample_spec;
                self->found = true;
            }
            pa_threaded_mainloop_signal(self->loop, 0);
        };
        Query<pa_sample_spec> query{loop_, {}};
        if (!await(pa_context_get_sink_info_by_name(context_, sink.c_str(), cb, &query)) || !query.found)
            return false;
        *spec = query.value;
        return true;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    static void signal(pa_context*, void* user)
    {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(user)->loop_, 0);
    }

private:
    template <typename T>
    struct Query {
        pa_threaded_mainloop* loop;
        T value;
        bool found = false;
    };

    static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user)
    {
        auto* self = static_cast<PulseConnection*>(user);
        self->timedOut_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool timedOut_ = false;  // written by the mainloop thread under the mainloop lock
};

// The server's names for the engine's default layouts (sample_format.h), so that
// what the mixer calls the side-left channel plays on the side-left speaker.
pa_channel_map channelMap(unsigned channels)
{
    static constexpr pa_channel_position_t named[kUnknownSpeaker] = {
        PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
        PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
        PA_CHANNEL_POSITION_REAR_CENTER, PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT,
        PA_CHANNEL_POSITION_TOP_CENTER, PA_CHANNEL_POSITION_TOP_FRONT_LEFT, PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT, PA_CHANNEL_POSITION_TOP_REAR_CENTER,
        PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
    };
    pa_channel_map map;
    pa_channel_map_init(&map);
    map.channels = std::uint8_t(channels);
    const std::vector<Speaker> layout = defaultLayout(channels);
    unsigned aux = 0;
    for (unsigned c = 0; c < channels; ++c) {
        if (channels == 1)
            map.map[c] = PA_CHANNEL_POSITION_MONO;
        else if (layout[c] < kUnknownSpeaker)
            map.map[c] = named[layout[c]];
        else
            map.map[c] = pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + aux++);
    }
    return map;
}

class PulseDevice final : public OutputDevice {
public:
    ~PulseDevice() override
    {
        if (connection_.loop() == nullptr)
            return;
        pa_threaded_mainloop_lock(connection_.loop());
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_threaded_mainloop_unlock(connection_.loop());
    }

    HRESULT open(DeviceFormat requested)
    {
        if (!connection_.connect())
            return XAUDIO2_E_NO_DEVICE;
        // The mainloop lock is held from here on until the end of open.
        const HRESULT result = openLocked(requested);
        pa_threaded_mainloop_unlock(connection_.loop());
        return result;
    }

    DeviceFormat format() const override { return format_; }

    Wait waitWritable(std::size_t frames) override
    {
        const std::size_t bytes = frames * frameBytes_;
        pa_threaded_mainloop_lock(connection_.loop());
        Wait result = Wait::Ready;
        for (;;) {
            if (interrupted_.load()) {
                result = Wait::Interrupted;
                break;
            }
            if (!healthyLocked()) {
                result = Wait::Lost;
                break;
            }
            const std::size_t writable = pa_stream_writable_size(stream_);
            if (writable == std::size_t(-1)) {
                result = Wait::Lost;
                break;
            }
            if (writable >= bytes)
                break;
            pa_threaded_mainloop_wait(connection_.loop());
        }
        pa_threaded_mainloop_unlock(connection_.loop());
        return result;
    }

    bool write(const float* data, std::size_t frames) override
    {
        pa_threaded_mainloop_lock(connection_.loop());
        bool ok = healthyLocked() &&
                  pa_stream_write(stream_, data, frames * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE) == 0;
        pa_threaded_mainloop_unlock(connection_.loop());
        return ok;
    }

    void interrupt() override
    {
        interrupted_.store(true);
        pa_threaded_mainloop_lock(connection_.loop());
        pa_threaded_mainloop_signal(connection_.loop(), 0);
        pa_threaded_mainloop_unlock(connection_.loop());
    }

private:
    HRESULT openLocked(DeviceFormat requested)
    {
        const std::string sink = connection_.defaultSinkName();
        pa_sample_spec sinkSpec{};
        if (sink.empty() || !connection_.sinkFormat(sink, &sinkSpec))
            return XAUDIO2_E_NO_DEVICE;

        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = requested.rate != 0 ? requested.rate : sinkSpec.rate;
        spec.channels = std::uint8_t(requested.channels != 0 ? requested.channels : sinkSpec.channels);
        if (!pa_sample_spec_valid(&spec))
            return XAUDIO2_E_INVALID_CALL;
        const pa_channel_map map = channelMap(spec.channels);
        if (!pa_channel_map_valid(&map))
            return XAUDIO2_E_INVALID_CALL;

        stream_ = routing_.create(connection_.context(), &spec, &map);
        if (stream_ == nullptr)
            return XAUDIO2_E_NO_DEVICE;
        pa_stream_set_state_callback(stream_, &PulseDevice::signalStream, connection_.loop());
        pa_stream_set_write_callback(stream_, &PulseDevice::signalWrite, connection_.loop());

        frameBytes_ = pa_frame_size(&spec);
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatencyMs * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(pa_usec_to_bytes(kRequestMs * PA_USEC_PER_MSEC, &spec));
        attr.fragsize = std::uint32_t(-1);
        if (routing_.connect(stream_, connection_.loop(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return XAUDIO2_E_NO_DEVICE;
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state) || !connection_.healthy())
                return XAUDIO2_E_NO_DEVICE;
            pa_threaded_mainloop_wait(connection_.loop());
        }
        format_.rate = spec.rate;
        format_.channels = spec.channels;
        return S_OK;
    }

    bool healthyLocked() const
    {
        return connection_.healthy() && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    static void signalStream(pa_stream*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signalWrite(pa_stream*, std::size_t, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    PulseConnection connection_;
    pa_stream* stream_ = nullptr;  // under the mainloop lock after open
    DeviceFormat format_;          // fixed after open
    std::size_t frameBytes_ = 0;   // fixed after open
    std::atomic<bool> interrupted_{false};
    pulse::RoutedStream routing_;  // after connection_: unregisters while its mainloop runs
};

}  // namespace

HRESULT openPulseDevice(DeviceFormat requested, std::unique_ptr<OutputDevice>* device)
{
    auto pulse = std::make_unique<PulseDevice>();
    const HRESULT result = pulse->open(requested);
    if (FAILED(result))
        return result;
    *device = std::move(pulse);
    return S_OK;
}

std::string describeDefaultPulseSink()
{
    PulseConnection connection;
    if (!connection.connect())
        return {};
    std::string name = connection.defaultSinkName();
    pa_threaded_mainloop_unlock(connection.loop());
    return name;
}

}  // namespace sonvelt::xaudio2
