// The scripted device enumerator: reference-counted enumerator objects that keep
// their registered clients in the process-wide ScriptedEnumerator controller. Thread
// and lock rules are in the header.
#include "platform/testing/scripted_enumerator.h"

#include <algorithm>

#include "platform/com/unknown.h"

namespace sonvelt::testing {

// Hands out fake device enumerators and sends notifications to their clients only when a fire
// function is called. install registers create as the factory; create makes an enumerator and
// lists it in live_, which counts and fire walk until the last Release or the next install removes
// it. Each enumerator keeps its own client list but borrows the controller's locks, so one lock_
// covers the list of enumerators and their contents. Where both locks are needed, deliveryLock_ is
// taken before lock_; the reverse order could deadlock against a running fire.
class ScriptedEnumerator::EnumeratorObject final : public IMMDeviceEnumerator {
public:
    EnumeratorObject(ScriptedEnumerator& owner, std::uint64_t generation) : owner_(owner), generation_(generation) {}
    virtual ~EnumeratorObject() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        return com::queryInterface(static_cast<IMMDeviceEnumerator*>(this), IID_IMMDeviceEnumerator, riid, object);
    }

    ULONG AddRef() override
    {
        // The count is a plain integer under lock_ rather than an atomic, so counts() can add up
        // references across enumerators without one changing midway.
        std::lock_guard<std::mutex> lock(owner_.lock_);
        return ++references_;
    }

    ULONG Release() override
    {
        ULONG left = 0;
        {
            // Waits for a delivery in progress: the clients go with the enumerator.
            std::lock_guard<std::recursive_mutex> delivery(owner_.deliveryLock_);
            std::lock_guard<std::mutex> lock(owner_.lock_);
            left = --references_;
            if (left == 0) {
                auto& live = owner_.live_;
                // Finds nothing when a later install has already emptied live_; the erase is then
                // a no-op and the object is still deleted below.
                live.erase(std::remove(live.begin(), live.end(), this), live.end());
            }
        }
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        std::lock_guard<std::mutex> lock(owner_.lock_);
        // Counted before the argument checks, so refused calls show up in registerCalls too.
        if (currentLocked())
            ++owner_.counts_.registerCalls;
        if (client == nullptr)
            return E_POINTER;
        // A client is listed at most once per enumerator, so one fire calls it once for that
        // enumerator and a single unregister removes it.
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end())
            return E_INVALIDARG;
        clients_.push_back(client);
        return S_OK;
    }

    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        std::lock_guard<std::recursive_mutex> delivery(owner_.deliveryLock_);
        std::lock_guard<std::mutex> lock(owner_.lock_);
        if (currentLocked())
            ++owner_.counts_.unregisterCalls;
        if (client == nullptr)
            return E_POINTER;
        auto it = std::find(clients_.begin(), clients_.end(), client);
        if (it == clients_.end())
            return E_INVALIDARG;
        clients_.erase(it);
        return S_OK;
    }

    // Guarded by owner_.lock_.
    bool currentLocked() const { return generation_ == owner_.generation_; }
    // Starts at 1 for the reference create hands to its caller, which is why create calls no
    // AddRef.
    ULONG references_ = 1;
    // Plain pointers with no reference taken: a client must outlive its registration.
    std::vector<IMMNotificationClient*> clients_;

private:
    ScriptedEnumerator& owner_;
    const std::uint64_t generation_;
};

ScriptedEnumerator& ScriptedEnumerator::instance()
{
    static ScriptedEnumerator* enumerator = new ScriptedEnumerator();  // lives to process end
    return *enumerator;
}

ScriptedEnumerator& ScriptedEnumerator::install()
{
    ScriptedEnumerator& self = instance();
    {
        std::lock_guard<std::mutex> lock(self.lock_);
        ++self.generation_;
        self.counts_ = Counts{};
        self.failure_ = S_OK;
        self.failuresLeft_ = 0;
        // Enumerators of an earlier install stay valid for their holders but are no
        // longer counted or notified.
        self.live_.clear();
    }
    // Done after lock_ is released. The factory may keep a reference to self because the
    // controller is never destroyed.
    SonveltRegisterComClass(CLSID_MMDeviceEnumerator,
                            [&self](REFIID riid, void** object) { return self.create(riid, object); });
    return self;
}

// Leaves live_ and the counts alone, so enumerators already handed out can still be notified until
// the next install.
void ScriptedEnumerator::uninstall() { SonveltRegisterComClass(CLSID_MMDeviceEnumerator, {}); }

void ScriptedEnumerator::failCreation(HRESULT hr, int times)
{
    std::lock_guard<std::mutex> lock(lock_);
    failure_ = hr;
    failuresLeft_ = times;
}

HRESULT ScriptedEnumerator::create(REFIID riid, void** object)
{
    std::lock_guard<std::mutex> lock(lock_);
    // A positive budget counts down and a negative one never changes: with times = 2 the next two
    // creations fail and the third goes through, while -1 fails until reset.
    if (failuresLeft_ != 0) {
        if (failuresLeft_ > 0)
            --failuresLeft_;
        ++counts_.creationsRefused;
        return failure_;
    }
    if (riid != IID_IMMDeviceEnumerator && riid != IID_IUnknown)
        return E_NOINTERFACE;
    auto* enumerator = new EnumeratorObject(*this, generation_);
    live_.push_back(enumerator);
    ++counts_.created;
    *object = static_cast<IMMDeviceEnumerator*>(enumerator);
    return S_OK;
}

ScriptedEnumerator::Counts ScriptedEnumerator::counts() const
{
    std::lock_guard<std::mutex> lock(lock_);
    Counts c = counts_;
    // alive, references and registeredClients are worked out here from live_, not maintained in
    // counts_: two live enumerators holding 1 and 3 references give references = 4.
    c.alive = static_cast<int>(live_.size());
    for (const EnumeratorObject* e : live_) {
        c.references += static_cast<long>(e->references_);
        c.registeredClients += static_cast<int>(e->clients_.size());
    }
    return c;
}

// Copies the targets first, then rechecks each one just before its call, because callbacks may
// change the very lists being walked. A client registered during a fire is first called by the
// next one.
template <typename Call>
int ScriptedEnumerator::fire(Call call)
{
    std::lock_guard<std::recursive_mutex> delivery(deliveryLock_);
    std::vector<std::pair<EnumeratorObject*, IMMNotificationClient*>> targets;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (EnumeratorObject* e : live_)
            for (IMMNotificationClient* c : e->clients_)
                targets.emplace_back(e, c);
    }
    int called = 0;
    for (auto [enumerator, client] : targets) {
        {
            // An earlier client may have unregistered this one, or released its
            // enumerator, from inside its callback.
            std::lock_guard<std::mutex> lock(lock_);
            if (std::find(live_.begin(), live_.end(), enumerator) == live_.end())
                continue;
            const auto& clients = enumerator->clients_;
            if (std::find(clients.begin(), clients.end(), client) == clients.end())
                continue;
        }
        // lock_ is free here, so the client can call back into the enumerator; deliveryLock_ stays
        // held, which makes an unregister on another thread wait.
        call(client);
        ++called;
        std::lock_guard<std::mutex> lock(lock_);
        ++counts_.notificationsDelivered;
    }
    // Skipped targets are not included: if the first of three clients unregisters the second, the
    // answer is 2.
    return called;
}

int ScriptedEnumerator::fireDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id)
{
    // The id pointer is passed on uncopied, and what the client returns is ignored.
    return fire([&](IMMNotificationClient* client) { client->OnDefaultDeviceChanged(flow, role, id); });
}

int ScriptedEnumerator::fireDeviceAdded(LPCWSTR id)
{
    return fire([&](IMMNotificationClient* client) { client->OnDeviceAdded(id); });
}

int ScriptedEnumerator::fireDeviceRemoved(LPCWSTR id)
{
    return fire([&](IMMNotificationClient* client) { client->OnDeviceRemoved(id); });
}

}  // namespace sonvelt::testing
