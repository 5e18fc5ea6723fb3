// The PulseAudio backend: one playback stream on the server's default sink, float32 at
// the sink's own rate and channel count (standard WAVE channel order), low latency.
//
// The device owns a plain libpulse mainloop, iterated by one thread at a time: the
// thread that opens the device (the mastering voice's creator), then the engine's
// processing thread, which serves the stream and runs the engine's passes between two
// iterations, so each request of the server costs one wake-up of one thread. The
// stream itself is created when the engine first has something to play, corked while
// the engine is parked and uncorked when it resumes.
//
// Every wait on the server is bounded: connecting, each query and the stream's set-up
// by kServerTimeout (a server that accepts and never answers is a failed attempt), and
// a playing stream that asks for nothing for kStallTimeout (kFirstRequestTimeout for
// its first request) counts as a lost device.
//
// Threads: the thread that iterates the mainloop holds the connection's gate whenever
// it is not waiting in poll (the mainloop's poll function lets go of it there), so a
// host thread that takes the gate (the stream's properties, pulse/routing.h) meets the
// libpulse objects at rest. woken_ and interrupted_ are atomic: wake() and interrupt()
// set them from any thread and break the poll with pa_mainloop_wakeup (made for that).
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "../pulse/connection_pool.h"
#include "../pulse/routing.h"
#include "audio_device.h"
#include "pass_schedule.h"
#include "platform_audio.h"
#include "realtime.h"
#include "sample_format.h"
#include "xaudio2.h"

namespace sonvelt::xaudio2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kServerTimeout = std::chrono::seconds(2);  // connect, each query, stream set-up
constexpr auto kStallTimeout = std::chrono::seconds(1);   // a playing stream that asks for nothing: lost
// The stream's first fill is asked for at once; the request after it may wait behind
// what the sink rendered ahead before the stream joined or was uncorked (a sink that
// nobody else plays to may run at its longest latency, up to about two seconds).
constexpr auto kFirstRequestTimeout = std::chrono::seconds(3);
// What a sample written now waits before it is heard: the stream's buffer and the
// sink's own latency together. The server splits it (PA_STREAM_ADJUST_LATENCY) as
// (target - 2 * minreq) / 2 for the sink and the rest for the stream's buffer. With a
// minimum request of half a pass the sink gets 10 ms and the buffer 20 ms (two passes),
// so the sink mixes, and asks, once per pass; a minimum request of a whole pass left
// the sink 5 ms, and a server that mixes every 5 ms woke the engine twice per pass.
constexpr unsigned kTargetLatencyMs = 30;
constexpr unsigned kRequestMs = 10;  // one engine pass
constexpr unsigned kMinRequestUsec = kRequestMs * PA_USEC_PER_MSEC / 2;
// How long taking a stream down waits for the server's answer (see deleteStream).
constexpr auto kDeleteWait = std::chrono::milliseconds(50);
constexpr std::size_t kMaxQuantaPerRequest = 8;  // passes run back to back for one request
// Silence written ahead of the first pass whenever the stream starts or is uncorked.
// The server rewinds the sink to mix a joining stream in at once; what a monitor of the
// sink had already captured of the rewound span is not captured again, so the span
// must hold silence, not the programme's first milliseconds. The span is at most what
// the sink has mixed ahead of the moment the audio arrives: what it holds when asked
// (its latency), or one block of its configured latency if it mixes again before.
// Asked on every start, so the lead costs no more than the sink needs; kMaxLeadUsec
// when the sink does not say or holds more (a sink that nobody plays to at low latency,
// which no low-latency monitor records either).
constexpr pa_usec_t kMaxLeadUsec = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLeadMarginUsec = 500;  // what the sink may mix between the answer and the audio
// How often a playing stream's latency (DeviceCell) is asked for: each answer is one
// more wake-up of the processing thread, and libpulse keeps the reply's timeout in an
// event it allocates and frees on this thread. After a start the figure comes down
// from the start's fuller buffer within a few hundred milliseconds, so the first
// answers come every kLatencyRefreshSettling; then the figure moves little (the buffer
// stays within a pass of its target), and what was not heard at a loss is carried on
// from the last answer by what was written and played since: once a second is plenty.
constexpr auto kLatencyRefreshSettling = std::chrono::milliseconds(250);
constexpr unsigned kSettlingLatencyQueries = 4;
constexpr auto kLatencyRefresh = std::chrono::seconds(1);
// What a server that reports no sink latency at all (PipeWire's pulse server, 0.3.65:
// sink latency 0) holds beyond the stream's buffer: its graph has up to two quanta of
// the stream in flight, 1024 frames each at the default quantum (21 ms at 48 kHz); a
// third for the quantum's phase against the answer. Measured: ends were cut unless a
// wait past the stream's own figure allowed 40-45 ms more.
constexpr pa_usec_t kUnreportedSinkUsec = 64 * PA_USEC_PER_MSEC;
// What of that is gone unheard when such a server goes away (UnheardEstimate): the
// figure of 64 ms made the audio played again after a restart overlap what had been
// heard by 10-27 ms (PipeWire 0.3.65, four runs), so about two and a half quanta.
constexpr pa_usec_t kUnreportedUnheardUsec = 54 * PA_USEC_PER_MSEC;
// The oldest a latency answer's time stamp is taken as (it is read at the next pass);
// beyond it the clocks disagree and the time the answer was read counts.
constexpr pa_usec_t kLatestAnswerUsec = 4 * kRequestMs * PA_USEC_PER_MSEC;

// What each open PulseAudio device of the process tells the host without a round trip
// to the server, in a DeviceCell:
// - how long audio written now takes to be heard (SonveltOutputLatencyUsec), for a host
//   that waits for the end of what it played: the server's figure for the device's
//   playing stream (0 while it has none or the stream is corked); the host takes the
//   largest of the process's cells;
// - the sink it opened on (SonveltDescribeOutputDevice): the newest device that named
//   one answers.
// A cell is in the process-wide list from its construction to its destruction, newest
// first, so a device is out of the list before its memory goes. Threads: the thread
// that iterates the device's mainloop stores the latency figure (atomic, no lock); the
// thread that opens the device names the sink; host threads read both. DeviceList::mutex
// guards the list (the links of every cell) and the sink names; the threads that open
// and close devices and the readers take it, alone (never with a connection's gate
// held), and the processing thread never does.
class DeviceCell {
public:
    DeviceCell()
    {
        DeviceList& list = DeviceList::get();
        std::lock_guard<std::mutex> lock(list.mutex);
        next_ = list.head;
        if (next_ != nullptr)
            next_->previous_ = this;
        list.head = this;
    }
    ~DeviceCell()
    {
        DeviceList& list = DeviceList::get();
        std::lock_guard<std::mutex> lock(list.mutex);
        (previous_ != nullptr ? previous_->next_ : list.head) = next_;
        if (next_ != nullptr)
            next_->previous_ = previous_;
    }
    DeviceCell(const DeviceCell&) = delete;
    DeviceCell& operator=(const DeviceCell&) = delete;

    void publishLatency(pa_usec_t usec) { usec_.store(unsigned(std::min<pa_usec_t>(usec, UINT_MAX))); }
    void nameSink(const std::string& sink)
    {
        DeviceList& list = DeviceList::get();
        std::lock_guard<std::mutex> lock(list.mutex);
        sink_ = sink;
    }

    static unsigned largestLatency()
    {
        DeviceList& list = DeviceList::get();
        std::lock_guard<std::mutex> lock(list.mutex);
        unsigned most = 0;
        for (const DeviceCell* cell = list.head; cell != nullptr; cell = cell->next_)
            most = std::max(most, cell->usec_.load());
        return most;
    }
    // The sink of the newest open device that named one; "" when none has.
    static std::string newestSink()
    {
        DeviceList& list = DeviceList::get();
        std::lock_guard<std::mutex> lock(list.mutex);
        for (const DeviceCell* cell = list.head; cell != nullptr; cell = cell->next_)
            if (!cell->sink_.empty())
                return cell->sink_;
        return {};
    }

private:
    struct DeviceList {
        std::mutex mutex;
        DeviceCell* head = nullptr;
        static DeviceList& get()
        {
            static auto* list = new DeviceList();  // lives to process end: devices may close during exit
            return *list;
        }
    };

    std::atomic<unsigned> usec_{0};
    std::string sink_;                // DeviceList::mutex
    DeviceCell* previous_ = nullptr;  // DeviceList::mutex
    DeviceCell* next_ = nullptr;      // DeviceList::mutex
};

// A context on a plain mainloop, driven by whichever thread calls its members; that
// thread holds gate() while it does (see above). The mainloop and the context (a
// pulse::ServerLink) come from the pool of idle connections when it has one for this
// server, and go back to it when the owner says they may (keepForReuse) and are still
// ready; otherwise they are made here and closed with the connection. The only
// callback that names the owner, the mainloop's poll function, is set when the link
// is taken and reset before it is given back.
class PulseConnection final : public pulse::LoopAccess {
public:
    PulseConnection() = default;
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    ~PulseConnection()
    {
        if (link_ == nullptr)
            return;
        if (reusable_ && healthy()) {
            pa_mainloop_set_poll_func(loop_, nullptr, nullptr);
            pulse::parkLink(std::move(link_));
        }
        // Otherwise link_ closes the context and frees the mainloop.
    }

    enum class Source { PoolFirst, New };
    // Connects to the server libpulse finds in the usual way (PULSE_SERVER, the user's
    // runtime directory), never spawning one; false when it is not ready by `deadline`
    // or `cancel` is cancelled first. With PoolFirst a parked connection to the same
    // server, still ready, is taken instead of a new one.
    bool connect(Clock::time_point deadline, OpenCancel* cancel, Source source)
    {
        if (cancel != nullptr && cancel->cancelled())
            return false;
        std::unique_ptr<pulse::ServerLink> parked = source == Source::PoolFirst ? pulse::takeLink() : nullptr;
        if (parked != nullptr) {
            adopt(std::move(parked));
            if (cancel != nullptr)
                cancel->attach(&PulseConnection::wakeup, this);  // a cancel breaks the waits that follow
            return true;
        }
        auto link = std::make_unique<pulse::ServerLink>();
        link->server = pulse::serverKey();
        link->pid = getpid();
        link->loop = pa_mainloop_new();
        if (link->loop == nullptr)
            return false;
        link->timers = std::make_unique<pulse::TimedApi>(link->loop);
        adopt(std::move(link));
        if (cancel != nullptr)
            cancel->attach(&PulseConnection::wakeup, this);  // a cancel breaks the poll below
        context_ = link_->context = pa_context_new(link_->timers->api(), "Sonvelt");
        if (context_ == nullptr)
            return false;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                return true;
            if (!PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline || !iterate(deadline))
                return false;
        }
    }

    // The owner leaves nothing on the connection (no stream, no callback of its own):
    // at destruction a still ready connection goes to the pool for the next user.
    void keepForReuse() { reusable_ = true; }

    // While an open is under way: a cancelled `cancel` ends every wait (null: none).
    void watch(OpenCancel* cancel) { cancel_ = cancel; }

    // One iteration: waits for events at most until `deadline` (Clock::time_point::max()
    // waits for as long as it takes) or the API's next timer or deferred event, and
    // dispatches them. False when the loop fails or the open it serves was cancelled.
    bool iterate(Clock::time_point deadline)
    {
        if (cancel_ != nullptr && cancel_->cancelled())
            return false;
        pulse::TimedApi& timers = *link_->timers;
        // What the owner queued since the last iteration (the block it wrote) goes out
        // before the wait, as the plain mainloop's own deferred events would.
        timers.dispatch(Clock::now());
        const Clock::time_point now = Clock::now();
        const Clock::duration untilEvent = timers.untilNext(now);
        if (untilEvent != Clock::duration::max())
            deadline = std::min(deadline, now + untilEvent);
        int timeoutUsec = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
            timeoutUsec = int(std::clamp<long long>(left, 0, 1000LL * 1000 * 1000));
        }
        const bool ok = pa_mainloop_prepare(loop_, timeoutUsec) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
                        pa_mainloop_dispatch(loop_) >= 0;
        if (ok)
            timers.dispatch(Clock::now());
        return ok;
    }

    bool healthy() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Waits for `op` to finish, the connection to fail or `deadline`, and drops it.
    bool await(pa_operation* op, Clock::time_point deadline)
    {
        if (op == nullptr)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && healthy() && Clock::now() < deadline)
            if (!iterate(deadline))
                break;
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return done && healthy();
    }

    std::string defaultSinkName(Clock::time_point deadline)
    {
        std::string name;
        auto cb = [](pa_context*, const pa_server_info* info, void* user) {
            if (info != nullptr && info->default_sink_name != nullptr)
                *static_cast<std::string*>(user) = info->default_sink_name;
        };
        if (!await(pa_context_get_server_info(context_, cb, &name), deadline))
            return {};
        return name;
    }

    // The sample format of the sink called `sink` (the server resolves "@DEFAULT_SINK@"
    // to its default sink) and its name, in one round trip.
    bool sinkFormat(const char* sink, pa_sample_spec* spec, std::string* name, Clock::time_point deadline)
    {
        struct Query {
            pa_sample_spec spec{};
            std::string name;
            bool found = false;
        } query;
        auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* self = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr && info->name != nullptr) {
                self->spec = info->sample_spec;
                self->name = info->name;
                self->found = true;
            }
        };
        if (!await(pa_context_get_sink_info_by_name(context_, sink, cb, &query), deadline) || !query.found)
            return false;
        *spec = query.spec;
        *name = std::move(query.name);
        return true;
    }

    // Breaks a poll in progress, or the next one; any thread. The mainloop empties its
    // wake-up pipe when it prepares an iteration, so a wake-up that lands between a
    // waiter's last look at its flags and that prepare would be lost (and a wait
    // without a deadline would never end): the flag below survives the prepare.
    void wakeup()
    {
        wakeupPending_.store(true);
        if (loop_ != nullptr)
            pa_mainloop_wakeup(loop_);
    }

    // As iterate, but the wait wakes only for a wakeup(), the deadline or the
    // connection's timers, and for a connection that breaks (a hang-up or an error on
    // its socket), not for what the server sends: that is read at the next iterate.
    bool sleepUntil(Clock::time_point deadline)
    {
        quiet_ = true;
        const bool ok = iterate(deadline);
        quiet_ = false;
        return ok;
    }
    static void wakeup(void* self) { static_cast<PulseConnection*>(self)->wakeup(); }

    pa_context* context() const { return context_; }
    std::mutex& gate() { return gate_; }

    // pulse::LoopAccess: other threads enter through the gate; the iterating thread
    // waits by iterating.
    void lock() override { gate_.lock(); }
    void unlock() override
    {
        gate_.unlock();
        wakeup();  // whatever the caller queued goes out now, not at the next event
    }
    void wait() override { iterate(Clock::time_point::max()); }
    void signal() override {}
    pa_mainloop_api* api() override { return link_->timers->api(); }

private:
    // Takes `link` over: from now on its mainloop polls through this connection.
    void adopt(std::unique_ptr<pulse::ServerLink> link)
    {
        link_ = std::move(link);
        loop_ = link_->loop;
        context_ = link_->context;
        pa_mainloop_set_poll_func(loop_, &PulseConnection::pollOpen, this);
    }

    // The mainloop's poll, with the gate open while it waits.
    static int pollOpen(struct pollfd* fds, unsigned long count, int timeoutMs, void* user)
    {
        auto* self = static_cast<PulseConnection*>(user);
        // A wake-up since the last poll (perhaps emptied from the pipe by the prepare):
        // look at nothing, return at once, and let the caller look at its flags again.
        const bool woken = self->wakeupPending_.exchange(false);
        if (woken)
            for (unsigned long i = 0; i < count; ++i)
                fds[i].revents = 0;  // as a poll that timed out leaves them
        // Quiet (sleepUntil): every descriptor but the first, the mainloop's wake-up pipe
        // (libpulse's mainloop puts it first), is polled for nothing, which still
        // reports a hang-up or an error.
        short asked[kQuietDescriptors];
        const unsigned long quieted = self->quiet_ ? std::min<unsigned long>(count, kQuietDescriptors) : 0;
        for (unsigned long i = 1; i < quieted; ++i) {
            asked[i] = fds[i].events;
            fds[i].events = 0;
        }
        self->gate_.unlock();
        const int result = woken ? 0 : ::poll(fds, count, timeoutMs);
        self->gate_.lock();
        for (unsigned long i = 1; i < quieted; ++i)
            fds[i].events = asked[i];
        return result;
    }
    static constexpr unsigned long kQuietDescriptors = 16;  // a context has a handful

    std::mutex gate_;
    std::unique_ptr<pulse::ServerLink> link_;  // owns loop_ and context_
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool reusable_ = false;         // the owner left nothing on it (keepForReuse)
    OpenCancel* cancel_ = nullptr;  // the iterating thread's, set only during open
    std::atomic<bool> wakeupPending_{false};
    bool quiet_ = false;  // sleepUntil's poll; the iterating thread only
};

// The server's names for the engine's default layouts (sample_format.h), so that
// what the mixer calls the side-left channel plays on the side-left speaker.
pa_channel_map channelMap(unsigned channels)
{
    static constexpr pa_channel_position_t named[kUnknownSpeaker] = {
        PA_CHANNEL_POSITION_FRONT_LEFT,
        PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_FRONT_CENTER,
        PA_CHANNEL_POSITION_LFE,
        PA_CHANNEL_POSITION_REAR_LEFT,
        PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
        PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
        PA_CHANNEL_POSITION_REAR_CENTER,
        PA_CHANNEL_POSITION_SIDE_LEFT,
        PA_CHANNEL_POSITION_SIDE_RIGHT,
        PA_CHANNEL_POSITION_TOP_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
        PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
        PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
        PA_CHANNEL_POSITION_TOP_REAR_LEFT,
        PA_CHANNEL_POSITION_TOP_REAR_CENTER,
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
        {
            std::lock_guard<std::mutex> hold(connection_.gate());
            latencyStops();
            if (stream_ != nullptr) {
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                deleteStream();
            }
            // A connection whose stream the server has taken down (or that never had
            // one) carries nothing of this device: the next device may have it.
            if (!streamLingers_)
                connection_.keepForReuse();
        }
        if (realtimeRequest_.joinable())
            realtimeRequest_.join();
    }

    // Connects and checks that the default sink exists and can take the format; the
    // stream itself waits until there is something to play.
    // A cancelled `cancel` ends the open's waits at once.
    HRESULT open(DeviceFormat requested, OpenCancel* cancel)
    {
        std::lock_guard<std::mutex> hold(connection_.gate());
        struct Watch {
            PulseConnection& connection;
            OpenCancel* cancel;
            ~Watch()
            {
                if (cancel != nullptr)
                    cancel->attach(nullptr, nullptr);
                connection.watch(nullptr);
            }
        } watch{connection_, cancel};
        connection_.watch(cancel);
        const Clock::time_point deadline = Clock::now() + kServerTimeout;
        if (!connection_.connect(deadline, cancel, PulseConnection::Source::PoolFirst))
            return XAUDIO2_E_NO_DEVICE;
        pa_sample_spec sinkSpec{};
        if (!connection_.sinkFormat("@DEFAULT_SINK@", &sinkSpec, &sink_, deadline))
            return XAUDIO2_E_NO_DEVICE;

        spec_.format = PA_SAMPLE_FLOAT32LE;
        spec_.rate = requested.rate != 0 ? requested.rate : sinkSpec.rate;
        spec_.channels = std::uint8_t(requested.channels != 0 ? requested.channels : sinkSpec.channels);
        if (!pa_sample_spec_valid(&spec_))
            return XAUDIO2_E_INVALID_CALL;
        map_ = channelMap(spec_.channels);
        if (!pa_channel_map_valid(&map_))
            return XAUDIO2_E_INVALID_CALL;
        frameBytes_ = pa_frame_size(&spec_);
        format_.rate = spec_.rate;
        format_.channels = spec_.channels;
        unheard_.setRate(spec_.rate);
        cell_.nameSink(sink_);
        return S_OK;
    }

    DeviceFormat format() const override { return format_; }

    Wait waitWritable(std::size_t frames) override
    {
        std::size_t granted = 0;
        return waitRequest(frames, &granted);
    }

    Wait waitRequest(std::size_t quantum, std::size_t* frames) override
    {
        return waitRequestUntil(quantum, frames, Clock::time_point::max());
    }

    Wait waitRequestUntil(std::size_t quantum, std::size_t* frames, Clock::time_point until) override
    {
        std::lock_guard<std::mutex> hold(connection_.gate());
        if (!playing_) {
            const Wait resumed = resume();
            if (resumed != Wait::Ready)
                return resumed;
        }
        const std::size_t wanted = quantum * frameBytes_;
        if (!schedule_ || schedule_->passBytes() != wanted)
            schedule_.emplace(std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(double(quantum) / double(spec_.rate))),
                              wanted, kMaxQuantaPerRequest);
        const Clock::time_point stalled = Clock::now() + patience_;
        for (;;) {
            if (interrupted_.load())
                return Wait::Interrupted;
            // (size_t)-1 once the stream or its connection has failed: libpulse fails
            // every stream of a failed connection.
            const std::size_t writable = pa_stream_writable_size(stream_);
            if (writable == std::size_t(-1))
                return Wait::Lost;
            // Past the first fill of a start the passes keep their schedule
            // (pass_schedule.h): this thread sleeps until the next is due and reads what
            // the server sent only then, so its requests cost no wake-up of their own.
            if (schedule_->running()) {
                if (underflowed_) {
                    // The server played the buffer empty: serve its requests, which
                    // start the schedule afresh.
                    raiseScheduling();
                    schedule_->stop();
                    continue;
                }
                const Clock::time_point now = Clock::now();
                const PassSchedule::Decision due = schedule_->at(now, writable);
                if (due.following)
                    continue;
                if (due.passes > 0) {
                    if (due.late)
                        raiseScheduling();
                    *frames = due.passes * quantum;
                    return Wait::Ready;
                }
                if (woken_.exchange(false) || now >= until) {
                    *frames = 0;
                    return Wait::Ready;
                }
                if (!connection_.sleepUntil(std::min(schedule_->due(), until)) ||
                    !connection_.iterate(Clock::now()))  // what came meanwhile, without waiting
                    return Wait::Lost;
                continue;
            }
            // The server asks in its own sizes; the engine renders whole passes. A
            // request rounds to the nearest number of passes, so the stream's buffer
            // stays within half a pass of its target instead of up to a pass below it.
            // The first fill of a start, and a server that asked for nothing while the
            // passes kept their schedule, are served like this.
            if (writable >= (wanted + 1) / 2) {
                if (++requestsSinceResume_ >= 2) {
                    patience_ = kStallTimeout;
                    // Past the first fill, the server asking for nearly all of the
                    // buffer (under half a pass left in it) means this thread came late.
                    if (underflowed_ || (bufferBytes_ > 0 && writable + wanted / 2 >= bufferBytes_))
                        raiseScheduling();
                }
                *frames = std::min((writable + wanted / 2) / wanted, kMaxQuantaPerRequest) * quantum;
                schedule_->start(Clock::now());
                return Wait::Ready;
            }
            // The engine wants to look whether to park (its last voice stopped, or the
            // tail it keeps playing has had its time).
            if (woken_.exchange(false) || Clock::now() >= until) {
                *frames = 0;
                return Wait::Ready;
            }
            if (Clock::now() >= stalled || !connection_.iterate(std::min(stalled, until)))
                return Wait::Lost;  // the server took nothing for a second: stopped or gone
        }
    }

    bool write(const float* data, std::size_t frames) override
    {
        std::lock_guard<std::mutex> hold(connection_.gate());
        refreshLatency();
        unheard_.wrote(frames, Clock::now());
        const std::size_t bytes = frames * frameBytes_;
        // Into the stream's own memory (no allocation or second copy in libpulse). Both
        // calls refuse a stream that is no longer ready.
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream_, &buffer, &size) == 0 && buffer != nullptr && size >= bytes) {
            std::memcpy(buffer, data, bytes);
            return pa_stream_write(stream_, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
        }
        if (buffer != nullptr)
            pa_stream_cancel_write(stream_);
        return pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    }

    void interrupt() override
    {
        interrupted_.store(true);
        connection_.wakeup();
    }

    bool canPark() const override { return true; }

    unsigned unheardUsec(Clock::time_point at, bool lost) const override { return unheard_.unheardUsec(at, lost); }

    Wait park() override
    {
        std::lock_guard<std::mutex> hold(connection_.gate());
        if (playing_) {
            // The engine has played out what it wrote; the tail is silence. Corked, the
            // server stops asking and the sink may suspend; flushed, nothing stale plays
            // when the stream is uncorked.
            playing_ = false;
            latencyStops();
            if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr))
                pa_operation_unref(op);
            if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr))
                pa_operation_unref(op);
        }
        for (;;) {
            if (interrupted_.load())
                return Wait::Interrupted;
            if (woken_.exchange(false))
                return Wait::Ready;
            if (!connection_.healthy() || (stream_ != nullptr && !healthy()))
                return Wait::Lost;
            if (!connection_.iterate(Clock::time_point::max()))
                return Wait::Lost;
        }
    }

    void wake() override
    {
        woken_.store(true);
        connection_.wakeup();
    }

private:
    // Opens the stream the first time, uncorks it after a park.
    Wait resume()
    {
        if (stream_ == nullptr) {
            const Wait opened = openStream();
            if (opened != Wait::Ready)
                return opened;
        } else if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        const std::size_t lead = settlingLead(pa_usec_to_bytes(leadUsec(), &spec_) / frameBytes_ * frameBytes_);
        if (lead > 0) {
            void* buffer = nullptr;
            std::size_t size = lead;
            if (pa_stream_begin_write(stream_, &buffer, &size) != 0 || buffer == nullptr || size < lead) {
                if (buffer != nullptr)
                    pa_stream_cancel_write(stream_);
                return Wait::Lost;
            }
            std::memset(buffer, 0, lead);
            if (pa_stream_write(stream_, buffer, lead, nullptr, 0, PA_SEEK_RELATIVE) != 0)
                return Wait::Lost;
        }
        playing_ = true;
        if (schedule_)
            schedule_->stop();  // the first fill follows the server's request
        patience_ = kFirstRequestTimeout;
        requestsSinceResume_ = 0;
        return Wait::Ready;
    }

    // The silence of a start, from the least it must be: also how deep the stream's
    // buffer starts. The silence is lengthened (by under a pass) so that it and the
    // passes of the first request fill the buffer to its target plus one minimum
    // request: the level a server that asks at its threshold keeps (it asks for a
    // minimum request, the engine writes a pass). The passes then keep that level on
    // their schedule, and its margin over the target is what a processing thread that
    // wakes late under load may use up before the server runs dry (with the buffer at
    // its target alone, 32 and 64 busy processes made gaps of a pass where paplay at
    // 30 ms made none). The first request asks for the buffer less the silence, rounded
    // to whole passes (see waitRequestUntil), which with a minimum request of half a
    // pass comes to exactly the passes that make up the rest.
    std::size_t settlingLead(std::size_t least) const
    {
        const std::size_t pass = pa_usec_to_bytes(kRequestMs * PA_USEC_PER_MSEC, &spec_) / frameBytes_ * frameBytes_;
        const std::size_t settled = bufferBytes_ + minRequestBytes_;
        if (pass == 0 || bufferBytes_ == 0 || settled <= least)
            return least;
        return least + (settled - least) % pass;
    }

    // How much silence the next start needs ahead of the programme (see kMaxLeadUsec):
    // one round trip to the server for the sink the stream plays on. An interrupt ends
    // the wait (the answer does not matter then).
    pa_usec_t leadUsec()
    {
        struct Query {
            pa_usec_t ahead = kMaxLeadUsec;
            bool found = false;
        } query;
        auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* self = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr) {
                self->ahead = std::max(info->latency, info->configured_latency);
                self->found = true;
            }
        };
        const std::uint32_t sink = pa_stream_get_device_index(stream_);
        if (sink == PA_INVALID_INDEX)
            return kMaxLeadUsec;
        pa_operation* op = pa_context_get_sink_info_by_index(connection_.context(), sink, cb, &query);
        if (op == nullptr)
            return kMaxLeadUsec;
        const Clock::time_point deadline = Clock::now() + kServerTimeout;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !interrupted_.load() && connection_.healthy() &&
               Clock::now() < deadline && connection_.iterate(deadline)) {
        }
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);  // no callback with `query` after this
        pa_operation_unref(op);
        return query.found ? std::min(query.ahead + kLeadMarginUsec, kMaxLeadUsec) : kMaxLeadUsec;
    }

    Wait openStream()
    {
        stream_ = routing_.create(connection_.context(), &spec_, &map_);
        if (stream_ == nullptr)
            return Wait::Lost;
        if (!connectPlayback())
            return Wait::Lost;
        const Clock::time_point deadline = Clock::now() + kServerTimeout;
        for (;;) {
            if (interrupted_.load())
                return Wait::Interrupted;
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                routing_.ready();
                if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) {
                    bufferBytes_ = attr->tlength;
                    minRequestBytes_ = attr->minreq;
                }
                pa_stream_set_underflow_callback(stream_, &PulseDevice::onUnderflow, this);
                return Wait::Ready;
            }
            if (!PA_STREAM_IS_GOOD(state) || !connection_.healthy() || Clock::now() >= deadline ||
                !connection_.iterate(deadline))
                return Wait::Lost;
        }
    }

    // The one place the stream is connected for playback (where: pulse/routing.h).
    bool connectPlayback()
    {
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatencyMs * PA_USEC_PER_MSEC, &spec_));
        // Playback begins with the first pass: the lead and the first request arrive
        // together, whatever the lead's length.
        attr.prebuf = std::uint32_t(pa_usec_to_bytes(kRequestMs * PA_USEC_PER_MSEC, &spec_));
        attr.minreq = std::uint32_t(pa_usec_to_bytes(kMinRequestUsec, &spec_));
        attr.fragsize = std::uint32_t(-1);
        return routing_.connect(stream_, &connection_, &attr, PA_STREAM_ADJUST_LATENCY) == 0;
    }

    bool healthy() const { return connection_.healthy() && pa_stream_get_state(stream_) == PA_STREAM_READY; }

    // Takes the stream down and waits (briefly) for the server to say it is gone before
    // the connection closes. A connection that closes with a playing stream still on it
    // leaves the server to free the stream and the audio it holds of ours in whatever
    // order its threads get to them; PulseAudio 16 can abort there (an assertion on its
    // count of imported memory blocks, seen when its default sink had just changed and a
    // sink at 10 ms latency was rewinding the stream). A server that does not answer
    // within kDeleteWait is not waited for.
    void deleteStream()
    {
        pa_stream_disconnect(stream_);
        const Clock::time_point deadline = Clock::now() + kDeleteWait;
        while (pa_stream_get_state(stream_) == PA_STREAM_READY && connection_.healthy() && Clock::now() < deadline &&
               connection_.iterate(deadline)) {
        }
        // Not yet answered (or never connected): the stream stays in the context's
        // hands, so the connection is not handed on.
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        streamLingers_ = state != PA_STREAM_TERMINATED && state != PA_STREAM_FAILED;
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // The server played its buffer empty: this thread came too late (dispatched on
    // the processing thread, which looks at the flag on its next request).
    static void onUnderflow(pa_stream*, void* self) { static_cast<PulseDevice*>(self)->underflowed_ = true; }

    // The first time this thread falls behind, it asks for real-time scheduling: at
    // once where the process may set SCHED_RR itself, otherwise from RealtimeKit on a
    // thread of its own, so the round trip on the system bus does not hold up the
    // audio that is already late. Processing thread only.
    void raiseScheduling()
    {
        underflowed_ = false;
        if (raiseAsked_)
            return;
        raiseAsked_ = true;
        if (raiseToRoundRobin())
            return;
        const pid_t self = pid_t(gettid());
        try {
            realtimeRequest_ = std::thread([self] { askRealtimeKitFor(self); });
        } catch (const std::system_error&) {
            // No thread to ask with: the stream plays on with ordinary scheduling.
        }
    }

    // The stream's latency for cell_, asked of the server at most every
    // kLatencyRefresh while the stream plays. Called before each write (gate held), so
    // the server answers right after it took the pass and the figure is the fullest the
    // stream's buffer gets: a host that waits for it waits long enough. While the passes
    // keep their schedule the answer is read at the next pass (latencyAnswered dates it).
    void refreshLatency()
    {
        if (latencyQuery_ != nullptr) {
            if (pa_operation_get_state(latencyQuery_) == PA_OPERATION_RUNNING)
                return;
            pa_operation_unref(latencyQuery_);
            latencyQuery_ = nullptr;
        }
        const Clock::time_point now = Clock::now();
        if (now < latencyDue_)
            return;
        latencyDue_ = now + (latencyQueries_ < kSettlingLatencyQueries ? kLatencyRefreshSettling : kLatencyRefresh);
        ++latencyQueries_;
        latencyQuery_ = pa_stream_update_timing_info(stream_, &PulseDevice::latencyAnswered, this);
    }

    // On the thread that iterates the mainloop, gate held. pa_stream_get_latency counts
    // from the moment of the answer: what the stream holds unplayed plus the sink's own
    // latency, less the answer's time in transit. A server that gives the sink's as 0
    // does not know it (see kUnreportedSinkUsec).
    static void latencyAnswered(pa_stream* stream, int success, void* user)
    {
        auto* self = static_cast<PulseDevice*>(user);
        pa_usec_t usec = 0;
        int negative = 0;
        if (success == 0 || !self->playing_ || pa_stream_get_latency(stream, &usec, &negative) != 0)
            return;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        const pa_usec_t unreported = timing != nullptr && timing->sink_usec == 0 ? kUnreportedSinkUsec : 0;
        const pa_usec_t figure = negative != 0 ? 0 : usec;
        self->cell_.publishLatency(figure + unreported);
        // The figure counts every write up to this answer (libpulse corrects the
        // server's write index by the writes made while the question was on its way).
        // The answer is read when the next pass is due, up to a pass after the server
        // sent it: the figure stands as of the time the answer carries (the server's,
        // or the local one less the way back).
        Clock::time_point at = Clock::now();
        if (timing != nullptr) {
            const pa_usec_t age = pa_timeval_age(&timing->timestamp);
            if (age < kLatestAnswerUsec)
                at -= std::chrono::microseconds(age);
        }
        self->unheard_.measured(figure, unreported != 0 ? kUnreportedUnheardUsec : 0, at);
    }

    // Corked or going, the stream plays nothing: no figure until it plays again (the
    // first write after that asks at once), and no answer to a question asked before.
    // Gate held.
    void latencyStops()
    {
        cell_.publishLatency(0);
        unheard_.stopped();
        latencyDue_ = Clock::time_point();
        latencyQueries_ = 0;
        if (latencyQuery_ != nullptr) {
            pa_operation_cancel(latencyQuery_);
            pa_operation_unref(latencyQuery_);
            latencyQuery_ = nullptr;
        }
    }

    PulseConnection connection_;
    std::string sink_;                                 // fixed after open
    pa_sample_spec spec_{};                            // fixed after open
    pa_channel_map map_{};                             // fixed after open
    DeviceFormat format_;                              // fixed after open
    std::size_t frameBytes_ = 0;                       // fixed after open
    pa_stream* stream_ = nullptr;                      // created on the first resume
    bool streamLingers_ = false;                       // deleteStream found the server had not let it go
    bool playing_ = false;                             // the stream exists and is uncorked
    Clock::duration patience_ = kFirstRequestTimeout;  // how long the next request may take
    unsigned requestsSinceResume_ = 0;
    std::optional<PassSchedule> schedule_;  // made at the first wait, for the engine's quantum
    std::size_t bufferBytes_ = 0;           // the stream's buffer as the server set it up
    std::size_t minRequestBytes_ = 0;       // and the least it asks for at a time
    bool underflowed_ = false;              // since the last request; processing thread
    bool raiseAsked_ = false;               // real-time scheduling asked for; processing thread
    std::thread realtimeRequest_;           // asks RealtimeKit; joined by the destructor
    std::atomic<bool> woken_{false};
    std::atomic<bool> interrupted_{false};
    DeviceCell cell_;                       // in the process's list while the device lives
    UnheardEstimate unheard_;               // what was written and not yet heard (its own lock)
    pa_operation* latencyQuery_ = nullptr;  // the latency asked for and not yet answered
    Clock::time_point latencyDue_;          // when the next may be asked
    unsigned latencyQueries_ = 0;           // asked since the stream last started

    pulse::RoutedStream routing_;  // after connection_: unregisters while its mainloop is still there
};

}  // namespace

HRESULT openPulseDevice(DeviceFormat requested, std::unique_ptr<OutputDevice>* device, OpenCancel* cancel)
{
    auto pulse = std::make_unique<PulseDevice>();
    const HRESULT result = pulse->open(requested, cancel);
    if (FAILED(result))
        return result;
    *device = std::move(pulse);
    return S_OK;
}

std::string describePulseSink()
{
    // The engine's own device knows: no connection, and the name of the sink it plays on.
    if (std::string open = DeviceCell::newestSink(); !open.empty())
        return open;
    const Clock::time_point deadline = Clock::now() + kServerTimeout;
    // A connection of its own, closed when done: a host may ask for the name while its
    // engine opens (on another thread), and a parked connection taken here would be
    // missing there, on the way to the first sample; one parked from here would stay
    // on the server's list of clients beside the engine's.
    PulseConnection connection;
    std::lock_guard<std::mutex> hold(connection.gate());
    if (!connection.connect(deadline, nullptr, PulseConnection::Source::New))
        return {};
    return connection.defaultSinkName(deadline);
}

}  // namespace sonvelt::xaudio2

extern "C" unsigned SonveltOutputLatencyUsec() { return sonvelt::xaudio2::DeviceCell::largestLatency(); }
