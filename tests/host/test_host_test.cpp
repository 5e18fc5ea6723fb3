// The test host checks itself: a recorder that missed a double release or answered the
// wrong buffer would hide exactly the faults the plug-in's tests are there to catch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/testing/assertions.h"
#include "host/testing/test_host.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

// ---- buffers and the ledger -------------------------------------------------------------

TEST(BufferLedger, FieldsAndBytesComeFromWhatWasMade)
{
    // The ledger keeps the buffers it makes, and tests hold plain pointers to them. A buffer's
    // memory thus stays readable after its last release, for as long as the ledger lives.
    BufferLedger ledger;
    TestMediaBuffer* b = ledger.make({1, 2, 3, 4}, 40, 20, 7);
    EXPECT_EQ(b->length, 4u);
    EXPECT_EQ(b->timestamp, 40u);
    EXPECT_EQ(b->duration, 20u);
    EXPECT_EQ(b->auxWord, 7u);
    EXPECT_EQ(b->refs(), 1);
    // Each lock is paired with an unlock, since the buffer records an unbalanced pair as misuse.
    const std::uint8_t* data = b->lockData();
    EXPECT_EQ(data[3], 4);
    b->unlockData();

    // Byte i holds 250 + i modulo 256, so byte 5 is 255 and byte 6 is 0.
    TestMediaBuffer* p = ledger.makePattern(300, 0, 10, 250);
    EXPECT_EQ(p->bytes()[0], 250);
    EXPECT_EQ(p->bytes()[6], 0);  // wraps at 256
    // 3 times 2 samples of 2 bytes make 12 bytes, so the last sample starts at offset 10, where it
    // is read below.
    TestMediaBuffer* f = ledger.makeFrames<std::int16_t>(3, 2, std::int16_t(-2), 0, 1);
    ASSERT_EQ(f->length, 12u);
    std::int16_t last;
    std::memcpy(&last, f->bytes().data() + 10, 2);
    EXPECT_EQ(last, -2);
    EXPECT_EQ(ledger.size(), 3u);
    EXPECT_EQ(ledger.at(1), p);
    // Three buffers have the indices 0 to 2; an index past the end answers null.
    EXPECT_EQ(ledger.at(3), nullptr);
}

// The verdict is about balance, not the number of calls: every reference, the first one and any
// added by retain, has to be given back once.
TEST(BufferLedger, EveryBufferReleasedExactlyOnceSeesMissingAndDoubleReleases)
{
    BufferLedger ledger;
    TestMediaBuffer* a = ledger.make({0}, 0, 10);
    TestMediaBuffer* b = ledger.make({0}, 10, 10);
    EXPECT_FALSE(EveryBufferReleasedExactlyOnce(ledger));
    EXPECT_EQ(ledger.outstanding(), 2u);

    a->release();
    // The count of b goes from 1 to 2 and back to 1. It has been released once, yet one reference
    // is still open.
    b->retain();
    b->release();
    EXPECT_FALSE(EveryBufferReleasedExactlyOnce(ledger)) << "b still holds the reference its retain added";
    b->release();
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
    EXPECT_EQ(ledger.outstanding(), 0u);
    // Two release calls in total, one for the retain and one for the original reference.
    EXPECT_TRUE(ReleasedTimes(*b, 2));

    a->release();  // one too many: recorded, no crash, memory still there
    // The count stops at 0 and does not go negative, so the surplus shows in the verdict and in
    // the number of releases, not here.
    EXPECT_EQ(a->refs(), 0);
    const auto verdict = EveryBufferReleasedExactlyOnce(ledger);
    EXPECT_FALSE(verdict);
    // Buffers are named by their place in the ledger; a was made first, so it is number 0. The
    // message has to point at the culprit.
    EXPECT_NE(std::string(verdict.message()).find("buffer #0"), std::string::npos) << verdict.message();
    EXPECT_FALSE(ReleasedTimes(*a, 1));
}

TEST(TestMediaBuffer, MisuseIsRecordedNotFatal)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*misuse)(TestMediaBuffer&);
        const char* expected;
    } cases[] = {
        {"unlock without lock", [](TestMediaBuffer& b) { b.unlockData(); }, "unlockData without lockData"},
        {"lock twice",
         [](TestMediaBuffer& b) {
             b.lockData();
             b.lockData();
         },
         "lockData while already locked"},
        {"lock after the last release",
         [](TestMediaBuffer& b) {
             b.release();
             b.lockData();
         },
         "lockData after the last release"},
        {"release while locked",
         [](TestMediaBuffer& b) {
             b.lockData();
             b.release();
         },
         "release while locked"},
        {"retain after the last release",
         [](TestMediaBuffer& b) {
             b.release();
             b.retain();
         },
         "retain after the last release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ledger for every case, so that one case's misuse cannot colour the verdict of
        // the next.
        BufferLedger ledger;
        TestMediaBuffer* b = ledger.make({0, 0}, 0, 1);
        EXPECT_TRUE(NoBufferMisused(ledger));
        c.misuse(*b);
        ASSERT_TRUE(b->misused());
        // Only the first recorded message is compared; a case that leaves further entries still
        // passes.
        EXPECT_EQ(b->misuse().front(), c.expected);
        EXPECT_FALSE(NoBufferMisused(ledger));
    }
}

TEST(TestMediaBuffer, ConcurrentReleasesOfManyReferencesCountExactly)
{
    BufferLedger ledger;
    TestMediaBuffer* b = ledger.make({0}, 0, 1);
    // One initial reference plus 3999 retains gives 4000, which matches 4 threads with 1000
    // releases each. A single lost decrement would leave the count above 0, and a surplus one
    // would spoil the verdict.
    for (int i = 0; i < 3999; ++i)
        b->retain();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([b] {
            for (int i = 0; i < 1000; ++i)
                b->release();
        });
    // All threads have to be finished before the count is read, and before the vector is
    // destroyed, since destroying a running std::thread ends the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(b->refs(), 0);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

// ---- client port ----------------------------------------------------------------------

TEST(TestClientPort, HandsOutBuffersInOrderAndFollowsItsScript)
{
    // The port's answers are walked through one ask at a time: a scripted miss, a scripted null
    // payload, the two queued buffers in order, and finally an empty queue. The scripted answers
    // use up asks but no buffers.
    BufferLedger ledger;
    TestClientPort port;
    TestMediaBuffer* first = ledger.make({1}, 0, 10);
    TestMediaBuffer* second = ledger.make({2}, 10, 10);
    port.push(first);
    port.push(second);

    QAV::PropertyValue out;
    port.scriptMisses(1);
    EXPECT_FALSE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out));
    // A null payload differs from a miss: the call answers true but delivers no buffer, a
    // combination the asker has to handle on its own.
    port.scriptNullPayloads(1);
    out.payload.pointer = first;  // stale payload: the port clears it and counts the slip
    EXPECT_TRUE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out));
    EXPECT_EQ(out.payload.pointer, nullptr);
    EXPECT_EQ(port.asksWithStalePayload(), 1u);

    EXPECT_TRUE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out));
    EXPECT_EQ(out.payload.pointer, first);
    // The asker has to clear the payload before every ask. Leaving the last buffer in it would
    // raise the count of stale asks, which was checked as 1 above.
    out.payload.pointer = nullptr;
    EXPECT_TRUE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out));
    EXPECT_EQ(out.payload.pointer, second);
    out.payload.pointer = nullptr;
    EXPECT_FALSE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out)) << "empty";
    EXPECT_EQ(out.payload.pointer, nullptr);
    // One miss, one null payload, two buffers and one empty answer make five asks, of which two
    // handed out a buffer.
    EXPECT_EQ(port.asks(), 5u);
    EXPECT_EQ(port.handedOut(), 2u);
    EXPECT_EQ(port.pending(), 0u);
    // Threads are listed once each, however often they ask: five asks from this thread give one
    // entry.
    EXPECT_EQ(port.askingThreads().size(), 1u);

    // Calls other than the ask for the next buffer are answered false until setOtherAnswer says
    // otherwise, and each is recorded.
    EXPECT_FALSE(port.getProperty(QAV::PROPERTY_MAX_CHANNELS, &out));
    EXPECT_FALSE(port.query(QAV::QUERY_PREROLL, 0));
    port.setOtherAnswer(true);
    EXPECT_TRUE(port.sendEvent(QAV::EVENT_START, nullptr));
    EXPECT_TRUE(port.setProperty(QAV::PROPERTY_AUDIO_FORMAT, nullptr));
    ASSERT_EQ(port.otherCalls().size(), 4u);
    // The record keeps call order: a property read, a query, then the event at index 2, then a
    // property write.
    EXPECT_EQ(port.otherCalls()[2].kind, TestClientPort::OtherCall::Event);
    EXPECT_EQ(port.asks(), 5u) << "other codes are not asks for a buffer";
    // Whoever takes a buffer from the port also takes over its reference, so the test has to
    // release both.
    first->release();
    second->release();
}

TEST(TestClientPort, AskHookRunsOnTheAskingThreadBeforeTheAnswer)
{
    BufferLedger ledger;
    TestClientPort port;
    std::thread::id hookThread;
    // The queue is empty until this hook fills it. The ask can succeed only if the hook runs
    // before the port looks for a buffer.
    port.setAskHook([&] {
        hookThread = std::this_thread::get_id();
        port.push(ledger.make({9}, 0, 1));  // the hook may queue: no lock is held
    });
    std::thread asker([&] {
        QAV::PropertyValue out;
        EXPECT_TRUE(port.getProperty(QAV::PROPERTY_NEXT_BUFFER, &out));
        static_cast<QAV::MediaBuffer*>(out.payload.pointer)->release();
    });
    // The id has to be read before the join, because a joined std::thread no longer reports the id
    // of the thread it ran.
    const std::thread::id askerId = asker.get_id();
    asker.join();
    EXPECT_EQ(hookThread, askerId);
    ASSERT_EQ(port.askingThreads().size(), 1u);
    EXPECT_EQ(port.askingThreads()[0], askerId);
    EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger));
}

// ---- component host -------------------------------------------------------------------

TEST(TestComponentHost, SettingsAnswerFromTheTableByAllThreeKeys)
{
    TestComponentHost host;
    // These two entries share a domain but differ in category and name, which lets the table below
    // mix keys that exist separately but not together.
    host.setInt32Setting(2, "Channels", "Maximum", 6);
    host.setUInt8Setting(2, "Output", "Volume", 250);

    struct Case {
        std::int32_t domain;
        const char* category;
        const char* name;
        bool found;
    } cases[] = {
        {2, "Channels", "Maximum", true}, {1, "Channels", "Maximum", false}, {2, "channels", "Maximum", false},
        {2, "Channels", "Volume", false}, {2, "Output", "Volume", true},
    };
    // The misses are a wrong domain, a category in the wrong case, and "Channels" paired with the
    // name from the other entry. Each must fail, so a lookup may not ignore a key or fold case.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.category) + "/" + c.name + " domain " + std::to_string(c.domain));
        const QAV::Setting setting(c.domain, c.category, c.name);
        QAV::PropertyValue value;
        EXPECT_EQ(host.getSetting(&setting, &value), c.found);
    }
    const QAV::Setting volume(2, "Output", "Volume");
    QAV::PropertyValue value;
    ASSERT_TRUE(host.getSetting(&volume, &value));
    EXPECT_TRUE(value.is(QAV::PropertyKind::UInt8));
    EXPECT_EQ(value.payload.u8, 250);
    // A null setting or a null destination answers false and does not crash. Only the second of
    // these two asks has keys that can be recorded.
    EXPECT_FALSE(host.getSetting(nullptr, &value));
    EXPECT_FALSE(host.getSetting(&volume, nullptr));

    host.eraseSetting(2, "Output", "Volume");
    EXPECT_FALSE(host.getSetting(&volume, &value));
    const auto asked = host.settingsAsked();
    // Five asks from the loop, the successful one after it, the one with a null destination and
    // the one after the erase make eight.
    ASSERT_EQ(asked.size(), 8u);  // the null-setting ask is not recorded
    // The settings of the loop no longer exist at this point, so the record has to hold its own
    // copies of the texts.
    EXPECT_EQ(asked[2].category, "channels");
    EXPECT_EQ(asked[1].domain, 1);
}

struct RecordingConsumer : QAV::SettingConsumer {
    // The texts are copied into one string, while the value is kept as a bare pointer. Tests may
    // compare that address but should not count on the value outliving the call.
    void onSettingChanged(const QAV::Setting* setting, const QAV::PropertyValue* value) override
    {
        seen.push_back(setting->category.str() + "/" + setting->name.str());
        lastValue = value;
    }
    std::vector<std::string> seen;
    const QAV::PropertyValue* lastValue = nullptr;
};

// The host holds one current consumer. The test covers delivery without one, delivery to it, and
// unregistering first a stranger and then the consumer itself.
TEST(TestComponentHost, ConsumerRegistrationAndDelivery)
{
    TestComponentHost host;
    RecordingConsumer a, b;
    EXPECT_FALSE(host.changeSetting(2, "Output", "Volume", nullptr)) << "no consumer yet";
    host.registerSettingConsumer(&a);
    EXPECT_EQ(host.consumer(), &a);
    QAV::PropertyValue v;
    EXPECT_TRUE(host.changeSetting(2, "Output", "Volume", &v));
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0], "Output/Volume");
    // The consumer gets the caller's own value object, not a copy, as the address shows.
    EXPECT_EQ(a.lastValue, &v);
    host.unregisterSettingConsumer(&b);
    EXPECT_EQ(host.consumer(), &a) << "unregistering another consumer leaves the current one";
    host.unregisterSettingConsumer(&a);
    EXPECT_EQ(host.consumer(), nullptr);
    const auto calls = host.consumerCalls();
    // One registration and two removals: the attempt to unregister b is recorded too, although it
    // changed nothing.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].registered);
    EXPECT_FALSE(calls[2].registered);
    EXPECT_EQ(calls[2].consumer, &a);
}

TEST(TestComponentHost, NotificationsFromManyThreadsAreCountedAndAwaited)
{
    TestComponentHost host;
    BufferLedger ledger;
    TestMediaBuffer* b = ledger.make({0}, 0, 1);
    std::vector<std::thread> threads;
    // Four threads with 50 notifications each give the 200 that are awaited below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                host.notifyBuffer(7, QAV::BUFFER_STARTED, b);
        });
    // The waits run before the joins on purpose, so they have to work while notifications are
    // still arriving. The long limit only matters when one was lost.
    EXPECT_TRUE(host.waitForNotifications(200, 10s));
    EXPECT_TRUE(host.waitForCode(QAV::BUFFER_STARTED, 200, 10s));
    for (auto& t : threads)
        t.join();
    // Sent after the joins, so the positions are certain: the first 200 records are the threads'
    // own, this one has index 200 and the next has 201.
    host.notifyBuffer(7, QAV::BUFFER_DONE, b);
    b->release();
    host.notifyBuffer(7, QAV::BUFFER_DROPPED, b);
    EXPECT_EQ(host.notificationCount(), 202u);
    EXPECT_EQ(host.countCode(QAV::BUFFER_STARTED), 200u);
    EXPECT_EQ(host.countFor(b, QAV::BUFFER_DONE), 1u);
    // Null is matched as a buffer of its own, not as a wildcard for every buffer.
    EXPECT_EQ(host.countFor(nullptr, QAV::BUFFER_DONE), 0u);
    // Only 202 notifications exist, so this wait has to run out and answer false.
    EXPECT_FALSE(host.waitForNotifications(203, 1ms));
    const auto all = host.notifications();
    // The reference count is captured during the call. Reading it afterwards would show 0 for both
    // records and hide which one came after the release.
    EXPECT_EQ(all[200].refsDuringCall, 1);
    EXPECT_EQ(all[201].refsDuringCall, 0) << "a notification after the release is visible";
    EXPECT_EQ(all[0].streamId, 7);
    host.notifyBuffer(7, QAV::BUFFER_DONE, nullptr);
    // A notification without a buffer has no count to read. -1 marks that case, so it cannot be
    // confused with a released buffer's 0.
    EXPECT_EQ(host.notifications().back().refsDuringCall, -1);
}

TEST(TestComponentHost, GetClockAnswersItsOwnClockUnlessToldOtherwise)
{
    TestComponentHost host;
    EXPECT_EQ(host.getClock(), &host.clock());
    TestHostClock other;
    host.setClockAnswer(&other);
    EXPECT_EQ(host.getClock(), &other);
    // Null is an answer in its own right: it makes the host report that it has no clock and does
    // not bring its own clock back.
    host.setClockAnswer(nullptr);
    EXPECT_EQ(host.getClock(), nullptr);
    EXPECT_EQ(host.clockAsks(), 3u);
}

// ---- clock, plug-in host, descriptor ----------------------------------------------------

struct NullTimeBase : QAV::TimeBaseInterface {
    // The fixed answers play no part in the test, which tells the two time bases apart by address
    // alone.
    std::uint32_t getMediaTime() override { return 0; }
    bool isRunning() override { return false; }
    std::int32_t getTimeBaseValue() override { return 100; }
};

TEST(TestHostClock, TimeSourcesAndRegistrations)
{
    TestHostClock clock(100);
    EXPECT_EQ(clock.getCurrentTime(), 100u);
    // 100 plus this step is 0xFFFFFFFF + 5. Four more than the last 32-bit value's successor would
    // be 5, so counting from the wrap at 0 the clock lands on 4.
    clock.advance(0xFFFFFFFFu - 100u + 5u);  // wraps like the host's 32-bit time
    EXPECT_EQ(clock.getCurrentTime(), 4u);
    clock.set(50);
    std::uint32_t t = 1000;
    // While a source is set it decides every reading, and here each reading also advances it:
    // 1000, then 1001.
    clock.setSource([&] { return t++; });
    EXPECT_EQ(clock.getCurrentTime(), 1000u);
    EXPECT_EQ(clock.getCurrentTime(), 1001u);
    // An empty function removes the source, and the 50 set earlier shows again, so the stored time
    // was kept underneath.
    clock.setSource({});
    EXPECT_EQ(clock.getCurrentTime(), 50u);
    // Readings are counted whether they come from the stored time or from the source: two before
    // the source, two from it and one after.
    EXPECT_EQ(clock.timeReads(), 5u);

    NullTimeBase a, b;
    clock.registerTimeBase(&a);
    EXPECT_EQ(clock.timeBase(), &a);
    // Unregistering a time base that is not the current one changes nothing but is still recorded,
    // as entry 1 below.
    clock.unregisterTimeBase(&b);
    EXPECT_EQ(clock.timeBase(), &a);
    clock.unregisterTimeBase(&a);
    EXPECT_EQ(clock.timeBase(), nullptr);
    ASSERT_EQ(clock.registrations().size(), 3u);
    EXPECT_EQ(clock.registrations()[1].timeBase, &b);
}

struct TinyPlugin : QAV::Plugin {
    using QAV::Plugin::Plugin;
    // Every identifier is refused and the result pointer is cleared, so a caller is not left with
    // an old pointer in it.
    std::int32_t getInterface(const QAV::StandardString<char>&, void** out) override
    {
        *out = nullptr;
        return QAV::INTERFACE_NOT_SUPPORTED;
    }
};

TEST(TestPluginHost, RecordsTheProtocolAndRunsTheHookInsideDestroying)
{
    TestPluginHost host;
    auto* plugin = new TinyPlugin(&host);
    // Starts at a value no reference count takes here, so a hook that never ran is told apart from
    // one that saw 0.
    int refsSeenByHook = -1;
    host.setDestroyingHook([&](QAV::Plugin* p) { refsSeenByHook = p->getRefCount(); });
    EXPECT_EQ(plugin->release(), 0);
    // The count has already dropped to 0 when the host is told of the coming destruction, yet the
    // object can still be called.
    EXPECT_EQ(refsSeenByHook, 0);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, TestPluginHost::Event::Destroying);
    EXPECT_EQ(calls[1].event, TestPluginHost::Event::Destroyed);
    // The plug-in is gone by now; the recorded pointers serve only to show that both calls named
    // the same object.
    EXPECT_EQ(calls[0].plugin, calls[1].plugin);
    EXPECT_EQ(host.count(TestPluginHost::Event::Destroyed), 1u);
}

// ---- calls the contract does not allow -------------------------------------------------

std::vector<std::string> faultsSeen;  // written by the handler below, on the test's thread

// A plain function has no state of its own to carry, so the names go into a shared list that each
// test has to clear first.
void recordFault(const char* call) { faultsSeen.push_back(call); }

TEST(ReservedPositions, EveryOneReportsItsCallAsAContractFault)
{
    TestPluginHost pluginHost;
    TestComponentHost componentHost;
    TestHostClock clock;
    // The calls go through references to the interfaces, the way a plug-in would reach these
    // positions.
    QAV::PluginHost& p = pluginHost;
    QAV::ComponentHost& c = componentHost;
    QAV::HostClock& h = clock;
    // The list outlives a single run of the test, so names left from an earlier run would spoil
    // the comparison.
    faultsSeen.clear();
    // The previous handler is kept and put back right after the calls; otherwise later tests would
    // have their faults recorded silently here.
    const ContractFaultHandler before = setContractFaultHandler(recordFault);
    // The comma operator runs its operands from left to right, which gives the fixed order that
    // the expected list depends on.
    p.reserved1(), p.reserved2(), p.reserved3(), p.reserved4(), p.reserved5(), p.reserved6(), p.reserved7();
    // The numbering has gaps: position 5 is not called here, nor position 3 of the clock below,
    // and the expected list leaves out the same two.
    c.reserved1(), c.reserved2(), c.reserved3(), c.reserved4(), c.reserved6();
    h.reserved1(), h.reserved2(), h.reserved4(), h.reserved5(), h.reserved6(), h.reserved7();
    setContractFaultHandler(before);
    const std::vector<std::string> expected = {
        "PluginHost::reserved1",    "PluginHost::reserved2",    "PluginHost::reserved3",    "PluginHost::reserved4",
        "PluginHost::reserved5",    "PluginHost::reserved6",    "PluginHost::reserved7",    "ComponentHost::reserved1",
        "ComponentHost::reserved2", "ComponentHost::reserved3", "ComponentHost::reserved4", "ComponentHost::reserved6",
        "HostClock::reserved1",     "HostClock::reserved2",     "HostClock::reserved4",     "HostClock::reserved5",
        "HostClock::reserved6",     "HostClock::reserved7"};
    EXPECT_EQ(faultsSeen, expected);
    // A reserved call reports a fault and nothing more; it must not show up among the ordinary
    // records.
    EXPECT_EQ(pluginHost.calls().size(), 0u) << "nothing else recorded";
    EXPECT_EQ(componentHost.notificationCount(), 0u);
}

TEST(ReservedPositions, InATestProgramACallFailsTheTestThatMadeIt)
{
    TestComponentHost host;
    QAV::ComponentHost& face = host;
    // The check passes when the call raises a test failure with this text. That failure is caught
    // here and does not count against this test.
    EXPECT_NONFATAL_FAILURE(face.reserved3(), "the plug-in called ComponentHost::reserved3");
}

TEST(ReservedPositionsDeathTest, OutsideGoogleTestTheDefaultAbortsNamingTheCall)
{
    TestHostClock clock;
    QAV::HostClock& face = clock;
    // The statement runs in a child process, so neither the abort nor the changed handler reaches
    // the tests that follow. A null handler selects the aborting default in place of the one that
    // reports a test failure.
    EXPECT_DEATH(
        {
            setContractFaultHandler(nullptr);
            face.reserved5();
        },
        "the plug-in called HostClock::reserved5, which the host contract does not allow");
}

TEST(TestStreamDescriptor, AnswersItsIdAndCountsAsks)
{
    // A negative id shows that the value is passed through with its sign.
    TestStreamDescriptor descriptor(-42);
    EXPECT_EQ(descriptor.getStreamId(), -42);
    EXPECT_EQ(descriptor.asks(), 1);
}

}  // namespace
}  // namespace sonvelt::testing
