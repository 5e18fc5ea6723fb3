// A scripted device enumerator for tests: registered for the device enumerator's class
// id, it counts registrations and references and delivers device notifications only
// when the test fires them, on the test's calling thread.
// Called from the test's threads and from the code under test on any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/mmdevice/mmdeviceapi.h"

namespace sonvelt::testing {

// The process-wide controller of the scripted enumerator.
//
// Threads: any thread may call any member. `lock_` guards the counts, the failure
// budget and the list of live enumerators with their registered clients. A fire
// holds `deliveryLock_` (recursive) while it calls clients, and Unregister takes it:
// so Unregister waits for a delivery in progress on another thread, and a client may
// unregister (itself or another) from inside its own callback. Clients are never
// called with `lock_` held.
class ScriptedEnumerator {
public:
    struct Counts {
        int created = 0;  // enumerators handed out by CoCreateInstance
        int alive = 0;    // not yet released for the last time
        int creationsRefused = 0;
        long references = 0;    // outstanding references over all live enumerators
        int registerCalls = 0;  // every call, refused ones included
        int unregisterCalls = 0;
        int registeredClients = 0;  // currently, over all live enumerators
        int notificationsDelivered = 0;
    };

    // Registers the scripted enumerator for CLSID_MMDeviceEnumerator (IID_IMMDeviceEnumerator
    // and IID_IUnknown) and resets every count and failure.
    static ScriptedEnumerator& install();
    // Removes the registration: the platform's own enumerator is back.
    static void uninstall();

    // The next `times` creations (-1: every one) answer hr.
    void failCreation(HRESULT hr, int times = -1);

    Counts counts() const;

    // Each calls the matching notification of every registered client on the calling
    // thread and answers how many clients were called.
    int fireDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id);
    int fireDeviceAdded(LPCWSTR id);
    int fireDeviceRemoved(LPCWSTR id);

    class EnumeratorObject;
    ScriptedEnumerator(const ScriptedEnumerator&) = delete;
    ScriptedEnumerator& operator=(const ScriptedEnumerator&) = delete;

private:
    ScriptedEnumerator() = default;
    ~ScriptedEnumerator() = default;
    static ScriptedEnumerator& instance();

    template <typename Call>
    int fire(Call call);
    HRESULT create(REFIID riid, void** object);

    friend class EnumeratorObject;

    mutable std::mutex lock_;
    std::recursive_mutex deliveryLock_;
    // Guarded by lock_.
    std::uint64_t generation_ = 0;
    Counts counts_;
    HRESULT failure_ = S_OK;
    int failuresLeft_ = 0;
    std::vector<EnumeratorObject*> live_;
};

}  // namespace sonvelt::testing
