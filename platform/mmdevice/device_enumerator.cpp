// The platform's device enumerator: watches the PulseAudio server (the one libpulse
// finds in the usual way) and tells registered clients when the default sink changes,
// when sinks come and go, and when the server comes back after it went away or
// stalled.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../com/com.h"
#include "../com/unknown.h"
#include "../pulse/routing.h"
#include "enumerator_testing.h"
#include "mmdeviceapi.h"

namespace {

namespace pulse = sonvelt::xaudio2::pulse;

// How long to wait before the next connection attempt after the server was not
// reachable or went away.
constexpr pa_usec_t kRetryDelayUsec = 300 * PA_USEC_PER_MSEC;
// A connection that is not ready by then (a server that accepts and never answers)
// counts as failed and is tried again.
constexpr pa_usec_t kConnectTimeoutUsec = 2 * PA_USEC_PER_SEC;
// While connected the watcher asks the server something whenever it has heard nothing
// for kQuietUsec; a request unanswered for kStallUsec means the server has stalled
// (longer than the engine takes to give up on a device that takes no audio, so a
// stall the engine rides out is not reported). The health timer runs every kTickUsec.
constexpr pa_usec_t kTickUsec = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kQuietUsec = 1 * PA_USEC_PER_SEC;
constexpr pa_usec_t kStallUsec = 2 * PA_USEC_PER_SEC;
// How long the notification thread waits for device opens under way before it
// decides whether a server that came back still needs reporting (an engine's connect
// gives up after 5 s).
constexpr std::chrono::milliseconds kOpensTimeout(6000);
// How long after a default change the watcher asks whether the old default sink is
// still there (a server may name the new default just before it removes the old).
constexpr pa_usec_t kRemovalSettleUsec = 150 * PA_USEC_PER_MSEC;

constexpr ERole kRoles[] = {eConsole, eMultimedia, eCommunications};

std::u16string toUtf16(const std::string& utf8)
{
    return boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::skip);
}

// One change seen on the server, waiting for the notification thread.
struct DeviceEvent {
    // ServerBack: the server answers again after it went away or stalled. Delivered as
    // a default change, unless every engine that lost it has reached it again by itself
    // (the tally of device opens, see deliverLoop).
    enum class Kind { DefaultChanged, Added, Removed, ServerBack };
    Kind kind;
    std::optional<std::u16string> id;  // none: no default device
    std::uint64_t sequence = 0;        // delivered only to clients registered before it
    pulse::OpenTally before;           // ServerBack: the tally when the server last answered
};

// The watcher behind an enumerator.
//
// Threads:
// - the pulse mainloop thread runs every libpulse callback with the mainloop lock
//   held; the mainloop lock guards the connection fields (context_, the timers,
//   connected_, everConnected_, hadOutage_, viewPending_, requestSince_,
//   lastContact_, stalled_, contactTally_, sinks_, defaultSink_ and the view being
//   read). Those callbacks only record events; they never call a client.
// - the notification thread delivers events to clients, holding no lock while a
//   client runs (and never the mainloop lock).
// - client threads call start, add/removeClient, waitUntilSettled and shutdown.
// `lock_` guards events_, lastSequence_, clients_, delivering_, stopping_ and
// settled_. Lock order: the mainloop lock, then `lock_` or the device-open tally's
// own lock; nothing takes the mainloop lock while holding `lock_`.
class DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher> {
public:
    DeviceWatcher() = default;
    ~DeviceWatcher() { stopPulse(); }
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // Starts the mainloop and the notification thread and begins connecting; waits for
    // no server. The first view of the server arrives later and is the baseline for
    // what counts as a change. False only when libpulse cannot be set up at all.
    bool start()
    {
        mainloop_ = pa_threaded_mainloop_new();
        if (mainloop_ == nullptr)
            return false;
        pa_threaded_mainloop_set_name(mainloop_, "sonvelt-devwatch");
        if (pa_threaded_mainloop_start(mainloop_) != 0) {
            pa_threaded_mainloop_free(mainloop_);
            mainloop_ = nullptr;
            return false;
        }
        pa_threaded_mainloop_lock(mainloop_);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        healthTimer_ = api->time_new(api, deadlineIn(kTickUsec), &DeviceWatcher::onHealthTimer, this);
        contactTally_ = pulse::openTally();
        connectLocked();
        pa_threaded_mainloop_unlock(mainloop_);
        notifier_ = std::thread([self = shared_from_this()] { self->deliverLoop(); });
        return true;
    }

    // Waits until the first view is in or the first connection attempt failed.
    bool waitUntilSettled(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(lock_);
        return wake_.wait_for(lock, timeout, [this] { return settled_; });
    }

    // Stops watching; no client is called after it returned (except the one whose
    // callback is calling it, on the notification thread).
    void shutdown()
    {
        cancel_.store(true);
        stopPulse();
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (!notifier_.joinable())
            return;
        if (notifier_.get_id() == std::this_thread::get_id())
            notifier_.detach();  // released from inside a callback; the thread ends after it
        else
            notifier_.join();
    }

    HRESULT addClient(IMMNotificationClient* client)
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (clients_.count(client) != 0)
            return E_INVALIDARG;
        clients_[client] = lastSequence_;  // only changes recorded from now on
        return S_OK;
    }

    HRESULT removeClient(IMMNotificationClient* client)
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (clients_.erase(client) == 0)
            return E_INVALIDARG;
        // From inside a callback on the notification thread the call in progress is
        // the caller's own; elsewhere wait for a delivery to this client to finish.
        if (std::this_thread::get_id() != notifierId_)
            idle_.wait(lock, [&] { return delivering_ != client; });
        return S_OK;
    }

private:
    // ---- the pulse side: mainloop thread, or a client thread holding the mainloop lock ----

    static const timeval* deadlineIn(pa_usec_t usec)
    {
        static thread_local timeval when;
        pa_timeval_add(pa_gettimeofday(&when), usec);
        return &when;
    }

    void connectLocked()
    {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        context_ = pa_context_new(api, "Sonvelt device watcher");
        if (context_ == nullptr) {
            connectionFailedLocked();
            return;
        }
        pa_context_set_state_callback(context_, &DeviceWatcher::onContextState, this);
        pa_context_set_subscribe_callback(context_, &DeviceWatcher::onSubscription, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            connectionFailedLocked();
            return;
        }
        connectTimer_ = api->time_new(api, deadlineIn(kConnectTimeoutUsec), &DeviceWatcher::onConnectTimeout, this);
    }

    void freeTimerLocked(pa_time_event** timer)
    {
        if (*timer == nullptr)
            return;
        pa_threaded_mainloop_get_api(mainloop_)->time_free(*timer);
        *timer = nullptr;
    }

    void dropContextLocked()
    {
        freeTimerLocked(&connectTimer_);
        if (context_ == nullptr)
            return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);  // its operations end without their callbacks
        context_ = nullptr;
        for (auto& check : sinkChecks_)
            freeTimerLocked(&check->timer);
        sinkChecks_.clear();
    }

    // The connection failed, could not be made or timed out: nothing is reported now
    // (an engine that lost the server reports that itself); the server's return is
    // reported once it answers again. The context is dropped from the retry timer,
    // never from its own callback; until then it is deaf.
    void connectionFailedLocked()
    {
        if (connected_ || !everConnected_)
            hadOutage_ = true;  // a server not there at creation: its arrival is a change
        connected_ = false;
        viewPending_ = 0;
        requestSince_ = 0;
        stalled_ = false;
        if (backWithoutDefault_)
            hadOutage_ = true;  // still to be reported, with the next connection's view
        freeTimerLocked(&connectTimer_);
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        }
        settle();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        if (retryTimer_ == nullptr)
            retryTimer_ = api->time_new(api, deadlineIn(kRetryDelayUsec), &DeviceWatcher::onRetryTimer, this);
        else
            api->time_restart(retryTimer_, deadlineIn(kRetryDelayUsec));
    }

    static void onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        self->dropContextLocked();
        self->connectLocked();
    }

    static void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        self->freeTimerLocked(&self->connectTimer_);
        if (self->context_ != nullptr && pa_context_get_state(self->context_) != PA_CONTEXT_READY)
            self->connectionFailedLocked();
    }

    // Every kTickUsec: asks a quiet server something, and marks one that leaves a
    // request unanswered for kStallUsec as stalled (its next answer is its return).
    static void onHealthTimer(pa_mainloop_api* api, pa_time_event* timer, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        const pa_usec_t now = pa_rtclock_now();
        if (self->context_ != nullptr && pa_context_get_state(self->context_) == PA_CONTEXT_READY) {
            if (self->requestSince_ != 0 && now - self->requestSince_ >= kStallUsec && !self->stalled_) {
                self->stalled_ = true;
                self->hadOutage_ = true;
            }
            if (self->connected_ && self->requestSince_ == 0 && now - self->lastContact_ >= kQuietUsec) {
                if (pa_operation* op = pa_context_get_server_info(self->context_, &DeviceWatcher::onPing, self)) {
                    pa_operation_unref(op);
                    self->requestSince_ = now;
                }
            }
        }
        api->time_restart(timer, deadlineIn(kTickUsec));
    }

    // The server answered: the tally from now on is what a later return compares with.
    void contactLocked()
    {
        requestSince_ = 0;
        lastContact_ = pa_rtclock_now();
        contactTally_ = pulse::openTally();
    }

    static void onContextState(pa_context* context, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_)
            return;
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            self->freeTimerLocked(&self->connectTimer_);
            pa_operation_unref(pa_context_subscribe(
                context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            // The first view of this connection: the default sink and every sink.
            self->viewPending_ = 2;
            self->requestSince_ = pa_rtclock_now();
            self->viewSinks_.clear();
            pa_operation_unref(pa_context_get_server_info(context, &DeviceWatcher::onViewServerInfo, self));
            pa_operation_unref(pa_context_get_sink_info_list(context, &DeviceWatcher::onViewSink, self));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: self->connectionFailedLocked(); break;
        default: break;
        }
    }

    static void onViewServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || self->viewPending_ == 0)
            return;
        self->viewDefault_ = defaultOf(info);
        if (--self->viewPending_ == 0)
            self->viewCompleteLocked();
    }

    static void onViewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || self->viewPending_ == 0)
            return;
        if (eol == 0 && info != nullptr && info->name != nullptr) {
            self->viewSinks_[info->index] = info->name;
            return;
        }
        if (--self->viewPending_ == 0)
            self->viewCompleteLocked();
    }

    // The connection's first view is in. After an outage or a stall (or a server that
    // was not there at creation) the differences are reported and the server's return
    // is recorded; the very first view is only the baseline.
    void viewCompleteLocked()
    {
        const bool report = hadOutage_;
        if (report) {
            std::set<std::string> before, after;
            for (const auto& [index, name] : sinks_)
                before.insert(name);
            for (const auto& [index, name] : viewSinks_)
                after.insert(name);
            for (const auto& name : before)
                if (after.count(name) == 0)
                    recordLocked(DeviceEvent::Kind::Removed, toUtf16(name));
            for (const auto& name : after)
                if (before.count(name) == 0)
                    recordLocked(DeviceEvent::Kind::Added, toUtf16(name));
        }
        sinks_ = std::move(viewSinks_);
        viewSinks_.clear();
        removedSinks_.clear();
        defaultSink_ = viewDefault_;
        if (report && defaultSink_) {
            recordLocked(DeviceEvent::Kind::ServerBack, idOf(defaultSink_), contactTally_);
            backWithoutDefault_.reset();
        } else if (report)
            backWithoutDefault_ =
                contactTally_;  // reported once the server names a default (PipeWire's policy comes later)
        connected_ = true;
        everConnected_ = true;
        hadOutage_ = false;
        stalled_ = false;
        contactLocked();
        settle();
    }

    static void onPing(pa_context* context, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || !self->connected_)
            return;
        const pulse::OpenTally before = self->contactTally_;
        self->contactLocked();
        if (info != nullptr)
            self->defaultSeenLocked(info);
        if (self->stalled_) {
            self->stalled_ = false;
            self->hadOutage_ = false;
            self->recordLocked(DeviceEvent::Kind::ServerBack, idOf(self->defaultSink_), before);
        }
    }

    // Events may arrive while the connection's view is still being read. Every
    // handler compares with what is known, so an event the view already reflects
    // changes nothing; while the view is pending its results go into the view.
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_)
            return;
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER && what == PA_SUBSCRIPTION_EVENT_CHANGE) {
            pa_operation_unref(pa_context_get_server_info(context, &DeviceWatcher::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_NEW) {
            pa_operation_unref(pa_context_get_sink_info_by_index(context, index, &DeviceWatcher::onNewSink, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (!self->connected_) {
                self->viewSinks_.erase(index);
                return;
            }
            auto it = self->sinks_.find(index);
            if (it != self->sinks_.end()) {
                self->recordLocked(DeviceEvent::Kind::Removed, toUtf16(it->second));
                self->removedSinks_.insert(it->second);
                self->sinks_.erase(it);
            }
        }
    }

    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || info == nullptr)
            return;
        if (!self->connected_) {
            self->viewDefault_ = defaultOf(info);
            return;
        }
        self->defaultSeenLocked(info);
    }

    // A question in flight: is the old default sink still there?
    struct SinkCheck {
        DeviceWatcher* self;
        std::optional<std::string> now;
        std::string old;
        bool found = false;
        pa_time_event* timer = nullptr;  // until the question is asked
    };

    // The default sink an answer names; none for none, and for PipeWire's placeholder
    // "@DEFAULT_SINK@" (no default chosen yet).
    static std::optional<std::string> defaultOf(const pa_server_info* info)
    {
        if (info == nullptr || info->default_sink_name == nullptr || info->default_sink_name[0] == '@')
            return std::nullopt;
        return std::string(info->default_sink_name);
    }

    // The server's current default sink, from any answer that carries it.
    void defaultSeenLocked(const pa_server_info* info)
    {
        std::optional<std::string> now = defaultOf(info);
        if (now == defaultSink_)
            return;  // another server property changed
        const std::optional<std::string> before = std::move(defaultSink_);
        defaultSink_ = now;
        if (backWithoutDefault_ && now) {
            recordLocked(DeviceEvent::Kind::ServerBack, idOf(now), *backWithoutDefault_);
            backWithoutDefault_.reset();
            return;
        }
        if (!before) {
            // Between a removed default and the next one the server may name none
            // (PipeWire): a sink that was there all along is where the rescue went.
            const bool rescue = now && rescueTargets_.count(*now) != 0;
            rescueTargets_.clear();
            if (!rescue)
                defaultChangedLocked(now);
            return;
        }
        rescueTargets_.clear();
        if (removedSinks_.count(*before) != 0) {
            // The old default was removed: the server moves its streams to another sink
            // (or they fail, which their engine reports).
            if (!now)
                for (const auto& [index, name] : sinks_)
                    rescueTargets_.insert(name);
            return;
        }
        // The server may tell of the new default before it has removed the old one
        // (PipeWire): a little later, ask whether the old one is still there.
        auto check = std::make_unique<SinkCheck>(SinkCheck{this, now, *before});
        auto onTimer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* c = static_cast<SinkCheck*>(user);
            c->self->freeTimerLocked(&c->timer);
            c->self->lookUpOldDefaultLocked(c);
        };
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        check->timer = api->time_new(api, deadlineIn(kRemovalSettleUsec), onTimer, check.get());
        sinkChecks_.push_back(std::move(check));
    }

    void lookUpOldDefaultLocked(SinkCheck* check)
    {
        auto onSink = [](pa_context* context, const pa_sink_info* info, int eol, void* user) {
            auto* c = static_cast<SinkCheck*>(user);
            if (eol == 0) {
                c->found = c->found || info != nullptr;
                return;
            }
            // The last call (eol != 0, also on an error such as "no such entity").
            DeviceWatcher* self = c->self;
            // Reported even when the default has changed again meanwhile: each change is
            // reported in order, each after the same delay.
            if (context == self->context_ && self->connected_ && c->found)
                self->defaultChangedLocked(c->now);
            // (not found: the old default is gone, left to the server's rescue as above)
            auto& checks = self->sinkChecks_;
            checks.erase(std::find_if(checks.begin(), checks.end(), [c](const auto& p) { return p.get() == c; }));
        };
        pa_operation* op = context_ != nullptr
                               ? pa_context_get_sink_info_by_name(context_, check->old.c_str(), onSink, check)
                               : nullptr;
        if (op == nullptr) {
            if (connected_)
                defaultChangedLocked(check->now);
            sinkChecks_.erase(std::find_if(sinkChecks_.begin(), sinkChecks_.end(),
                                           [check](const auto& p) { return p.get() == check; }));
            return;
        }
        pa_operation_unref(op);
    }

    // A default change that concerns the clients: reported unless the host pinned its
    // streams to a sink that is still there.
    void defaultChangedLocked(const std::optional<std::string>& now)
    {
        const std::string chosen = pulse::chosenSink();
        if (!chosen.empty() && hasSinkLocked(chosen))
            return;
        recordLocked(DeviceEvent::Kind::DefaultChanged, idOf(now));
    }

    bool hasSinkLocked(const std::string& name) const
    {
        return std::any_of(sinks_.begin(), sinks_.end(), [&](const auto& entry) { return entry.second == name; });
    }

    static void onNewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || eol != 0 || info == nullptr || info->name == nullptr)
            return;
        if (!self->connected_) {
            self->viewSinks_[info->index] = info->name;
            return;
        }
        if (self->sinks_.count(info->index) != 0)
            return;
        self->sinks_[info->index] = info->name;
        self->removedSinks_.erase(info->name);
        self->recordLocked(DeviceEvent::Kind::Added, toUtf16(info->name));
    }

    static std::optional<std::u16string> idOf(const std::optional<std::string>& sink)
    {
        return sink ? std::optional<std::u16string>(toUtf16(*sink)) : std::nullopt;
    }

    void recordLocked(DeviceEvent::Kind kind, std::optional<std::u16string> id, pulse::OpenTally before = {})
    {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back(DeviceEvent{kind, std::move(id), ++lastSequence_, before});
        wake_.notify_all();
    }

    void settle()
    {
        std::lock_guard<std::mutex> lock(lock_);
        settled_ = true;
        wake_.notify_all();
    }

    // Stops the mainloop thread and frees the pulse objects; called without any lock.
    void stopPulse()
    {
        if (mainloop_ == nullptr)
            return;
        pa_threaded_mainloop_stop(mainloop_);
        // The mainloop thread has ended; the objects are ours alone now.
        freeTimerLocked(&retryTimer_);
        freeTimerLocked(&healthTimer_);
        dropContextLocked();
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }

    // ---- the notification thread ----

    void deliverLoop()
    {
        pthread_setname_np(pthread_self(), "sonvelt-devnote");
        std::unique_lock<std::mutex> lock(lock_);
        notifierId_ = std::this_thread::get_id();
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
            if (stopping_)
                return;
            DeviceEvent event = std::move(events_.front());
            events_.pop_front();
            if (event.kind == DeviceEvent::Kind::ServerBack) {
                lock.unlock();
                const bool report = serverBackNeedsReport(event.before);
                lock.lock();
                if (!report || stopping_)
                    continue;
                event.kind = DeviceEvent::Kind::DefaultChanged;
            }
            std::vector<IMMNotificationClient*> targets;
            for (const auto& [client, registeredAt] : clients_)
                if (registeredAt < event.sequence)
                    targets.push_back(client);
            for (IMMNotificationClient* client : targets) {
                const int calls = event.kind == DeviceEvent::Kind::DefaultChanged ? 3 : 1;
                for (int call = 0; call < calls; ++call) {
                    // Unregistered (or registered anew) meanwhile: not for this client.
                    auto it = clients_.find(client);
                    if (stopping_ || it == clients_.end() || it->second >= event.sequence)
                        break;
                    delivering_ = client;
                    lock.unlock();
                    deliver(client, event, call);
                    lock.lock();
                    delivering_ = nullptr;
                    idle_.notify_all();
                }
            }
        }
    }

    // A server that answers again needs reporting unless engines already reached it
    // by themselves: each engine that lost it asks for its own rebuild, so a report
    // on top would rebuild a second time. Reported when an open failed since the
    // server last answered (an engine is waiting for it) or when none succeeded (no
    // engine has found it). Waits for opens under way first. No lock held.
    bool serverBackNeedsReport(const pulse::OpenTally& before) const
    {
        const pulse::OpenTally now = pulse::waitForOpens(kOpensTimeout, cancel_);
        return now.failed > before.failed || now.succeeded == before.succeeded;
    }

    static void deliver(IMMNotificationClient* client, const DeviceEvent& event, int call)
    {
        const LPCWSTR id = event.id ? event.id->c_str() : nullptr;
        switch (event.kind) {
        case DeviceEvent::Kind::DefaultChanged:
        case DeviceEvent::Kind::ServerBack: client->OnDefaultDeviceChanged(eRender, kRoles[call], id); break;
        case DeviceEvent::Kind::Added: client->OnDeviceAdded(id); break;
        case DeviceEvent::Kind::Removed: client->OnDeviceRemoved(id); break;
        }
    }

    // Pulse state; guarded by the mainloop lock (see the class comment).
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    pa_time_event* connectTimer_ = nullptr;  // while the current context connects
    pa_time_event* healthTimer_ = nullptr;   // from start to stopPulse
    bool connected_ = false;                 // the current connection's view is in
    bool everConnected_ = false;
    bool hadOutage_ = false;                              // report the next view as a change
    bool stalled_ = false;                                // a request has waited kStallUsec
    int viewPending_ = 0;                                 // replies still missing for the view
    pa_usec_t requestSince_ = 0;                          // when the unanswered view or ping was sent; 0: none
    pa_usec_t lastContact_ = 0;                           // when the server last answered
    pulse::OpenTally contactTally_;                       // the device-open tally when it last answered
    std::map<uint32_t, std::string> sinks_, viewSinks_;   // index -> name
    std::set<std::string> removedSinks_;                  // removed while connected, not back since
    std::set<std::string> rescueTargets_;                 // sinks present when a removed default left none
    std::optional<pulse::OpenTally> backWithoutDefault_;  // back, to be reported with the first default
    std::vector<std::unique_ptr<SinkCheck>> sinkChecks_;  // freed with their context at the latest
    std::optional<std::string> defaultSink_, viewDefault_;

    // Guarded by lock_.
    std::mutex lock_;
    std::condition_variable wake_;  // events, stopping, settled
    std::condition_variable idle_;  // a delivery finished
    std::deque<DeviceEvent> events_;
    std::uint64_t lastSequence_ = 0;
    std::map<IMMNotificationClient*, std::uint64_t> clients_;  // -> last sequence before registration
    IMMNotificationClient* delivering_ = nullptr;
    bool stopping_ = false;
    bool settled_ = false;
    std::thread::id notifierId_;

    std::atomic<bool> cancel_{false};  // set by shutdown: the notification thread stops waiting
    std::thread notifier_;             // started by start(), ended by shutdown()
};

// The COM object. Threads: any; the reference count is atomic and the watcher is
// thread-safe.
class PulseDeviceEnumerator final : public IMMDeviceEnumerator {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<DeviceWatcher> watcher) : watcher_(std::move(watcher)) {}
    virtual ~PulseDeviceEnumerator() { watcher_->shutdown(); }

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        return sonvelt::com::queryInterface(static_cast<IMMDeviceEnumerator*>(this), IID_IMMDeviceEnumerator, riid,
                                            object);
    }
    ULONG AddRef() override { return sonvelt::com::addReference(references_); }
    ULONG Release() override
    {
        const ULONG left = sonvelt::com::dropReference(references_);
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        return client == nullptr ? E_POINTER : watcher_->addClient(client);
    }
    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        return client == nullptr ? E_POINTER : watcher_->removeClient(client);
    }

    DeviceWatcher& watcher() { return *watcher_; }

private:
    std::shared_ptr<DeviceWatcher> watcher_;
    std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT SonveltCreatePlatformDeviceEnumerator(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IMMDeviceEnumerator)
        return E_NOINTERFACE;
    auto watcher = std::make_shared<DeviceWatcher>();
    auto* enumerator = new PulseDeviceEnumerator(watcher);
    if (!watcher->start()) {
        enumerator->Release();
        return E_FAIL;
    }
    *object = static_cast<IMMDeviceEnumerator*>(enumerator);
    return S_OK;
}
// The platform's device enumerator class, registered while the platform library is loaded.
static const SonveltBuiltinComClass deviceEnumeratorClass(CLSID_MMDeviceEnumerator,
                                                          SonveltCreatePlatformDeviceEnumerator);

bool SonveltDeviceEnumeratorSettledForTesting(IMMDeviceEnumerator* enumerator, unsigned timeoutMs)
{
    auto* ours = dynamic_cast<PulseDeviceEnumerator*>(enumerator);
    return ours != nullptr && ours->watcher().waitUntilSettled(std::chrono::milliseconds(timeoutMs));
}
