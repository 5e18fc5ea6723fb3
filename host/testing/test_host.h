// The test host: host objects with every operation at its position, recording each call
// the plug-in makes so that tests can prove what happened (who was destroyed when, which
// buffers were notified with which codes, what was retained and released, which settings
// were asked). Test code drives them from its own thread; the plug-in calls them from host
// threads, its feeder thread and the audio engine's thread, as each class says below.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/host_contract.h"
#include "framework/plugin.h"
#include "framework/port_interface.h"
#include "framework/property_value.h"
#include "host/host_bases.h"

namespace sonvelt::testing {

class TestMediaBuffer;

// ---- calls the contract does not allow ---------------------------------------------------
// The plug-in never calls the host contract's reserved positions; a call to one is a
// fault of the plug-in, and the test host reports it, on the calling thread, to the
// contract-fault handler. The default handler prints the call and aborts the process,
// so the test that made the call fails even in a program without GoogleTest; test
// programs get one that fails the running test instead (host/testing/assertions.h).
using ContractFaultHandler = void (*)(const char* call);
// Installs `handler` (null: the default) and answers the one it replaces. Any thread.
ContractFaultHandler setContractFaultHandler(ContractFaultHandler handler);
void reportContractFault(const char* call);

// ---- PluginHost ---------------------------------------------------------------------
// Called by: Plugin::release on whichever thread drops the last reference. The call log
// is guarded by `mutex_`; the destroying hook runs outside it, on the releasing thread.
class TestPluginHost : public host::PluginHostBase {
public:
    enum class Event { Destroying, Destroyed };
    struct Call {
        Event event;
        QAV::Plugin* plugin;
    };

    void reserved1() override { reportContractFault("PluginHost::reserved1"); }
    void reserved2() override { reportContractFault("PluginHost::reserved2"); }
    void reserved3() override { reportContractFault("PluginHost::reserved3"); }
    void reserved4() override { reportContractFault("PluginHost::reserved4"); }
    void reserved5() override { reportContractFault("PluginHost::reserved5"); }
    void reserved6() override { reportContractFault("PluginHost::reserved6"); }
    void reserved7() override { reportContractFault("PluginHost::reserved7"); }
    void pluginDestroying(QAV::Plugin* plugin) override;
    void pluginDestroyed(QAV::Plugin* plugin) override;

    // Runs inside pluginDestroying, before the object is destroyed: the place to look at
    // the still whole object.
    void setDestroyingHook(std::function<void(QAV::Plugin*)> hook);

    std::vector<Call> calls() const;
    std::size_t count(Event event) const;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;                           // guarded by mutex_
    std::function<void(QAV::Plugin*)> destroyingHook_;  // guarded by mutex_
};

// ---- HostClock ----------------------------------------------------------------------
// getCurrentTime: any thread (feeder, audio engine, host). register/unregisterTimeBase:
// the host thread running create/destroy. The time is an atomic; the source function and
// the registration log are guarded by `mutex_`.
class TestHostClock : public host::HostClockBase {
public:
    struct Registration {
        bool registered;  // false: unregisterTimeBase
        QAV::TimeBaseInterface* timeBase;
    };

    explicit TestHostClock(std::uint32_t startMs = 0) : now_(startMs) {}

    void set(std::uint32_t ms) { now_.store(ms); }
    void advance(std::uint32_t ms) { now_.fetch_add(ms); }
    // While set, getCurrentTime answers source() instead of the stored time; an empty
    // function restores the stored time. The source is called outside the clock's lock.
    void setSource(std::function<std::uint32_t()> source);

    void reserved1() override { reportContractFault("HostClock::reserved1"); }
    void reserved2() override { reportContractFault("HostClock::reserved2"); }
    void reserved4() override { reportContractFault("HostClock::reserved4"); }
    void reserved5() override { reportContractFault("HostClock::reserved5"); }
    void reserved6() override { reportContractFault("HostClock::reserved6"); }
    void reserved7() override { reportContractFault("HostClock::reserved7"); }
    std::uint32_t getCurrentTime() override;
    // Called with the operation's name at each register/unregisterTimeBase, on the
    // calling thread, outside the clock's lock (getCurrentTime is not observed).
    void setCallObserver(std::function<void(const char*)> observer);
    void registerTimeBase(QAV::TimeBaseInterface* timeBase) override;
    void unregisterTimeBase(QAV::TimeBaseInterface* timeBase) override;

    // The time base registered and not unregistered since (the latest one), or null.
    QAV::TimeBaseInterface* timeBase() const;
    std::vector<Registration> registrations() const;
    std::uint64_t timeReads() const { return timeReads_.load(); }

private:
    std::atomic<std::uint32_t> now_;
    std::atomic<std::uint64_t> timeReads_{0};
    std::atomic<bool> hasSource_{false};
    mutable std::mutex mutex_;
    void observe(const char* call);
    std::function<std::uint32_t()> source_;       // guarded by mutex_
    std::function<void(const char*)> observer_;   // guarded by mutex_
    std::vector<Registration> registrations_;     // guarded by mutex_
    QAV::TimeBaseInterface* timeBase_ = nullptr;  // guarded by mutex_
};

// ---- ComponentHost ------------------------------------------------------------------
// notifyBuffer: the feeder and audio engine threads. Settings, consumers and getClock:
// the host thread running create/destroy and port events. Everything recorded is guarded
// by `mutex_`; `notified_` wakes waitForNotifications.
class TestComponentHost : public host::ComponentHostBase {
public:
    struct Notification {
        std::int32_t streamId;
        std::int32_t code;
        QAV::MediaBuffer* buffer;
        // The buffer's reference count during the call when it is a TestMediaBuffer, else
        // -1. 0 means the renderer released it before telling the host.
        int refsDuringCall;
    };
    struct SettingAsk {
        std::int32_t domain;
        std::string category;
        std::string name;
    };
    struct ConsumerCall {
        bool registered;  // false: unregisterSettingConsumer
        QAV::SettingConsumer* consumer;
    };

    TestComponentHost();

    void reserved1() override { reportContractFault("ComponentHost::reserved1"); }
    void reserved2() override { reportContractFault("ComponentHost::reserved2"); }
    void reserved3() override { reportContractFault("ComponentHost::reserved3"); }
    void reserved4() override { reportContractFault("ComponentHost::reserved4"); }
    void reserved6() override { reportContractFault("ComponentHost::reserved6"); }
    void notifyBuffer(std::int32_t streamId, std::int32_t code, QAV::MediaBuffer* buffer) override;
    // Called with the operation's name at each getClock, register/unregisterSettingConsumer,
    // getSetting and the clock's register/unregisterTimeBase, in call order, on the
    // calling thread, outside the host's locks (notifyBuffer is not observed).
    void setCallObserver(std::function<void(const char*)> observer);
    void registerSettingConsumer(QAV::SettingConsumer* consumer) override;
    void unregisterSettingConsumer(QAV::SettingConsumer* consumer) override;
    // Answers from the settings table (the stored value copied whole); records the ask.
    // A null setting or value pointer answers false.
    bool getSetting(const QAV::Setting* setting, QAV::PropertyValue* value) override;
    QAV::HostClock* getClock() override;

    // --- the clock getClock answers: its own TestHostClock unless told otherwise ---------
    TestHostClock& clock() { return clock_; }
    void setClockAnswer(QAV::HostClock* clock) { clockAnswer_.store(clock); }
    std::uint64_t clockAsks() const { return clockAsks_.load(); }

    // --- settings table, keyed by (domain, category, name) ------------------------------
    void setSetting(std::int32_t domain, const std::string& category, const std::string& name,
                    const QAV::PropertyValue& value);
    void setUInt8Setting(std::int32_t domain, const std::string& category, const std::string& name, std::uint8_t value);
    void setInt32Setting(std::int32_t domain, const std::string& category, const std::string& name, std::int32_t value);
    void eraseSetting(std::int32_t domain, const std::string& category, const std::string& name);
    std::vector<SettingAsk> settingsAsked() const;

    // --- setting consumers ----------------------------------------------------------------
    // The consumer registered and not unregistered since (the latest one), or null.
    QAV::SettingConsumer* consumer() const;
    std::vector<ConsumerCall> consumerCalls() const;
    // Tells the current consumer that the setting changed to `value` (may be null), on the
    // calling thread, outside the host's lock. Answers false when no consumer is
    // registered.
    bool changeSetting(std::int32_t domain, const char* category, const char* name, const QAV::PropertyValue* value);

    // --- buffer notifications -------------------------------------------------------------
    std::vector<Notification> notifications() const;
    std::size_t notificationCount() const;
    std::size_t countCode(std::int32_t code) const;
    std::size_t countFor(const QAV::MediaBuffer* buffer, std::int32_t code) const;
    // Waits until at least `n` notifications have arrived in all; false on timeout.
    bool waitForNotifications(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until at least `n` notifications with `code` have arrived; false on timeout.
    bool waitForCode(std::int32_t code, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    using Key = std::tuple<std::int32_t, std::string, std::string>;

    TestHostClock clock_;
    std::atomic<QAV::HostClock*> clockAnswer_;
    std::atomic<std::uint64_t> clockAsks_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable notified_;    // signalled under mutex_ by notifyBuffer
    std::vector<Notification> notifications_;     // guarded by mutex_
    std::map<Key, QAV::PropertyValue> settings_;  // guarded by mutex_
    std::vector<SettingAsk> asked_;               // guarded by mutex_
    std::vector<ConsumerCall> consumerCalls_;     // guarded by mutex_
    QAV::SettingConsumer* consumer_ = nullptr;    // guarded by mutex_
    std::function<void(const char*)> observer_;   // guarded by mutex_
    void observe(const char* call);
};

// ---- StreamDescriptor ---------------------------------------------------------------
// getStreamId: the host thread running openPort.
class TestStreamDescriptor : public QAV::StreamDescriptor {
public:
    explicit TestStreamDescriptor(std::int32_t id) : id_(id) {}
    std::int32_t getStreamId() override
    {
        asks_.fetch_add(1);
        return id_;
    }
    int asks() const { return asks_.load(); }

private:
    const std::int32_t id_;
    std::atomic<int> asks_{0};
};

// ---- ClientPort ---------------------------------------------------------------------
// getProperty(PROPERTY_NEXT_BUFFER): the renderer's feeder thread; push, script and the
// readers: the test thread. The FIFO, the script and the log are guarded by `mutex_`; the
// ask hook runs on the asking thread outside the lock, before the answer is taken.
class TestClientPort : public QAV::PortInterface {
public:
    struct OtherCall {
        enum Kind { Query, Event, GetProperty, SetProperty } kind;
        std::uint32_t code;
    };

    // Hands `buffer` out on a later ask; its one reference passes to the asker then.
    void push(QAV::MediaBuffer* buffer);
    std::size_t pending() const;

    // The next `k` asks answer false, whatever is queued.
    void scriptMisses(unsigned k);
    // The next `k` asks answer true with a null payload, whatever is queued.
    void scriptNullPayloads(unsigned k);
    // Runs at the start of every PROPERTY_NEXT_BUFFER ask, on the asking thread.
    void setAskHook(std::function<void()> hook);

    // PROPERTY_NEXT_BUFFER: the next buffer in the payload and true, or false with the
    // payload untouched when none is queued. Any other code is recorded and answered false.
    bool getProperty(std::uint32_t code, QAV::PropertyValue* out) override;
    bool query(std::uint32_t code, std::uint32_t argument) override;
    bool sendEvent(std::uint32_t code, const QAV::PropertyValue* argument) override;
    bool setProperty(std::uint32_t code, const QAV::PropertyValue* value) override;
    // What query, sendEvent, setProperty and other getProperty codes answer (default false).
    void setOtherAnswer(bool answer) { otherAnswer_.store(answer); }

    std::uint64_t asks() const { return asks_.load(); }
    std::uint64_t handedOut() const { return handedOut_.load(); }
    // Asks whose payload was not null on entry (the renderer clears it before asking).
    std::uint64_t asksWithStalePayload() const { return stalePayload_.load(); }
    std::vector<std::thread::id> askingThreads() const;  // distinct, in order of first ask
    std::vector<OtherCall> otherCalls() const;

private:
    std::atomic<std::uint64_t> asks_{0};
    std::atomic<std::uint64_t> handedOut_{0};
    std::atomic<std::uint64_t> stalePayload_{0};
    std::atomic<bool> otherAnswer_{false};
    mutable std::mutex mutex_;
    std::deque<QAV::MediaBuffer*> fifo_;          // guarded by mutex_
    unsigned misses_ = 0;                         // guarded by mutex_
    unsigned nullPayloads_ = 0;                   // guarded by mutex_
    std::function<void()> askHook_;               // guarded by mutex_
    std::vector<std::thread::id> askingThreads_;  // guarded by mutex_
    std::vector<OtherCall> otherCalls_;           // guarded by mutex_
};

// ---- MediaBuffer --------------------------------------------------------------------
// retain/release: the feeder, audio engine and host threads; lockData/unlockData: the
// audio engine's thread. Counters are atomics; the misuse log is guarded by `mutex_`.
// The reference count starts at 1 (the reference handed to the renderer). The buffer
// never deletes itself: its BufferLedger owns the memory, so it can be inspected after
// its last release. Misuse (a release or retain after the last release, lockData after
// the last release, unlockData without lockData, a second lockData before unlockData,
// a release while locked) is recorded, never crashes.
class TestMediaBuffer : public QAV::MediaBuffer {
public:
    TestMediaBuffer(std::size_t index, std::vector<std::uint8_t> bytes, std::uint32_t timestampMs,
                    std::uint32_t durationMs, std::uint32_t aux = 0);

    void retain() override;
    void release() override;
    const std::uint8_t* lockData() override;
    void unlockData() override;
    // Runs once, inside the next lockData, on the locking thread (outside the buffer's
    // lock): the place to land something in the middle of a render pass's copy.
    void setLockHook(std::function<void()> hook);

    std::size_t index() const { return index_; }  // its place in the ledger
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    int refs() const { return refs_.load(); }
    int retains() const { return retains_.load(); }
    int releases() const { return releases_.load(); }
    int locks() const { return locks_.load(); }
    int unlocks() const { return unlocks_.load(); }
    bool locked() const { return locked_.load(); }
    bool misused() const;
    std::vector<std::string> misuse() const;
    // "buffer #2 (ts 40 ms, 20 ms, 3840 bytes)"
    std::string describe() const;

private:
    void recordMisuse(std::string what);

    const std::size_t index_;
    std::vector<std::uint8_t> bytes_;  // never resized: lockData hands out its address
    std::atomic<int> refs_{1};
    std::atomic<int> retains_{0};
    std::atomic<int> releases_{0};
    std::atomic<int> locks_{0};
    std::atomic<int> unlocks_{0};
    std::atomic<bool> locked_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> misuse_;  // guarded by mutex_
    std::function<void()> lockHook_;   // guarded by mutex_
};

// ---- BufferLedger -------------------------------------------------------------------
// Makes TestMediaBuffers and keeps every one alive until the ledger dies, so a test can
// check after the fact that each was given back exactly once. make*: any thread (guarded
// by `mutex_`); the checks: the test thread, once the plug-in's threads are quiet.
class BufferLedger {
public:
    // `bytes` as given.
    TestMediaBuffer* make(std::vector<std::uint8_t> bytes, std::uint32_t timestampMs, std::uint32_t durationMs,
                          std::uint32_t aux = 0);
    // `byteCount` bytes, byte i = (seed + i) mod 256: a pattern whose every offset is
    // recognisable in what the renderer copied.
    TestMediaBuffer* makePattern(std::size_t byteCount, std::uint32_t timestampMs, std::uint32_t durationMs,
                                 std::uint8_t seed = 0);
    // `frames` frames of `channels` samples, every sample `value` (native byte order).
    template <class Sample>
    TestMediaBuffer* makeFrames(std::size_t frames, unsigned channels, Sample value, std::uint32_t timestampMs,
                                std::uint32_t durationMs)
    {
        std::vector<std::uint8_t> bytes(frames * channels * sizeof(Sample));
        for (std::size_t i = 0; i < frames * channels; ++i)
            std::memcpy(bytes.data() + i * sizeof(Sample), &value, sizeof(Sample));
        return make(std::move(bytes), timestampMs, durationMs);
    }

    std::size_t size() const;
    TestMediaBuffer* at(std::size_t index) const;

    // Empty when every buffer has no reference left, was released once per reference it
    // ever had (1 + its retains) and was never misused; otherwise one line per fault.
    std::string releaseFaults() const;
    // Empty when no buffer was misused; otherwise one line per fault.
    std::string misuseFaults() const;
    // Buffers still referenced (not yet given back).
    std::size_t outstanding() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<TestMediaBuffer>> buffers_;  // guarded by mutex_; addresses stable
};

}  // namespace sonvelt::testing
