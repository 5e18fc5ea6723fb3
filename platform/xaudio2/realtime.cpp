// Real-time scheduling: SCHED_RR directly, else RealtimeKit's MakeThreadRealtime over
// D-Bus. libdbus is loaded at run time, so that the library works (without RealtimeKit)
// where it is not installed; the few calls used are declared here from its public C API.
#include "realtime.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace sonvelt::xaudio2 {
namespace {

// Low real-time priority: above every ordinary thread, below the audio server's own.
constexpr int kPriority = 5;
// RealtimeKit lends real-time scheduling only to processes that bound their CPU time
// under it (RLIMIT_RTTIME); a runaway thread then gets SIGXCPU instead of a frozen desk.
constexpr rlim_t kRealtimeBudgetUsec = 200000;
constexpr int kBusTimeoutMs = 500;

}  // namespace

bool raiseToRoundRobin()
{
    sched_param param{};
    param.sched_priority = kPriority;
    return pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

namespace {

// The parts of libdbus's C API that the call needs.
struct DBusErrorStorage {
    const char* name;
    const char* message;
    unsigned int dummy;
    void* padding;
};
struct DBusApi {
    void* (*busGet)(int, DBusErrorStorage*);
    void* (*newMethodCall)(const char*, const char*, const char*, const char*);
    unsigned (*appendArgs)(void*, int, ...);
    void* (*sendWithReplyAndBlock)(void*, void*, int, DBusErrorStorage*);
    void (*messageUnref)(void*);
    void (*connectionUnref)(void*);
    void (*errorInit)(DBusErrorStorage*);
    void (*errorFree)(DBusErrorStorage*);
    void (*setExitOnDisconnect)(void*, unsigned);
};

constexpr int kSystemBus = 1;
constexpr int kTypeUInt64 = 't';
constexpr int kTypeUInt32 = 'u';
constexpr int kTypeInvalid = 0;

const DBusApi* loadDBus()
{
    static const DBusApi* api = []() -> const DBusApi* {
        void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static DBusApi loaded;
        auto bind = [library](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        if (!bind(loaded.busGet, "dbus_bus_get") || !bind(loaded.newMethodCall, "dbus_message_new_method_call") ||
            !bind(loaded.appendArgs, "dbus_message_append_args") ||
            !bind(loaded.sendWithReplyAndBlock, "dbus_connection_send_with_reply_and_block") ||
            !bind(loaded.messageUnref, "dbus_message_unref") ||
            !bind(loaded.connectionUnref, "dbus_connection_unref") || !bind(loaded.errorInit, "dbus_error_init") ||
            !bind(loaded.errorFree, "dbus_error_free") ||
            !bind(loaded.setExitOnDisconnect, "dbus_connection_set_exit_on_disconnect"))
            return nullptr;  // the library stays loaded; it is the system's
        return &loaded;
    }();
    return api;
}

bool askRealtimeKit(pid_t tid)
{
    const DBusApi* dbus = loadDBus();
    if (dbus == nullptr)
        return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeBudgetUsec) {
        limit.rlim_cur = limit.rlim_max = kRealtimeBudgetUsec;
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return false;
    }
    DBusErrorStorage error;
    dbus->errorInit(&error);
    void* bus = dbus->busGet(kSystemBus, &error);
    if (bus == nullptr) {
        dbus->errorFree(&error);
        return false;
    }
    dbus->setExitOnDisconnect(bus, 0);  // the bus going away must not end the host
    bool granted = false;
    if (void* call = dbus->newMethodCall("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                         "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
        std::uint64_t thread = std::uint64_t(tid);
        std::uint32_t priority = kPriority;
        if (dbus->appendArgs(call, kTypeUInt64, &thread, kTypeUInt32, &priority, kTypeInvalid) != 0) {
            if (void* reply = dbus->sendWithReplyAndBlock(bus, call, kBusTimeoutMs, &error)) {
                granted = true;
                dbus->messageUnref(reply);
            }
        }
        dbus->messageUnref(call);
    }
    dbus->errorFree(&error);
    dbus->connectionUnref(bus);
    return granted;
}

}  // namespace

bool askRealtimeKitFor(pid_t tid)
{
    // Once RealtimeKit has said no (or is not there), later threads do not ask again.
    static std::atomic<bool> realtimeKitRefused{false};
    if (realtimeKitRefused.load())
        return false;
    if (askRealtimeKit(tid))
        return true;
    realtimeKitRefused.store(true);
    return false;
}

bool requestRealtimeScheduling() { return raiseToRoundRobin() || askRealtimeKitFor(pid_t(syscall(SYS_gettid))); }

}  // namespace sonvelt::xaudio2
