// The platform's device enumerator: watches the PulseAudio server (the one libpulse
// finds in the usual way) and tells registered clients when the default sink changes,
// when sinks come and go, and when the server goes away and comes back.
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
#include "mmdeviceapi.h"

namespace {

// How long to wait before the next connection attempt after the server was not
// reachable or went away.
constexpr pa_usec_t kRetryDelayUsec = 300 * PA_USEC_PER_MSEC;
// How long creation waits for the first view of the server (default sink and sinks),
// so that changes right after registration are not lost. A server that is not there
// usually refuses at once.
constexpr std::chrono::seconds kInitialViewTimeout(3);

constexpr ERole kRoles[] = {eConsole, eMultimedia, eCommunications};

std::u16string toUtf16(const std::string& utf8)
{
    return boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::skip);
}

// One change seen on the server, waiting for the notification thread.
struct DeviceEvent {
    enum class Kind { DefaultChanged, Added, Removed };
    Kind kind;
    std::optional<std::u16string> id;  // none: no default device (server gone)
    std::uint64_t sequence = 0;        // delivered only to clients registered before it
};

// The watcher behind an enumerator.
//
// Threads:
// - the pulse mainloop thread runs every libpulse callback with the mainloop lock
//   held; the mainloop lock guards the connection fields (context_, retryTimer_,
//   connected_, hadOutage_, viewPending_, sinks_, defaultSink_, defaultKnown_).
//   Those callbacks only record events; they never call a client.
// - the notification thread delivers events to clients, holding no lock while a
//   client runs (and never the mainloop lock).
// - client threads call add/removeClient and shutdown.
// `lock_` guards events_, lastSequence_, clients_, delivering_, stopping_ and
// initialViewSettled_. Lock order: the mainloop lock, then `lock_`; nothing takes
// the mainloop lock while holding `lock_`.
class DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher> {
public:
    DeviceWatcher() = default;
    ~DeviceWatcher() { stopPulse(); }
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // Starts the mainloop and the notification thread and waits (bounded) for the
    // first view of the server. False only when libpulse cannot be set up at all.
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
        connectLocked();
        pa_threaded_mainloop_unlock(mainloop_);
        notifier_ = std::thread([self = shared_from_this()] { self->deliverLoop(); });

        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, kInitialViewTimeout, [this] { return initialViewSettled_; });
        return true;
    }

    // Stops watching; no client is called after it returned (except the one whose
    // callback is calling it, on the notification thread).
    void shutdown()
    {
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
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            connectionFailedLocked();
    }

    void dropContextLocked()
    {
        if (context_ == nullptr)
            return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // The context failed or could not connect: report the loss once, retry later.
    // The context is dropped from the retry timer, never from its own callback.
    void connectionFailedLocked()
    {
        if (connected_) {
            connected_ = false;
            hadOutage_ = true;
            recordLocked(DeviceEvent::Kind::DefaultChanged, std::nullopt);
        } else if (!everConnected_) {
            hadOutage_ = true;  // not there at creation: its arrival is a change
        }
        viewPending_ = 0;
        settleInitialView();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), kRetryDelayUsec);
        if (retryTimer_ == nullptr)
            retryTimer_ = api->time_new(api, &when, &DeviceWatcher::onRetryTimer, this);
        else
            api->time_restart(retryTimer_, &when);
    }

    static void onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        self->dropContextLocked();
        self->connectLocked();
    }

    static void onContextState(pa_context* context, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_)
            return;
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                pa_operation_unref(pa_context_subscribe(
                    context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr));
                // The first view of this connection: the default sink and every sink.
                self->viewPending_ = 2;
                self->viewSinks_.clear();
                pa_operation_unref(pa_context_get_server_info(context, &DeviceWatcher::onViewServerInfo, self));
                pa_operation_unref(pa_context_get_sink_info_list(context, &DeviceWatcher::onViewSink, self));
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->connectionFailedLocked();
                break;
            default:
                break;
        }
    }

    static void onViewServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || self->viewPending_ == 0)
            return;
        self->viewDefault_ = info != nullptr && info->default_sink_name != nullptr
                                 ? std::optional<std::string>(info->default_sink_name)
                                 : std::nullopt;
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

    // The connection's first view is in. After an outage (or a server that was not
    // there at creation) the differences are reported and the default counts as
    // changed; the very first view is only the baseline.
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
        defaultSink_ = viewDefault_;
        if (report)
            recordLocked(DeviceEvent::Kind::DefaultChanged, idOf(defaultSink_));
        connected_ = true;
        everConnected_ = true;
        hadOutage_ = false;
        settleInitialView();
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
                self->sinks_.erase(it);
            }
        }
    }

    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<DeviceWatcher*>(userdata);
        if (context != self->context_ || info == nullptr)
            return;
        std::optional<std::string> now =
            info->default_sink_name != nullptr ? std::optional<std::string>(info->default_sink_name) : std::nullopt;
        if (!self->connected_) {
            self->viewDefault_ = now;
            return;
        }
        if (now == self->defaultSink_)
            return;  // another server property changed
        self->defaultSink_ = now;
        self->recordLocked(DeviceEvent::Kind::DefaultChanged, idOf(now));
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
        self->recordLocked(DeviceEvent::Kind::Added, toUtf16(info->name));
    }

    static std::optional<std::u16string> idOf(const std::optional<std::string>& sink)
    {
        return sink ? std::optional<std::u16string>(toUtf16(*sink)) : std::nullopt;
    }

    void recordLocked(DeviceEvent::Kind kind, std::optional<std::u16string> id)
    {
        std::lock_guard<std::mutex> lock(lock_);
        events_.push_back(DeviceEvent{kind, std::move(id), ++lastSequence_});
        wake_.notify_all();
    }

    void settleInitialView()
    {
        std::lock_guard<std::mutex> lock(lock_);
        initialViewSettled_ = true;
        wake_.notify_all();
    }

    // Stops the mainloop thread and frees the pulse objects; called without any lock.
    void stopPulse()
    {
        if (mainloop_ == nullptr)
            return;
        pa_threaded_mainloop_stop(mainloop_);
        // The mainloop thread has ended; the objects are ours alone now.
        if (retryTimer_ != nullptr) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
            api->time_free(retryTimer_);
            retryTimer_ = nullptr;
        }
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
            const DeviceEvent event = std::move(events_.front());
            events_.pop_front();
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

    static void deliver(IMMNotificationClient* client, const DeviceEvent& event, int call)
    {
        const LPCWSTR id = event.id ? event.id->c_str() : nullptr;
        switch (event.kind) {
            case DeviceEvent::Kind::DefaultChanged:
                client->OnDefaultDeviceChanged(eRender, kRoles[call], id);
                break;
            case DeviceEvent::Kind::Added:
                client->OnDeviceAdded(id);
                break;
            case DeviceEvent::Kind::Removed:
                client->OnDeviceRemoved(id);
                break;
        }
    }

    // Pulse state; guarded by the mainloop lock (see the class comment).
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    bool connected_ = false;      // the current connection's view is in
    bool everConnected_ = false;
    bool hadOutage_ = false;      // report the next view as a change
    int viewPending_ = 0;         // replies still missing for the view
    std::map<uint32_t, std::string> sinks_, viewSinks_;  // index -> name
    std::optional<std::string> defaultSink_, viewDefault_;

    // Guarded by lock_.
    std::mutex lock_;
    std::condition_variable wake_;  // events, stopping, initial view
    std::condition_variable idle_;  // a delivery finished
    std::deque<DeviceEvent> events_;
    std::uint64_t lastSequence_ = 0;
    std::map<IMMNotificationClient*, std::uint64_t> clients_;  // -> last sequence before registration
    IMMNotificationClient* delivering_ = nullptr;
    bool stopping_ = false;
    bool initialViewSettled_ = false;
    std::thread::id notifierId_;

    std::thread notifier_;  // started by start(), ended by shutdown()
};

// The COM object. Threads: any; the reference count is atomic and the watcher is
// thread-safe.
class PulseDeviceEnumerator final : public IMMDeviceEnumerator {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<DeviceWatcher> watcher) : watcher_(std::move(watcher)) {}
    virtual ~PulseDeviceEnumerator() { watcher_->shutdown(); }

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IMMDeviceEnumerator)
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IMMDeviceEnumerator*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        const ULONG left = --references_;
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
static const SonveltBuiltinComClass deviceEnumeratorClass(CLSID_MMDeviceEnumerator, SonveltCreatePlatformDeviceEnumerator);
