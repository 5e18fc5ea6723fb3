// The device watcher's server connection (threads and locks: server_connection.h).
#include "server_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "../pulse/connection_pool.h"

namespace sonvelt::mmdevice {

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
// stall the engine rides out is not reported). The health timer comes when one of
// those is due or an idle engine connection expires, and at least every kTickUsec.
constexpr pa_usec_t kTickUsec = 1 * PA_USEC_PER_SEC;
constexpr pa_usec_t kQuietUsec = 1 * PA_USEC_PER_SEC;
constexpr pa_usec_t kStallUsec = 2 * PA_USEC_PER_SEC;
// How long after a default change the watcher asks whether the old default sink is
// still there (a server may name the new default just before it removes the old).
constexpr pa_usec_t kRemovalSettleUsec = 150 * PA_USEC_PER_MSEC;

const timeval* deadlineIn(pa_usec_t usec)
{
    static thread_local timeval when;
    pa_timeval_add(pa_gettimeofday(&when), usec);
    return &when;
}

}  // namespace

bool ServerConnection::start()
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
    healthTimer_ = api->time_new(api, deadlineIn(kTickUsec), &ServerConnection::onHealthTimer, this);
    contactTally_ = pulse::openTally();
    // The first attempt is made on the mainloop thread, at once: the client
    // configuration, the cookie and the socket are its work, not the caller's, who is
    // usually on the way to opening an engine's device.
    retryTimer_ = api->time_new(api, deadlineIn(0), &ServerConnection::onRetryTimer, this);
    pa_threaded_mainloop_unlock(mainloop_);
    return true;
}

void ServerConnection::stop()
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

// ---- the connection ----

void ServerConnection::connectLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    context_ = pa_context_new(api, "Sonvelt device watcher");
    if (context_ == nullptr) {
        connectionFailedLocked();
        return;
    }
    pa_context_set_state_callback(context_, &ServerConnection::onContextState, this);
    pa_context_set_subscribe_callback(context_, &ServerConnection::onSubscription, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        connectionFailedLocked();
        return;
    }
    connectTimer_ = api->time_new(api, deadlineIn(kConnectTimeoutUsec), &ServerConnection::onConnectTimeout, this);
}

void ServerConnection::freeTimerLocked(pa_time_event** timer)
{
    if (*timer == nullptr)
        return;
    pa_threaded_mainloop_get_api(mainloop_)->time_free(*timer);
    *timer = nullptr;
}

void ServerConnection::dropContextLocked()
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

// The connection failed, could not be made or timed out: nothing is reported now (an
// engine that lost the server reports that itself); the server's return is reported
// once it answers again. The context is dropped from the retry timer, never from its
// own callback; until then it is deaf.
void ServerConnection::connectionFailedLocked()
{
    if (connected_ || !everConnected_)
        hadOutage_ = true;  // a server not there at creation: its arrival is a change
    connected_ = false;
    viewPending_ = 0;
    requestSince_ = 0;
    stalled_ = false;
    if (view_.waitingForDefault())
        hadOutage_ = true;  // still to be reported, with the next connection's view
    freeTimerLocked(&connectTimer_);
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    }
    notes_.settle();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    if (retryTimer_ == nullptr)
        retryTimer_ = api->time_new(api, deadlineIn(kRetryDelayUsec), &ServerConnection::onRetryTimer, this);
    else
        api->time_restart(retryTimer_, deadlineIn(kRetryDelayUsec));
}

void ServerConnection::onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    self->dropContextLocked();
    self->connectLocked();
}

void ServerConnection::onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    self->freeTimerLocked(&self->connectTimer_);
    if (self->context_ != nullptr && pa_context_get_state(self->context_) != PA_CONTEXT_READY)
        self->connectionFailedLocked();
}

void ServerConnection::onContextState(pa_context* context, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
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
        self->view_.beginView();
        pa_operation_unref(pa_context_get_server_info(context, &ServerConnection::onViewServerInfo, self));
        pa_operation_unref(pa_context_get_sink_info_list(context, &ServerConnection::onViewSink, self));
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: self->connectionFailedLocked(); break;
    default: break;
    }
}

// ---- the server's health ----

// Asks a quiet server something, and marks one that leaves a request unanswered for
// kStallUsec as stalled (its next answer is its return); closes the engine's idle
// connections whose time is up. Then sleeps until the next of those is due: about one
// wake-up a second while the server is quiet (and one for its answer), not four.
void ServerConnection::onHealthTimer(pa_mainloop_api* api, pa_time_event* timer, const struct timeval*, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    // The engine's idle connections are closed by whoever comes by after their time;
    // this timer comes by when the first is due.
    const auto linkDue = pulse::sweepLinks();
    pa_usec_t next = kTickUsec;
    if (linkDue != linkDue.max())
        next = std::min<pa_usec_t>(next,
                                   pa_usec_t(std::max<std::int64_t>(
                                       0, std::chrono::duration_cast<std::chrono::microseconds>(linkDue).count())));
    const pa_usec_t now = pa_rtclock_now();
    if (self->context_ != nullptr && pa_context_get_state(self->context_) == PA_CONTEXT_READY) {
        if (self->requestSince_ != 0 && now - self->requestSince_ >= kStallUsec && !self->stalled_) {
            self->stalled_ = true;
            self->hadOutage_ = true;
        }
        if (self->connected_ && self->requestSince_ == 0 && now - self->lastContact_ >= kQuietUsec) {
            if (pa_operation* op = pa_context_get_server_info(self->context_, &ServerConnection::onPing, self)) {
                pa_operation_unref(op);
                self->requestSince_ = now;
            }
        }
        auto until = [now](pa_usec_t due) { return due > now ? due - now : 0; };
        if (self->requestSince_ != 0 && !self->stalled_)
            next = std::min(next, until(self->requestSince_ + kStallUsec));
        else if (self->connected_ && self->requestSince_ == 0)
            next = std::min(next, until(self->lastContact_ + kQuietUsec));
    }
    // Not sooner than a millisecond: a deadline just missed is met on this next round.
    api->time_restart(timer, deadlineIn(std::max<pa_usec_t>(next, PA_USEC_PER_MSEC)));
}

// The server answered: the tally from now on is what a later return compares with.
void ServerConnection::contactLocked()
{
    requestSince_ = 0;
    lastContact_ = pa_rtclock_now();
    contactTally_ = pulse::openTally();
}

void ServerConnection::onPing(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_ || !self->connected_)
        return;
    const pulse::OpenTally before = self->contactTally_;
    self->contactLocked();
    if (info != nullptr)
        self->defaultSeenLocked(info);
    if (self->stalled_) {
        self->stalled_ = false;
        self->hadOutage_ = false;
        self->view_.serverBack(before);
    }
}

// ---- the first view and the subscription ----

void ServerConnection::onViewServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_ || self->viewPending_ == 0)
        return;
    self->view_.viewDefault(defaultSinkOf(info));
    if (--self->viewPending_ == 0)
        self->viewCompleteLocked();
}

void ServerConnection::onViewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_ || self->viewPending_ == 0)
        return;
    if (eol == 0 && info != nullptr && info->name != nullptr) {
        self->view_.viewSinkAdded(info->index, info->name);
        return;
    }
    if (--self->viewPending_ == 0)
        self->viewCompleteLocked();
}

// The connection's first view is in. After an outage or a stall (or a server that was
// not there at creation) the differences are reported and the server's return is
// recorded; the very first view is only the baseline.
void ServerConnection::viewCompleteLocked()
{
    view_.completeView(hadOutage_, contactTally_);
    connected_ = true;
    everConnected_ = true;
    hadOutage_ = false;
    stalled_ = false;
    contactLocked();
    notes_.settle();
}

// Events may arrive while the connection's view is still being read. Every handler
// compares with what is known, so an event the view already reflects changes nothing;
// while the view is pending its results go into the view.
void ServerConnection::onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                      void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_)
        return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && what == PA_SUBSCRIPTION_EVENT_CHANGE) {
        pa_operation_unref(pa_context_get_server_info(context, &ServerConnection::onServerInfo, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_NEW) {
        pa_operation_unref(pa_context_get_sink_info_by_index(context, index, &ServerConnection::onNewSink, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (!self->connected_)
            self->view_.viewSinkRemoved(index);
        else
            self->view_.sinkRemoved(index);
    }
}

void ServerConnection::onServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_ || info == nullptr)
        return;
    if (!self->connected_) {
        self->view_.viewDefault(defaultSinkOf(info));
        return;
    }
    self->defaultSeenLocked(info);
}

void ServerConnection::onNewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata)
{
    auto* self = static_cast<ServerConnection*>(userdata);
    if (context != self->context_ || eol != 0 || info == nullptr || info->name == nullptr)
        return;
    if (!self->connected_)
        self->view_.viewSinkAdded(info->index, info->name);
    else
        self->view_.sinkAdded(info->index, info->name);
}

// A default sink named by any answer. When the view asks, a little later the old
// default is looked up: a server may tell of the new default before it has removed
// the old one (PipeWire).
void ServerConnection::defaultSeenLocked(const pa_server_info* info)
{
    std::optional<std::string> old = view_.defaultSeen(defaultSinkOf(info));
    if (!old)
        return;
    auto check = std::make_unique<SinkCheck>(SinkCheck{this, view_.defaultSink(), std::move(*old)});
    auto onTimer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* c = static_cast<SinkCheck*>(user);
        c->self->freeTimerLocked(&c->timer);
        c->self->lookUpOldDefaultLocked(c);
    };
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    check->timer = api->time_new(api, deadlineIn(kRemovalSettleUsec), onTimer, check.get());
    sinkChecks_.push_back(std::move(check));
}

void ServerConnection::lookUpOldDefaultLocked(SinkCheck* check)
{
    auto onSink = [](pa_context* context, const pa_sink_info* info, int eol, void* user) {
        auto* c = static_cast<SinkCheck*>(user);
        if (eol == 0) {
            c->found = c->found || info != nullptr;
            return;
        }
        // The last call (eol != 0, also on an error such as "no such entity").
        ServerConnection* self = c->self;
        // Reported even when the default has changed again meanwhile: each change is
        // reported in order, each after the same delay.
        if (context == self->context_ && self->connected_ && c->found)
            self->view_.defaultChanged(c->now);
        // (not found: the old default is gone, left to the server's rescue)
        auto& checks = self->sinkChecks_;
        checks.erase(std::find_if(checks.begin(), checks.end(), [c](const auto& p) { return p.get() == c; }));
    };
    pa_operation* op =
        context_ != nullptr ? pa_context_get_sink_info_by_name(context_, check->old.c_str(), onSink, check) : nullptr;
    if (op == nullptr) {
        if (connected_)
            view_.defaultChanged(check->now);
        sinkChecks_.erase(std::find_if(sinkChecks_.begin(), sinkChecks_.end(),
                                       [check](const auto& p) { return p.get() == check; }));
        return;
    }
    pa_operation_unref(op);
}

}  // namespace sonvelt::mmdevice
