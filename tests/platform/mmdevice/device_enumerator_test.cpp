// Tests of the platform's device enumerator against a private PulseAudio daemon:
// default-sink changes, sinks that come and go, a server that restarts or stalls,
// a server that accepts and never answers, what the server itself takes care of
// (a removed sink's streams, streams pinned to a sink), one rebuild per restart, and
// the promise that no callback runs once Unregister has returned.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mmdevice/enumerator_testing.h"
#include "platform/mmdevice/mmdeviceapi.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/platform/xaudio2/engine_test_support.h"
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
    HRESULT OnDeviceAdded(LPCWSTR id) override
    {
        return record({Notification::Added, eRender, eConsole, id != nullptr, idText(id)});
    }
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

IMMDeviceEnumerator* createEnumeratorAsync()
{
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object);
    EXPECT_EQ(hr, S_OK);
    return static_cast<IMMDeviceEnumerator*>(object);
}

// An enumerator whose first view of the server is in, so that a change made right
// after registering is one it can see.
IMMDeviceEnumerator* createEnumerator()
{
    IMMDeviceEnumerator* enumerator = createEnumeratorAsync();
    if (enumerator != nullptr) {
        EXPECT_TRUE(SonveltDeviceEnumeratorSettledForTesting(enumerator, 10000));
    }
    return enumerator;
}

// The process serving the pulse protocol for `daemon`: the one whose runtime
// directory is the daemon's (pulseaudio, or PipeWire's pipewire-pulse).
pid_t serverProcess(const PulseDaemon& daemon)
{
    const std::string marker = "XDG_RUNTIME_DIR=" + daemon.runtimeDir();
    pid_t found = -1;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name != "pulseaudio" && name != "pipewire-pulse")
                continue;
            std::ifstream environ(std::string("/proc/") + entry->d_name + "/environ");
            std::string variable;
            while (std::getline(environ, variable, '\0'))
                if (variable == marker)
                    found = pid;
        }
        closedir(dir);
    }
    return found;
}

std::string describe(const std::vector<Notification>& seen)
{
    std::string text = std::to_string(seen.size()) + " notification(s):";
    for (const Notification& n : seen) {
        text += n.kind == Notification::Default ? " default(" + std::to_string(n.role) + ")"
                : n.kind == Notification::Added ? " added"
                                                : " removed";
        text += n.hasId ? "=" + std::string(n.id.begin(), n.id.end()) : "=none";
    }
    return text;
}

// Notifications of one kind and role, from `from` on.
std::size_t countOf(const std::vector<Notification>& seen, Notification::Kind kind, ERole role = eMultimedia,
                    std::size_t from = 0)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < seen.size(); ++i)
        n += seen[i].kind == kind && (kind != Notification::Default || seen[i].role == role);
    return n;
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
// crashed or shut down in order; its going is not reported (an engine that played on
// it reports the loss itself), its return once, when it answers.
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
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(client.snapshot().size(), before)
            << "nothing while the server is away; " << describe(client.snapshot());
        ASSERT_TRUE(daemon.start()) << daemon.error();
        const std::size_t at = client.waitFor(defaultChange(eCommunications, u"alpha"), before);
        ASSERT_NE(at, 0u) << describe(client.snapshot());
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(countOf(client.snapshot(), Notification::Default, eMultimedia, before), 1u)
            << "one return, one report; " << describe(client.snapshot());
        // It still watches the new server.
        ASSERT_TRUE(daemon.setDefaultSink("beta"));
        const std::size_t changed = client.waitFor(defaultChange(eMultimedia, u"beta"), at);
        ASSERT_NE(changed, 0u);
        ASSERT_TRUE(daemon.setDefaultSink("alpha"));
        ASSERT_NE(client.waitFor(defaultChange(eCommunications, u"alpha"), changed), 0u);
    }

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// A server that stops answering (SIGSTOP) and answers again (SIGCONT): a short stall,
// which an engine rides out, is no change; a long one is reported once it answers,
// within a second of it.
TEST_F(DeviceEnumeratorTest, ServerThatAnswersAgainAfterAStallIsReportedBack)
{
    const pid_t server = serverProcess(daemon);
    ASSERT_GT(server, 0);
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::this_thread::sleep_for(800ms);
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.snapshot().size(), 0u) << "a stall shorter than an engine's patience is no change";

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(client.snapshot().size(), 0u) << "nothing while the server is stalled";
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_NE(client.waitFor(defaultChange(eMultimedia, u"alpha")), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, 1s);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(countOf(client.snapshot(), Notification::Default), 1u);

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// Creating, registering with and releasing an enumerator never wait on the server,
// even one that accepts connections and does not answer; its first view arrives
// once the server answers.
TEST_F(DeviceEnumeratorTest, CreationWaitsForNoServer)
{
    const pid_t server = serverProcess(daemon);
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    IMMDeviceEnumerator* enumerator = createEnumeratorAsync();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    // Waiting for the stopped server would take the whole 2 s connect bound; under the
    // sanitizers creating the watcher's thread alone takes a few hundred milliseconds.
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1000ms) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(SonveltDeviceEnumeratorSettledForTesting(enumerator, 300));
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    EXPECT_TRUE(SonveltDeviceEnumeratorSettledForTesting(enumerator, 10000));
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    EXPECT_NE(client.waitFor(defaultChange(eMultimedia, u"beta")), 0u);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);

    // Released while the server does not answer: no wait either.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto releasing = std::chrono::steady_clock::now();
    enumerator->Release();
    EXPECT_LT(std::chrono::steady_clock::now() - releasing, 1000ms);
    ASSERT_EQ(::kill(server, SIGCONT), 0);
}

// A listening socket that accepts every connection and never says a word: a server
// wedged before it answers its first request. Counts the connections made to it.
class MuteServer {
public:
    explicit MuteServer(const std::string& path) : path_(path)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_, 16) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~MuteServer()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : accepted_)
            close(fd);
        if (listener_ >= 0)
            close(listener_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    int connections() const { return connections_.load(); }

private:
    void run()
    {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    accepted_.push_back(fd);  // held open, never read or written
                    ++connections_;
                }
            }
        }
    }
    std::string path_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_;  // the accepting thread's, until it is joined
    std::thread thread_;
};

TEST(DeviceEnumeratorMuteServer, ConnectionThatNeverGetsAnAnswerIsGivenUpAndTriedAgain)
{
    PulseDaemon directory;  // not started: only its private runtime directory
    MuteServer mute(directory.runtimeDir() + "/mute");
    ASSERT_TRUE(mute.ok());
    setenv("PULSE_SERVER", ("unix:" + directory.runtimeDir() + "/mute").c_str(), 1);
    IMMDeviceEnumerator* enumerator = createEnumeratorAsync();
    ASSERT_NE(enumerator, nullptr);
    ASSERT_TRUE(sonvelt::testing::waitUntil([&] { return mute.connections() >= 1; }, 5s));
    // Without a bound the first connection would wait for ever; with one, the watcher
    // gives up and connects again.
    EXPECT_TRUE(sonvelt::testing::waitUntil([&] { return mute.connections() >= 2; }, 6s))
        << mute.connections() << " connection(s)";
    EXPECT_TRUE(SonveltDeviceEnumeratorSettledForTesting(enumerator, 100)) << "a failed attempt settles the first view";
    enumerator->Release();
    unsetenv("PULSE_SERVER");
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
    // 40 changes, and more (up to 400) until some reached a client: under load the
    // notifier may deliver each change only after its client registered anew.
    auto delivered = [&] {
        int calls = 0;
        for (const auto& c : clients)
            calls += c->calls.load();
        return calls;
    };
    std::thread changer([&] {
        for (int i = 0; (i < 40 || delivered() == 0) && i < 400 && !done; ++i)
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

namespace rescue {

using sonvelt::testing::CountingEngineCallback;
using sonvelt::testing::createEngine;
using sonvelt::testing::EnginePtr;
using sonvelt::testing::floatFormat;
using sonvelt::testing::RecordingVoice;
using sonvelt::testing::waitUntil;

// An engine playing silence on a stereo float voice, as a renderer's would.
struct PlayingEngine {
    CountingEngineCallback events;  // declared first: outlives the engine
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;
    IXAudio2SourceVoice* voice = nullptr;
    RecordingVoice callback;

    bool open(IXAudio2EngineCallback* extra = nullptr)
    {
        engine = createEngine();
        if (!engine)
            return false;
        engine->RegisterForCallbacks(&events);
        if (extra != nullptr)
            engine->RegisterForCallbacks(extra);
        if (FAILED(engine->CreateMasteringVoice(&mastering)))
            return false;
        const WAVEFORMATEX format = floatFormat(2, 48000);
        if (FAILED(engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback)))
            return false;
        callback.attach(voice);
        callback.feed(std::vector<BYTE>(48000 * 8 * 60, 0));
        return voice->Start() == S_OK;
    }
    ~PlayingEngine()
    {
        if (voice != nullptr) {
            voice->DestroyVoice();
            callback.markDestroyed();
        }
        if (mastering != nullptr)
            mastering->DestroyVoice();
    }
};

std::string sinkOfTheStream(const PulseDaemon& daemon)
{
    std::string inputs, sinks;
    daemon.pactl("list short sink-inputs", &inputs);
    daemon.pactl("list short sinks", &sinks);
    std::istringstream input(inputs);
    std::string index, sinkIndex;
    if (!(input >> index >> sinkIndex))
        return {};
    std::istringstream lines(sinks);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string i, name;
        if (fields >> i >> name && i == sinkIndex)
            return name;
    }
    return {};
}

// The default sink is removed while a stream plays on it: the server moves the
// stream to another sink, so the default change that follows is not reported (a
// rebuild on top would be a second move); the removal is.
TEST_F(DeviceEnumeratorTest, RemovedDefaultSinkIsLeftToTheServersRescue)
{
    std::string gamma;
    ASSERT_EQ(
        daemon.pactl("load-module module-null-sink sink_name=gamma rate=48000 channels=2 format=float32le", &gamma), 0);
    gamma.erase(gamma.find_last_not_of("\n ") + 1);
    ASSERT_TRUE(waitUntil([&] { return daemon.setDefaultSink("gamma") && daemon.defaultSink() == "gamma"; }, 5s));

    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    SonveltUseDefaultDevice();
    PlayingEngine playing;
    ASSERT_TRUE(playing.open());
    ASSERT_TRUE(waitUntil([&] { return playing.callback.passes() > 20; }));
    ASSERT_EQ(sinkOfTheStream(daemon), "gamma");

    ASSERT_EQ(daemon.pactl("unload-module " + gamma), 0);
    ASSERT_NE(client.waitFor(removed(u"gamma")), 0u);
    ASSERT_TRUE(waitUntil([&] { return daemon.defaultSink() != "gamma"; }));
    const std::string now = daemon.defaultSink();
    EXPECT_TRUE(waitUntil([&] { return sinkOfTheStream(daemon) == now; }, 5s)) << "the server moved it to " << now;
    const int passes = playing.callback.passes();
    EXPECT_TRUE(waitUntil([&] { return playing.callback.passes() > passes + 20; })) << "and it plays on";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(countOf(client.snapshot(), Notification::Default), 0u) << describe(client.snapshot());
    EXPECT_EQ(playing.events.errors.load(), 0);

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// The last sink goes (nothing to rescue into: the default is none), then a sink
// comes: that new default is reported, so that a renderer whose rebuild found no
// device gets its next trigger.
TEST(DeviceEnumeratorLastSink, DefaultAfterTheLastSinkWentIsReported)
{
    ASSERT_TRUE(sonvelt::testing::pulseAudioAvailable());
    PulseDaemon daemon(std::vector<std::string>{});
    ASSERT_TRUE(daemon.start()) << daemon.error();
    std::string gamma;
    ASSERT_EQ(daemon.pactl("load-module module-null-sink sink_name=gamma", &gamma), 0);
    gamma.erase(gamma.find_last_not_of("\n ") + 1);
    ASSERT_TRUE(waitUntil([&] { return daemon.setDefaultSink("gamma") && daemon.defaultSink() == "gamma"; }, 5s));
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);

    ASSERT_EQ(daemon.pactl("unload-module " + gamma), 0);
    ASSERT_NE(client.waitFor(removed(u"gamma")), 0u);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(daemon.pactl("load-module module-null-sink sink_name=delta"), 0);
    EXPECT_NE(client.waitFor(defaultChange(eMultimedia, u"delta")), 0u) << describe(client.snapshot());

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// While the host has pinned its streams to a sink that is there, a change of the
// default concerns none of them: not reported. Once the choice is given back, it is.
TEST_F(DeviceEnumeratorTest, DefaultChangeIsNotReportedWhileTheHostPinnedASink)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    RecordingClient client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    ASSERT_TRUE(SonveltUseOutputDevice("beta"));
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    ASSERT_TRUE(daemon.setDefaultSink("alpha"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.snapshot().size(), 0u);
    SonveltUseDefaultDevice();
    ASSERT_TRUE(daemon.setDefaultSink("beta"));
    EXPECT_NE(client.waitFor(defaultChange(eMultimedia, u"beta")), 0u);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    enumerator->Release();
}

// A renderer's way with device changes, without the renderer: a default change for
// multimedia and a lost device each only raise one flag; a rebuild thread, `delay`
// after it sees the flag, tears the old engine down, takes the request and opens the
// new one. It takes the request before it opens (a request made while the new engine
// opens leads to another), the stricter of the ways a renderer may clear it; not
// before the teardown, which a renderer does with its request still raised: the
// watcher cannot tell a rebuild that has not reached its device open yet from none,
// and a server's return it reports meanwhile belongs to that same rebuild.
class RebuildingHost : public RecordingClient, public IXAudio2EngineCallback {
public:
    explicit RebuildingHost(std::chrono::milliseconds delay) : delay_(delay)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~RebuildingHost() override
    {
        done_ = true;
        thread_.join();
    }
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        if (flow == eRender && role == eMultimedia)
            request();
        return RecordingClient::OnDefaultDeviceChanged(flow, role, id);
    }
    void OnProcessingPassStart() override {}
    void OnProcessingPassEnd() override {}
    void OnCriticalError(HRESULT) override { request(); }

    void openFirst() { rebuild(); }
    int succeeded() const { return succeeded_.load(); }
    int failed() const { return failed_.load(); }
    // Requests raised since the last successful rebuild finished.
    int requestsSinceSuccess() const { return requestsSinceSuccess_.load(); }

private:
    void request()
    {
        ++requestsSinceSuccess_;
        requested_ = true;
    }
    void run()
    {
        while (!done_) {
            if (requested_) {
                std::this_thread::sleep_for(delay_);
                rebuild();
            }
            std::this_thread::sleep_for(10ms);
        }
        engine_.reset();
    }
    void rebuild()
    {
        engine_.reset();
        requested_ = false;
        auto next = std::make_unique<PlayingEngine>();
        if (next->open(this)) {
            engine_ = std::move(next);
            ++succeeded_;
            requestsSinceSuccess_ = 0;
        } else {
            ++failed_;
        }
    }
    std::chrono::milliseconds delay_;
    std::unique_ptr<PlayingEngine> engine_;  // the rebuild thread's (and openFirst's, before any request)
    std::atomic<bool> requested_{false}, done_{false};
    std::atomic<int> succeeded_{0}, failed_{0}, requestsSinceSuccess_{0};
    std::thread thread_;
};

class ServerRestart : public DeviceEnumeratorTest, public ::testing::WithParamInterface<int> {};

// A server restart costs one rebuild that succeeds, whether the host rebuilds before
// the server is back (its attempt fails, and the server's return is reported) or
// after (the return needs no report), and nothing asks for another one after it.
TEST_P(ServerRestart, LeadsToOneRebuild)
{
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    SonveltUseDefaultDevice();
    RebuildingHost host{std::chrono::milliseconds(GetParam())};
    host.openFirst();
    ASSERT_EQ(host.succeeded(), 1);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&host), S_OK);
    std::this_thread::sleep_for(1500ms);  // the watcher has heard from the server since the engine opened

    daemon.kill();
    ASSERT_TRUE(daemon.start()) << daemon.error();
    ASSERT_TRUE(waitUntil([&] { return host.succeeded() == 2; }, 15s)) << host.failed() << " failed attempts";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(host.succeeded(), 2) << "one rebuild for the restart";
    EXPECT_EQ(host.requestsSinceSuccess(), 0);
    EXPECT_EQ(sinkOfTheStream(daemon), "alpha") << "and it plays";
    std::printf("restart, rebuild after %d ms: %d failed attempt(s), %zu default change(s) reported\n", GetParam(),
                host.failed(), countOf(host.snapshot(), Notification::Default));

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&host), S_OK);
    enumerator->Release();
}

// A stalled server: the playing engine reports its device lost (it takes no audio), and
// the host rebuilds while the server is still stopped; that attempt either waits for
// the server or gives up on its bounded connect. Either way the server's return, which
// the watcher sees at the same moment, leads to exactly one engine that plays, and
// nothing asks for another one after it.
TEST_F(DeviceEnumeratorTest, StalledServerWithARebuildUnderWayLeadsToOneRebuild)
{
    const pid_t server = serverProcess(daemon);
    ASSERT_GT(server, 0);
    IMMDeviceEnumerator* enumerator = createEnumerator();
    ASSERT_NE(enumerator, nullptr);
    SonveltUseDefaultDevice();
    RebuildingHost host{0ms};
    host.openFirst();
    ASSERT_EQ(host.succeeded(), 1);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&host), S_OK);

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    EXPECT_TRUE(waitUntil([&] { return host.requestsSinceSuccess() > 0; }, 5s)) << "the engine reports the stall";
    std::this_thread::sleep_for(3s);  // long enough for the watcher to see the stall
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    ASSERT_TRUE(waitUntil([&] { return host.succeeded() == 2; }, 10s)) << host.failed() << " failed attempts";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(host.succeeded(), 2) << "one rebuild for the stall";
    EXPECT_EQ(host.requestsSinceSuccess(), 0);
    EXPECT_EQ(sinkOfTheStream(daemon), "alpha") << "and it plays";

    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&host), S_OK);
    enumerator->Release();
}

INSTANTIATE_TEST_SUITE_P(HostRebuildsAfter, ServerRestart, ::testing::Values(0, 300, 700, 1500),
                         [](const ::testing::TestParamInfo<int>& delay) { return std::to_string(delay.param) + "ms"; });

}  // namespace rescue

}  // namespace
