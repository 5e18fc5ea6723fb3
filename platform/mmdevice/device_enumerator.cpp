// The platform's device enumerator: watches the PulseAudio server (the one libpulse
// finds in the usual way) and tells registered clients when the default sink changes,
// when sinks come and go, and when the server comes back after it went away or
// stalled.
//
// The watcher behind an enumerator is three parts, each with the thread and lock notes
// at the top of its header:
// - the server connection (server_connection.h): the libpulse threaded mainloop, the
//   context and its subscription, retries, stall detection and the server's return;
// - the sink view (sink_view.h): the sinks and the default, and which differences
//   concern the clients;
// - the client notifier (client_notifier.h): the registered clients, the queue of
//   changes and the notification thread that calls them.
//
// Threads: the enumerator is called from any thread; shutdown runs on the thread that
// drops the last reference (possibly the notification thread, from inside a client's
// callback). Lock order across the parts: the mainloop lock, then the notifier's lock
// or the device-open tally's own lock; nothing takes the mainloop lock while holding
// the notifier's lock, and no client runs with either held.
#include <atomic>
#include <chrono>
#include <memory>

#include "../com/com.h"
#include "../com/unknown.h"
#include "client_notifier.h"
#include "enumerator_testing.h"
#include "mmdeviceapi.h"
#include "server_connection.h"
#include "sink_view.h"

namespace {

using sonvelt::mmdevice::ClientNotifier;
using sonvelt::mmdevice::ServerConnection;
using sonvelt::mmdevice::SinkView;

// The watcher behind an enumerator: owns its parts, declared so that the connection
// (whose callbacks feed the view and the notifier) goes first. Shared with the
// notification thread, which keeps it alive when shutdown detaches that thread.
class DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher> {
public:
    DeviceWatcher() = default;
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // Starts the mainloop and the notification thread and begins connecting; waits for
    // no server. False only when libpulse cannot be set up at all.
    bool start()
    {
        if (!connection_.start())
            return false;
        notes_.start(shared_from_this());
        return true;
    }

    // Waits until the first view is in or the first connection attempt failed.
    bool waitUntilSettled(std::chrono::milliseconds timeout) { return notes_.waitUntilSettled(timeout); }

    // Stops watching; no client is called after it returned (except the one whose
    // callback is calling it, on the notification thread).
    void shutdown()
    {
        notes_.cancelWaits();
        connection_.stop();
        notes_.stop();
    }

    HRESULT addClient(IMMNotificationClient* client) { return notes_.addClient(client); }
    HRESULT removeClient(IMMNotificationClient* client) { return notes_.removeClient(client); }

private:
    ClientNotifier notes_;
    SinkView view_{notes_};
    ServerConnection connection_{view_, notes_};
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
