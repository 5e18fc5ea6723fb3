// Tests of the platform's device enumerator against a private PulseAudio daemon:
// default-sink changes, sinks that come and go, a server that restarts, and the
// promise that no callback runs once Unregister has returned.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mmdevice/mmdeviceapi.h"
#include "tests/support/pulse_daemon.h"

namespace {

using sonvelt::testing::PulseDaemon;
using namespace std::chrono_literals;

constexpr auto kEventTimeout = 15s;

struct Notification {
    enum Kind { Default, Added, Removed } kind;
    EDataFlow flow = eRender;
    ERole role = eConsole;
    bool hasId = false;
    std::u16string id;

    bool operator==(const Notification&) const = default;
};

Notification defaultChange(ERole role, std::u16string id) { return {Notification::Default, eRender, role, true, id}; }
Notification added(std::u16string id) { return {Notification::Added, eRender, eConsole, true, id}; }
Notification removed(std::u16string id) { return {Notification::Removed, eRender, eConsole, true, id}; }

// Records every notification; called on the enumerator's notification thread, read
// by the test thread. `mutex` guards `seen`; `arrived` signals each new one.
class RecordingClient : public IMMNotificationClient {
public:
    virtual ~RecordingClient() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IMMNotificationClient)
            return E_NOINTERFACE;
        *object = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT OnDeviceAdded(LPCWSTR id) override { return record({Notification::Added, eRender, eConsole, id != nullptr, idText(id)}); }
    HRESULT OnDeviceRemoved(LPCWSTR id) override
    {
        return record({Notification::Removed, eRender, eConsole, id != nullptr, idText(id)});
    }
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        return record({Notification::Default, flow, role, id != nullptr, idText(id)});
    }
    HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return E_NOTIMPL; }

    // Waits until `n` has been seen (any number of others before and after it); answers
    // the index one past it in `seen`, or 0 on timeout. Searches from `from`.
    std::size_t waitFor(const Notification& n, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t found = 0;
        arrived.wait_for(lock, kEventTimeout, [&] {
            for (std::size_t i = from; i < seen.size(); ++i)
                if (seen[i] == n) {
                    found = i + 1;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<Notification> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::function<void(const Notification&)> onNotification;  // runs on the notification thread

private:
    static std::u16string idText(LPCWSTR id) { return id != nullptr ? std::u16string(id) : std::u16string(); }
    HRESULT record(const Notification& n)
    {
        if (onNotification)
            onNotification(n);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(n);
        arrived.notify_all();
        return S_OK;
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Notification> seen;
};

IMMDeviceEnumerator* createEnumerator()
{
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object);
    EXPECT_EQ(hr, S_OK);
    return static_cast<IMMDeviceEnumerator*>(object);
}

// Threads of this process whose name marks them as the device watcher's.
int watcherThreads()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("sonvelt-dev", 0) == 0)
                ++count;
        }
        closedir(dir);
    }
    return count;
}

class DeviceEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sonvelt::testing::pulseAudioAvailable()) << "pulseaudio is needed for these tests";
        ASSERT_TRUE(daemon.start()) << daemon.error();
        ASSERT_EQ(daemon.defaultSink(), "alpha");
    }

    PulseDaemon daemon;
};

TEST_F(DeviceEnumeratorTest, DefaultSinkChangeReachesClientForEveryRoleAndRegistrationReportsNothing)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    ASSERT_NE(client.waitFor(defaultChange(eCommunications, u"beta")), 0u);
    // The first three notifications are the change, one per role: nothing came from
    // the registration itself.
    const std::vector<Notification> expected = {defaultChange(eConsole, u"beta"), defaultChange(eMultimedia, u"beta"),
                                                defaultChange(eCommunications, u"beta")};
    EXPECT_EQ(client.snapshot(), expected);

    // Setting the same default again is no change; the next one is.
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    ASSERT_TRUE(daemon.setDefaultSink("alpha"));
    ASSERT_NE(client.waitFor(defaultChange(eCommunications, u"alpha")), 0u);
    const auto seen = client.snapshot();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4], defaultChange(eMultimedia, u"alpha"));

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

TEST_F(DeviceEnumeratorTest, SinksLoadedAndUnloadedAreReportedAsAddedAndRemoved)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    std::string module;
    ASSERT_EQ(daemon.pactl("load-module module-null-sink sink_name=gamma", &module), 0);
    std::size_t at = client.waitFor(added(u"gamma"));
    ASSERT_NE(at, 0u);
    ASSERT_EQ(daemon.pactl("unload-module " + module), 0);
    ASSERT_NE(client.waitFor(removed(u"gamma"), at), 0u);
    for (const Notification& n : client.snapshot())
        EXPECT_NE(n.kind, Notification::Default) << "loading a sink does not change the default here";

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// A server that goes away and comes back is a change of default device, whether it
// crashed or shut down in order.
TEST_F(DeviceEnumeratorTest, ServerThatComesBackIsReportedAsDefaultChange)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    const std::pair<const char*, std::function<void()>> outages[] = {{"killed", [&] { daemon.kill(); }},
                                                                     {"stopped", [&] { daemon.stop(); }}};
    for (const auto& [name, takeDown] : outages) {
        SCOPED_TRACE(name);
        const std::size_t before = client.snapshot().size();
        takeDown();
        // The loss is reported as a change to no default device.
        const Notification lost{Notification::Default, eRender, eMultimedia, false, u""};
        const std::size_t at = client.waitFor(lost, before);
        ASSERT_NE(at, 0u);
        ASSERT_TRUE(daemon.start()) << daemon.error();
        ASSERT_NE(client.waitFor(defaultChange(eMultimedia, u"alpha"), at), 0u);
        ASSERT_NE(client.waitFor(defaultChange(eCommunications, u"alpha"), at), 0u);
        // It still watches the new server.
        ASSERT_TRUE(daemon.setDefaultSink("beta"));
        const std::size_t changed = client.waitFor(defaultChange(eMultimedia, u"beta"), at);
        ASSERT_NE(changed, 0u);
        ASSERT_TRUE(daemon.setDefaultSink("alpha"));
        ASSERT_NE(client.waitFor(defaultChange(eMultimedia, u"alpha"), changed), 0u);
    }

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

TEST_F(DeviceEnumeratorTest, CreatedWithoutServerItReportsTheServerWhenItAppears)
{
    daemon.stop();
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr) << "creation succeeds without a server";
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    ASSERT_TRUE(daemon.start()) << daemon.error();
    ASSERT_NE(client.waitFor(defaultChange(eMultimedia, u"alpha")), 0u);
    EXPECT_NE(client.waitFor(added(u"beta")), 0u);

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

TEST_F(DeviceEnumeratorTest, ClientsAndReferencesAreCheckedAndTheLastReleaseStopsWatching)
{
    ASSERT_EQ(watcherThreads(), 0);
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(watcherThreads(), 2) << "the pulse mainloop and the notification thread";

    RecordingClient client, stranger;
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), E_INVALIDARG);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&stranger), E_INVALIDARG);

    void* object = nullptr;
    EXPECT_EQ(enumerator->QueryInterface(IID_IMMNotificationClient, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(enumerator->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    ASSERT_EQ(enumerator->QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(enumerator));
    EXPECT_EQ(enumerator->Release(), 1u);

    void* wrong = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMNotificationClient, &wrong),
              E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_EQ(enumerator->Release(), 0u);
    EXPECT_EQ(watcherThreads(), 0) << "the watcher's threads end with the last reference";
}

TEST_F(DeviceEnumeratorTest, ClientUnregisteringInsideItsCallbackGetsNoFurtherCall)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient leaving, staying;
    std::atomic<HRESULT> unregisterResult{E_FAIL};
    leaving.onNotification = [&](const Notification&) {
        unregisterResult = enumerator->UnregisterEndpointNotificationCallback(&leaving);
    };
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&leaving), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&staying), S_OK);

    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    ASSERT_TRUE(daemon.setDefaultSink("alpha"));
    ASSERT_NE(staying.waitFor(defaultChange(eCommunications, u"alpha")), 0u);
    EXPECT_EQ(unregisterResult.load(), S_OK);
    EXPECT_EQ(leaving.snapshot(), std::vector<Notification>{defaultChange(eConsole, u"beta")})
        << "only the call that unregistered it";

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&staying), S_OK);
    enumerator->Release();
}

// Clients register and unregister in a loop while the default sink keeps changing;
// a client that is called after its Unregister returned records a violation. Run
// under TSan as well.
TEST_F(DeviceEnumeratorTest, NoCallbackRunsAfterUnregisterReturns)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);

    struct Churner : RecordingClient {
        std::atomic<bool> registered{false};
        std::atomic<int> unregistrations{0};  // Unregister calls that have returned
        std::atomic<int> calls{0};
        std::atomic<int> violations{0};
    };
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<Churner>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<Churner>();
        Churner* self = c.get();
        // A call that starts after an Unregister returned, or is still running when
        // one returns, breaks the promise.
        c->onNotification = [self](const Notification&) {
            const int epoch = self->unregistrations.load();
            if (!self->registered.load())
                ++self->violations;
            ++self->calls;
            std::this_thread::sleep_for(200us);  // widens the window an Unregister must wait out
            if (self->unregistrations.load() != epoch)
                ++self->violations;
        };
        clients.push_back(std::move(c));
    }

    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 40 && !done; ++i)
            daemon.setDefaultSink(i % 2 == 0 ? "beta" : "alpha");
        done = true;
    });
    std::vector<std::thread> churners;
    for (auto& c : clients) {
        churners.emplace_back([&, client = c.get()] {
            while (!done) {
                client->registered = true;
                ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(client), S_OK);
                std::this_thread::sleep_for(1ms);
                ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(client), S_OK);
                client->registered = false;
                ++client->unregistrations;
            }
        });
    }
    changer.join();
    for (auto& t : churners)
        t.join();

    int calls = 0;
    for (const auto& c : clients) {
        EXPECT_EQ(c->violations.load(), 0);
        calls += c->calls.load();
    }
    EXPECT_GT(calls, 0) << "the loop must have delivered notifications to be a test";

    // A client that stays registered still sees the end of it.
    RecordingClient last;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&last), S_OK);
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    ASSERT_NE(last.waitFor(defaultChange(eMultimedia, u"beta")), 0u);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&last), S_OK);
    enumerator->Release();
}

}  // namespace
