// The test host's objects: recording implementations of the host contract.
#include "host/testing/test_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sonvelt::testing {

namespace {

// The handler in force until another is installed. It ends the process inside the offending call,
// on the thread that made it, so the stack still shows who called.
void abortOnContractFault(const char* call)
{
    std::fprintf(stderr, "test host: the plug-in called %s, which the host contract does not allow\n", call);
    std::abort();
}

// Holds a callable handler from the start and is never set to null, which is what lets
// reportContractFault call it unchecked. It is atomic because plug-in threads may report while
// another thread swaps the handler.
std::atomic<ContractFaultHandler> contractFaultHandler{abortOnContractFault};

}  // namespace

// Answers the handler that was in force, so a caller can put it back later. Null stands for the
// aborting default and is replaced here, before it could reach the atomic.
ContractFaultHandler setContractFaultHandler(ContractFaultHandler handler)
{
    return contractFaultHandler.exchange(handler != nullptr ? handler : abortOnContractFault);
}

// Runs the handler on the reporting thread. A handler may return, as one that only records a test
// failure does, so callers must be ready to carry on after this call.
void reportContractFault(const char* call) { contractFaultHandler.load()(call); }

// ---- TestPluginHost -------------------------------------------------------------------

void TestPluginHost::pluginDestroying(QAV::Plugin* plugin)
{
    // The hook is copied under the lock and run after it is let go, so it may call calls(),
    // count() or setDestroyingHook() without deadlocking on mutex_. The event is recorded first,
    // so the hook already finds it in calls().
    std::function<void(QAV::Plugin*)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({Event::Destroying, plugin});
        hook = destroyingHook_;
    }
    if (hook)
        hook(plugin);
}

void TestPluginHost::pluginDestroyed(QAV::Plugin* plugin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({Event::Destroyed, plugin});
}

// An empty function takes the hook away. A pluginDestroying that has already made its copy still
// runs the old hook.
void TestPluginHost::setDestroyingHook(std::function<void(QAV::Plugin*)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    destroyingHook_ = std::move(hook);
}

std::vector<TestPluginHost::Call> TestPluginHost::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::size_t TestPluginHost::count(Event event) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.event == event; }));
}

// ---- TestHostClock --------------------------------------------------------------------

void TestHostClock::setSource(std::function<std::uint32_t()> source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag changes before source_ but under the same lock: a reader that sees it true early
    // then waits for mutex_ and copies the new source.
    hasSource_.store(static_cast<bool>(source));
    source_ = std::move(source);
}

std::uint32_t TestHostClock::getCurrentTime()
{
    // Counts each read, whether the answer comes from the source or from now_.
    timeReads_.fetch_add(1);
    // Without a source the time is answered from atomics alone and mutex_ is not taken. With one,
    // the copy is called outside the lock, so the source may itself use this clock's setters.
    if (hasSource_.load()) {
        std::function<std::uint32_t()> source;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            source = source_;
        }
        // The source may have been cleared between the flag check and the copy; the read then
        // falls through to now_.
        if (source)
            return source();
    }
    return now_.load();
}

void TestHostClock::setCallObserver(std::function<void(const char*)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void TestHostClock::observe(const char* call)
{
    std::function<void(const char*)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer)
        observer(call);
}

void TestComponentHost::setCallObserver(std::function<void(const char*)> observer)
{
    // The clock gets a copy of the same observer, so calls on the host and on its clock reach one
    // place. This comes before the move below, which empties the parameter, and the clock's lock
    // is released before this object's is taken.
    clock_.setCallObserver(observer);
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// Calls the observer with mutex_ free, so it may query this host. The recording methods call this
// before they take the lock, so the observer sees the state as it was before the call.
void TestComponentHost::observe(const char* call)
{
    std::function<void(const char*)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer)
        observer(call);
}

void TestHostClock::registerTimeBase(QAV::TimeBaseInterface* timeBase)
{
    observe("registerTimeBase");
    std::lock_guard<std::mutex> lock(mutex_);
    // The history keeps both registrations and removals in order, while timeBase_ holds just the
    // latest registration.
    registrations_.push_back({true, timeBase});
    timeBase_ = timeBase;
}

void TestHostClock::unregisterTimeBase(QAV::TimeBaseInterface* timeBase)
{
    observe("unregisterTimeBase");
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({false, timeBase});
    // Only the current time base is cleared. After registering A, then B, then unregistering A,
    // timeBase() still answers B and the history holds three entries.
    if (timeBase_ == timeBase)
        timeBase_ = nullptr;
}

QAV::TimeBaseInterface* TestHostClock::timeBase() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return timeBase_;
}

std::vector<TestHostClock::Registration> TestHostClock::registrations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

// ---- TestComponentHost ----------------------------------------------------------------

TestComponentHost::TestComponentHost() : clockAnswer_(&clock_) {}

void TestComponentHost::notifyBuffer(std::int32_t streamId, std::int32_t code, QAV::MediaBuffer* buffer)
{
    // The reference count is sampled as the notification arrives, before waiting for the lock, so
    // a test can tell whether the buffer was still held at that moment. It stays -1 for null or
    // for a buffer that is not a TestMediaBuffer.
    int refs = -1;
    if (auto* test = dynamic_cast<TestMediaBuffer*>(buffer))
        refs = test->refs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notifications_.push_back({streamId, code, buffer, refs});
    }
    // Signalled after the lock is released, so a woken waiter need not block on it again. No
    // wake-up is lost, because waiters check the list under mutex_ before they sleep.
    notified_.notify_all();
}

void TestComponentHost::registerSettingConsumer(QAV::SettingConsumer* consumer)
{
    observe("registerSettingConsumer");
    std::lock_guard<std::mutex> lock(mutex_);
    consumerCalls_.push_back({true, consumer});
    consumer_ = consumer;
}

void TestComponentHost::unregisterSettingConsumer(QAV::SettingConsumer* consumer)
{
    observe("unregisterSettingConsumer");
    std::lock_guard<std::mutex> lock(mutex_);
    consumerCalls_.push_back({false, consumer});
    // As with the time base, removing a consumer that has since been replaced leaves the newer one
    // in place.
    if (consumer_ == consumer)
        consumer_ = nullptr;
}

bool TestComponentHost::getSetting(const QAV::Setting* setting, QAV::PropertyValue* value)
{
    observe("getSetting");
    if (setting == nullptr)
        return false;
    Key key{setting->domain, setting->category.str(), setting->name.str()};
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the value pointer and the table are checked, so settingsAsked() also lists
    // asks that were answered false. A null setting has nothing to record and is seen only by the
    // observer.
    asked_.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
    if (value == nullptr)
        return false;
    // An unknown key answers false and leaves the caller's value untouched.
    auto it = settings_.find(key);
    if (it == settings_.end())
        return false;
    *value = it->second;
    return true;
}

QAV::HostClock* TestComponentHost::getClock()
{
    observe("getClock");
    // Counted apart from the answer, which the constructor sets to this host's own clock_.
    clockAsks_.fetch_add(1);
    return clockAnswer_.load();
}

// Adds or replaces the stored value silently: the registered consumer is not told. changeSetting
// does the telling, and stores nothing.
void TestComponentHost::setSetting(std::int32_t domain, const std::string& category, const std::string& name,
                                   const QAV::PropertyValue& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[Key{domain, category, name}] = value;
}

void TestComponentHost::setUInt8Setting(std::int32_t domain, const std::string& category, const std::string& name,
                                        std::uint8_t value)
{
    QAV::PropertyValue v;
    v.setKind(QAV::PropertyKind::UInt8);
    v.payload.u8 = value;
    setSetting(domain, category, name, v);
}

void TestComponentHost::setInt32Setting(std::int32_t domain, const std::string& category, const std::string& name,
                                        std::int32_t value)
{
    QAV::PropertyValue v;
    v.setKind(QAV::PropertyKind::Int32);
    v.payload.i32 = value;
    setSetting(domain, category, name, v);
}

void TestComponentHost::eraseSetting(std::int32_t domain, const std::string& category, const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing a key that is not there does nothing. Afterwards getSetting answers false for it, as
    // for a setting never set.
    settings_.erase(Key{domain, category, name});
}

std::vector<TestComponentHost::SettingAsk> TestComponentHost::settingsAsked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

QAV::SettingConsumer* TestComponentHost::consumer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consumer_;
}

std::vector<TestComponentHost::ConsumerCall> TestComponentHost::consumerCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consumerCalls_;
}

bool TestComponentHost::changeSetting(std::int32_t domain, const char* category, const char* name,
                                      const QAV::PropertyValue* value)
{
    // consumer() has released mutex_ by the time it returns, so the consumer may call getSetting
    // from inside onSettingChanged. It would read the stored value there, not the one passed here,
    // so a test that needs both to agree calls setSetting first.
    QAV::SettingConsumer* target = consumer();
    if (target == nullptr)
        return false;
    // Lives on this stack frame, so the consumer may use the pointer only during the call.
    const QAV::Setting setting(domain, category, name);
    target->onSettingChanged(&setting, value);
    return true;
}

std::vector<TestComponentHost::Notification> TestComponentHost::notifications() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

std::size_t TestComponentHost::notificationCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_.size();
}

std::size_t TestComponentHost::countCode(std::int32_t code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(notifications_.begin(), notifications_.end(),
                                     [&](const Notification& n) { return n.code == code; }));
}

// Matches by address without touching the buffer, so it can be asked after the buffer was
// released. Null matches the notifications that carried no buffer.
std::size_t TestComponentHost::countFor(const QAV::MediaBuffer* buffer, std::int32_t code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(notifications_.begin(), notifications_.end(),
                                     [&](const Notification& n) { return n.buffer == buffer && n.code == code; }));
}

// Counts everything since the start, not just what arrives during the wait: with three already
// recorded, waiting for 3 returns at once. To wait for one more, pass notificationCount() + 1.
// False means the timeout passed with too few.
bool TestComponentHost::waitForNotifications(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return notified_.wait_for(lock, timeout, [&] { return notifications_.size() >= n; });
}

bool TestComponentHost::waitForCode(std::int32_t code, std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Any notification wakes the waiter, but only matching codes count. Waiting for two of code 1
    // while 1, 2, 1 arrive ends at the third.
    return notified_.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(notifications_.begin(), notifications_.end(),
                                         [&](const Notification& x) { return x.code == code; })) >= n;
    });
}

// ---- TestClientPort -------------------------------------------------------------------

void TestClientPort::push(QAV::MediaBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes no reference of its own: the one the caller holds travels with the pointer and passes
    // to whoever pulls the buffer.
    fifo_.push_back(buffer);
}

std::size_t TestClientPort::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_.size();
}

void TestClientPort::scriptMisses(unsigned k)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Sets the number of misses left rather than adding to it. With 2, the next two asks answer
    // false even if buffers are queued, and the third goes on to the later checks.
    misses_ = k;
}

void TestClientPort::scriptNullPayloads(unsigned k)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nullPayloads_ = k;
}

void TestClientPort::setAskHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    askHook_ = std::move(hook);
}

bool TestClientPort::getProperty(std::uint32_t code, QAV::PropertyValue* out)
{
    if (code != QAV::PROPERTY_NEXT_BUFFER) {
        // Any other code is logged and given the preset answer; out is left as it was and the
        // queue is not touched.
        std::lock_guard<std::mutex> lock(mutex_);
        otherCalls_.push_back({OtherCall::GetProperty, code});
        return otherAnswer_.load();
    }
    asks_.fetch_add(1);
    // Counts asks that arrive with a pointer still in the payload. This must be read before
    // anything below writes to out.
    if (out != nullptr && out->payload.pointer != nullptr)
        stalePayload_.fetch_add(1);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        // Each thread is listed once, in order of its first ask, so a test can check that a single
        // thread does the pulling.
        if (std::find(askingThreads_.begin(), askingThreads_.end(), self) == askingThreads_.end())
            askingThreads_.push_back(self);
        hook = askHook_;
    }
    // Runs without the lock and before the queue is looked at, so a hook may push a buffer or
    // script a miss and have it take effect in this same ask.
    if (hook)
        hook();
    std::lock_guard<std::mutex> lock(mutex_);
    // Misses are used up first, then null payloads, then the queue. With one of each scripted and
    // one buffer queued, three asks give false, true with a null pointer, and true with the
    // buffer. Scripted answers leave the queue as it is.
    if (misses_ > 0) {
        --misses_;
        return false;
    }
    if (nullPayloads_ > 0) {
        --nullPayloads_;
        if (out != nullptr)
            out->payload.pointer = nullptr;
        return true;
    }
    // Without a place to put the pointer the buffer stays queued, so its reference is not lost.
    if (fifo_.empty() || out == nullptr)
        return false;
    out->payload.pointer = fifo_.front();
    fifo_.pop_front();
    handedOut_.fetch_add(1);
    return true;
}

bool TestClientPort::query(std::uint32_t code, std::uint32_t argument)
{
    (void)argument;
    std::lock_guard<std::mutex> lock(mutex_);
    // Queries, events and property calls share one log, so their order relative to each other is
    // kept.
    otherCalls_.push_back({OtherCall::Query, code});
    return otherAnswer_.load();
}

bool TestClientPort::sendEvent(std::uint32_t code, const QAV::PropertyValue* argument)
{
    (void)argument;
    std::lock_guard<std::mutex> lock(mutex_);
    otherCalls_.push_back({OtherCall::Event, code});
    return otherAnswer_.load();
}

bool TestClientPort::setProperty(std::uint32_t code, const QAV::PropertyValue* value)
{
    (void)value;
    std::lock_guard<std::mutex> lock(mutex_);
    otherCalls_.push_back({OtherCall::SetProperty, code});
    return otherAnswer_.load();
}

std::vector<std::thread::id> TestClientPort::askingThreads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return askingThreads_;
}

std::vector<TestClientPort::OtherCall> TestClientPort::otherCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return otherCalls_;
}

// ---- TestMediaBuffer ------------------------------------------------------------------

TestMediaBuffer::TestMediaBuffer(std::size_t index, std::vector<std::uint8_t> bytes, std::uint32_t timestampMs,
                                 std::uint32_t durationMs, std::uint32_t aux)
    : index_(index), bytes_(std::move(bytes))
{
    auxWord = aux;
    // Taken from the member, because the parameter was emptied by the move in the initializer
    // list.
    length = static_cast<std::uint32_t>(bytes_.size());
    capacity = length;
    timestamp = timestampMs;
    duration = durationMs;
}

void TestMediaBuffer::retain()
{
    // Counted even when the retain comes too late, so the ledger then expects one more release.
    retains_.fetch_add(1);
    int refs = refs_.load();
    // Raises the count only from a positive value; a failed exchange reloads refs and tries again.
    // After success refs keeps the old, positive count, so zero below means the buffer had already
    // been given up.
    while (refs > 0 && !refs_.compare_exchange_weak(refs, refs + 1)) {
    }
    if (refs == 0)
        recordMisuse("retain after the last release");
}

void TestMediaBuffer::release()
{
    releases_.fetch_add(1);
    // Checked on each release, not just the last: a holder must unlock before it lets go.
    if (locked_.load())
        recordMisuse("release while locked");
    int refs = refs_.load();
    // The count stops at zero. Starting from 1, the first release stores 0 while the local refs
    // stays 1, so nothing is recorded; a second finds 0 and is. The object is not deleted here, so
    // a late call can still be recorded.
    while (refs > 0 && !refs_.compare_exchange_weak(refs, refs - 1)) {
    }
    if (refs == 0)
        recordMisuse("release after the last release");
}

const std::uint8_t* TestMediaBuffer::lockData()
{
    locks_.fetch_add(1);
    if (refs_.load() == 0)
        recordMisuse("lockData after the last release");
    // The exchange tests and sets in one step, so of two threads locking at once, one is sure to
    // be recorded.
    if (locked_.exchange(true))
        recordMisuse("lockData while already locked");
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties lockHook_, so a hook that sets another arms it for the next lock. The
        // hook runs with the buffer marked locked, so a release() made from it counts as misuse.
        hook.swap(lockHook_);  // one shot
    }
    if (hook)
        hook();
    return bytes_.data();
}

void TestMediaBuffer::setLockHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lockHook_ = std::move(hook);
}

void TestMediaBuffer::unlockData()
{
    unlocks_.fetch_add(1);
    if (!locked_.exchange(false))
        recordMisuse("unlockData without lockData");
}

bool TestMediaBuffer::misused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !misuse_.empty();
}

std::vector<std::string> TestMediaBuffer::misuse() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return misuse_;
}

std::string TestMediaBuffer::describe() const
{
    std::ostringstream out;
    out << "buffer #" << index_ << " (ts " << timestamp << " ms, " << duration << " ms, " << bytes_.size() << " bytes)";
    return out.str();
}

void TestMediaBuffer::recordMisuse(std::string what)
{
    // Takes mutex_ itself, so it must be called without that lock held.
    std::lock_guard<std::mutex> lock(mutex_);
    misuse_.push_back(std::move(what));
}

// ---- BufferLedger ---------------------------------------------------------------------

TestMediaBuffer* BufferLedger::make(std::vector<std::uint8_t> bytes, std::uint32_t timestampMs,
                                    std::uint32_t durationMs, std::uint32_t aux)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is the size before the insertion, read under the lock, so it equals the position
    // at() uses: the first buffer is #0. Holding the buffers by pointer keeps the returned address
    // valid as the vector grows.
    buffers_.push_back(std::make_unique<TestMediaBuffer>(buffers_.size(), std::move(bytes), timestampMs, durationMs,
                                                         aux));
    return buffers_.back().get();
}

TestMediaBuffer* BufferLedger::makePattern(std::size_t byteCount, std::uint32_t timestampMs, std::uint32_t durationMs,
                                           std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(byteCount);
    // The bytes count up from the seed and wrap at 256: seed 250 gives 250 to 255, then 0, 1 and
    // so on.
    for (std::size_t i = 0; i < byteCount; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    // make takes the lock, so this method must not hold it.
    return make(std::move(bytes), timestampMs, durationMs);
}

std::size_t BufferLedger::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
}

TestMediaBuffer* BufferLedger::at(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < buffers_.size() ? buffers_[index].get() : nullptr;
}

std::string BufferLedger::releaseFaults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    for (const auto& b : buffers_) {
        // One release for the reference the buffer is made with and one for each retain: two
        // retains call for three releases.
        const int expected = 1 + b->retains();
        if (b->releases() != expected || b->refs() != 0)
            out << b->describe() << ": released " << b->releases() << " time(s), expected " << expected
                << "; references left " << b->refs() << "\n";
        // Matching counts are not enough. A release, a late retain and another release give 2 of 2
        // expected with no reference left; only the recorded misuse shows the error.
        for (const std::string& m : b->misuse())
            out << b->describe() << ": " << m << "\n";
    }
    return out.str();
}

// Leaves the counts out, so it can be asked while buffers are still held, when releaseFaults would
// list them as not given back.
std::string BufferLedger::misuseFaults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    for (const auto& b : buffers_)
        for (const std::string& m : b->misuse())
            out << b->describe() << ": " << m << "\n";
    return out.str();
}

std::size_t BufferLedger::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts buffers with a reference left, wherever it is held, including those still queued in a
    // TestClientPort.
    return std::size_t(std::count_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return b->refs() > 0; }));
}

}  // namespace sonvelt::testing
