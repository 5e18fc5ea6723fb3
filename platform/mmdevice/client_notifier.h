// The delivery side of the device watcher: the clients registered for endpoint
// notifications, the queue of changes seen on the server, and the notification thread
// that calls the clients.
//
// Threads:
// - the notification thread (started by start(), ended by stop()) runs deliverLoop:
//   it calls clients one at a time, holding no lock while a client runs. Before it
//   reports a server that answers again it waits for the engines' device opens under
//   way (serverReturnNeedsReport), again holding no lock.
// - the watcher's pulse mainloop thread calls record() and settle(), holding the
//   mainloop lock.
// - client threads call add/removeClient and waitUntilSettled; the owner calls
//   cancelWaits() and stop().
// `lock_` guards events_, lastSequence_, clients_, delivering_, stopping_, settled_
// and notifierId_. Lock order: the mainloop lock, then `lock_`; a client runs with
// neither held, and nothing here takes the mainloop lock.
// The promise kept here: once removeClient has returned, no callback for that client
// runs (it waits for a delivery in progress), except when a client removes itself
// from inside its own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../pulse/routing.h"
#include "mmdeviceapi.h"

namespace sonvelt::mmdevice {

// One change seen on the server, waiting for the notification thread.
struct DeviceEvent {
    // ServerBack: the server answers again after it went away or stalled. Delivered as
    // a default change, unless every engine that lost it has reached it again by itself
    // (serverReturnNeedsReport).
    enum class Kind { DefaultChanged, Added, Removed, ServerBack };
    Kind kind;
    std::optional<std::u16string> id;  // none: no default device
    std::uint64_t sequence = 0;        // delivered only to clients registered before it
    xaudio2::pulse::OpenTally before;  // ServerBack: the tally when the server last answered
};

// A server that answers again needs reporting unless engines already reached it by
// themselves: each engine that lost it asks for its own rebuild, so a report on top
// would rebuild a second time. Reported when an open failed since the server last
// answered (`before`: an engine is waiting for it) or when none succeeded (no engine
// has found it). Waits for opens under way first, and with none since `before`, a
// short while for one to begin (a host that rebuilds after a delay of its own), until
// `cancel`. No lock held.
bool serverReturnNeedsReport(const xaudio2::pulse::OpenTally& before, const std::atomic<bool>& cancel);

class ClientNotifier {
public:
    ClientNotifier() = default;
    ClientNotifier(const ClientNotifier&) = delete;
    ClientNotifier& operator=(const ClientNotifier&) = delete;

    // Starts the notification thread; it holds `keepAlive` (the owner of this object)
    // until it ends, so that a thread detached by stop() outlives its owner's release.
    void start(std::shared_ptr<void> keepAlive);
    // Ends waits for device opens in progress (before the pulse side stops).
    void cancelWaits() { cancel_.store(true); }
    // Stops delivering; no client is called after it returned (except the one whose
    // callback is calling it, on the notification thread, which ends after it).
    void stop();

    HRESULT addClient(IMMNotificationClient* client);
    HRESULT removeClient(IMMNotificationClient* client);

    // Queues a change for every client registered now. Mainloop lock held.
    void record(DeviceEvent::Kind kind, std::optional<std::u16string> id, xaudio2::pulse::OpenTally before = {});
    // The first view of the server is in, or the first attempt to reach it failed.
    void settle();
    bool waitUntilSettled(std::chrono::milliseconds timeout);

private:
    void deliverLoop();
    static void deliver(IMMNotificationClient* client, const DeviceEvent& event, int call);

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

    std::atomic<bool> cancel_{false};  // set by cancelWaits: the notification thread stops waiting
    std::thread notifier_;             // started by start(), ended by stop()
};

}  // namespace sonvelt::mmdevice
