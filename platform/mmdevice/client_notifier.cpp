// The notification thread and the client registry of the device watcher (threads and
// locks: client_notifier.h).
#include "client_notifier.h"

#include <pthread.h>

#include <vector>

namespace sonvelt::mmdevice {

namespace {

namespace pulse = sonvelt::xaudio2::pulse;

// How long the notification thread waits for device opens under way before it
// decides whether a server that came back still needs reporting (an engine's connect
// gives up after 5 s).
constexpr std::chrono::milliseconds kOpensTimeout(6000);
// How long after the server's return an open may still begin and count (see
// serverReturnNeedsReport): a report comes at most this much later than it did.
constexpr std::chrono::milliseconds kReturnGrace(250);

constexpr ERole kRoles[] = {eConsole, eMultimedia, eCommunications};

}  // namespace

bool serverReturnNeedsReport(const pulse::OpenTally& before, const std::atomic<bool>& cancel)
{
    pulse::OpenTally now = pulse::waitForOpens(kOpensTimeout, cancel);
    if (now.failed == before.failed && now.succeeded == before.succeeded) {
        // Nothing opened since the server last answered. A host that lost its device
        // with it may be about to open a new one: at once, or after a retry delay of its
        // own that ended with the server's return. An open that begins within
        // kReturnGrace is waited for, so its success is not followed by a report that
        // asks for a second rebuild.
        if (pulse::waitForOpenChange(now, kReturnGrace, cancel) != now)
            now = pulse::waitForOpens(kOpensTimeout, cancel);
    }
    return now.failed > before.failed || now.succeeded == before.succeeded;
}

void ClientNotifier::start(std::shared_ptr<void> keepAlive)
{
    notifier_ = std::thread([this, keepAlive = std::move(keepAlive)] { deliverLoop(); });
}

void ClientNotifier::stop()
{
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

HRESULT ClientNotifier::addClient(IMMNotificationClient* client)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (clients_.count(client) != 0)
        return E_INVALIDARG;
    clients_[client] = lastSequence_;  // only changes recorded from now on
    return S_OK;
}

HRESULT ClientNotifier::removeClient(IMMNotificationClient* client)
{
    std::unique_lock<std::mutex> lock(lock_);
    if (clients_.erase(client) == 0)
        return E_INVALIDARG;
    // From inside a callback on the notification thread the call in progress is the
    // caller's own; elsewhere wait for a delivery to this client to finish.
    if (std::this_thread::get_id() != notifierId_)
        idle_.wait(lock, [&] { return delivering_ != client; });
    return S_OK;
}

void ClientNotifier::record(DeviceEvent::Kind kind, std::optional<std::u16string> id, pulse::OpenTally before)
{
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(DeviceEvent{kind, std::move(id), ++lastSequence_, before});
    wake_.notify_all();
}

void ClientNotifier::settle()
{
    std::lock_guard<std::mutex> lock(lock_);
    settled_ = true;
    wake_.notify_all();
}

bool ClientNotifier::waitUntilSettled(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return wake_.wait_for(lock, timeout, [this] { return settled_; });
}

void ClientNotifier::deliverLoop()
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
            const bool report = serverReturnNeedsReport(event.before, cancel_);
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

void ClientNotifier::deliver(IMMNotificationClient* client, const DeviceEvent& event, int call)
{
    const LPCWSTR id = event.id ? event.id->c_str() : nullptr;
    switch (event.kind) {
    case DeviceEvent::Kind::DefaultChanged:
    case DeviceEvent::Kind::ServerBack: client->OnDefaultDeviceChanged(eRender, kRoles[call], id); break;
    case DeviceEvent::Kind::Added: client->OnDeviceAdded(id); break;
    case DeviceEvent::Kind::Removed: client->OnDeviceRemoved(id); break;
    }
}

}  // namespace sonvelt::mmdevice
