// The feeder thread: when it pulls, what it queues, what it drops, and the engine
// rebuild it runs after a lost or changed device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

class Feeder : public RendererFixture {
protected:
    // A Ready stream whose feeder pulls (playing set by a preroll query).
    void pulling()
    {
        readyStream();
        port()->query(QAV::QUERY_PREROLL, 0);
    }
    std::size_t queued() { return renderer->bufferQueue.count(); }
};

TEST_F(Feeder, PullsUntilTenBuffersAreQueued)
{
    for (int i = 0; i < 12; ++i)
        client.push(ledger.makePattern(80, 10 * i, 10));
    pulling();
    ASSERT_TRUE(waitUntil([&] { return queued() == 10; }));
    // The two left over stay with the client port while the queue is full.
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(queued(), 10u);
    EXPECT_EQ(client.pending(), 2u);
    // One slot frees: exactly one more is pulled.
    renderer->OnVoiceProcessingPassStart(80);
    ASSERT_TRUE(waitUntil([&] { return client.pending() == 1; }));
    EXPECT_EQ(queued(), 10u);
}

TEST_F(Feeder, QueuedEntryCarriesTheBufferFields)
{
    auto* b = ledger.makePattern(96, 1234, 17);
    b->auxWord = 0xABCD;
    client.push(b);
    pulling();
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    const auto entry = queueSnapshot().at(0);
    EXPECT_EQ(entry.buffer, b);
    EXPECT_EQ(entry.auxWord, 0xABCDu);
    EXPECT_EQ(entry.length, 96u);
    EXPECT_EQ(entry.offset, 0u);
    EXPECT_EQ(entry.timestamp, 1234u);
    EXPECT_EQ(entry.duration, 17u);
    EXPECT_EQ(entry.data, nullptr);
    EXPECT_EQ(client.asksWithStalePayload(), 0u) << "the answer's payload is cleared before each ask";
}

TEST_F(Feeder, LateBuffersAreDroppedAtFetchTime)
{
    struct Case {
        const char* name;
        std::uint32_t timestamp, duration, now;
        bool queuedExpected;
    } cases[] = {
        {"ends exactly now", 90, 10, 100, true},
        {"ends one millisecond before now", 89, 10, 100, false},
        {"sum wraps past 2^32 before the comparison", 0xFFFFFFF0u, 0x20, 100, false},
        {"ends in the future", 100, 10, 100, true},
    };
    pulling();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.clock().set(c.now);
        const std::size_t dropsBefore = host.countCode(QAV::BUFFER_DROPPED);
        const std::size_t queuedBefore = queued();
        auto* b = ledger.makePattern(80, c.timestamp, c.duration);
        client.push(b);
        ASSERT_TRUE(waitUntil([&] { return client.pending() == 0 && (queued() > queuedBefore || b->refs() == 0); }));
        if (c.queuedExpected) {
            EXPECT_EQ(queued(), queuedBefore + 1);
            EXPECT_EQ(host.countCode(QAV::BUFFER_DROPPED), dropsBefore);
        } else {
            EXPECT_EQ(queued(), queuedBefore);
            EXPECT_EQ(host.countFor(b, QAV::BUFFER_DROPPED), 1u);
            EXPECT_EQ(b->releases(), 1);
        }
    }
}

TEST_F(Feeder, AsksASecondTimeAfterAMiss)
{
    pulling();
    ASSERT_TRUE(waitUntil([&] { return client.asks() > 4; })) << "an empty client port is asked again and again";
    for (auto script : {&TestClientPort::scriptNullPayloads, &TestClientPort::scriptMisses}) {
        const std::size_t before = queued();
        (client.*script)(1);
        auto* b = ledger.makePattern(80, 0, 10);
        client.push(b);
        ASSERT_TRUE(waitUntil([&] { return queued() == before + 1; }));
        EXPECT_EQ(queueSnapshot().back().buffer, b);
    }
}

TEST_F(Feeder, AnEmptyClientPortIsAskedTwiceAPassThenWaitedFor)
{
    // A host with no buffer ready (buffering, a slow decoder): each pass asks twice and
    // then waits briefly, instead of asking again at once and spinning a core.
    pulling();
    ASSERT_TRUE(waitUntil([&] { return client.asks() > 4; }));
    const std::uint64_t passesBefore = renderer->finishedFeederPasses.load();
    const std::uint64_t asksBefore = client.asks();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t passes = renderer->finishedFeederPasses.load() - passesBefore;
    const std::uint64_t asks = client.asks() - asksBefore;
    ASSERT_GT(passes, 0u);
    // The passes in progress at either end may have asked only part of their two.
    EXPECT_LE(asks, 2 * passes + 2);
    EXPECT_GE(asks + 2, 2 * passes);
    // A spin makes hundreds of thousands of passes in 100 ms; waiting about 2 ms a pass
    // makes at most 50 (fewer on a busy machine).
    EXPECT_LT(passes, 200u) << "an empty client port is asked in a spin";
    EXPECT_TRUE(queueSnapshot().empty());
}

TEST_F(Feeder, APassThatLeavesTheQueueAboutToRunDryWakesTheFeeder)
{
    // A host that hands buffers over just in time, and a device that asks for 25 ms at
    // once (a first request at a start runs passes back to back). The feeder found the
    // host empty with 30 ms queued and sleeps its idle step; the host has more by the
    // time the burst leaves 5 ms queued. Woken by that pass, the feeder has it queued
    // before the next pass is due; left to its idle step, the next pass would find 5 ms
    // where it needs 10 until up to 10 ms later.
    std::uint32_t next = 0;
    auto supply = [&](int buffers) {
        for (int i = 0; i < buffers; ++i, next += 10)
            client.push(ledger.makePattern(80, next, 10));  // 10 ms each
    };
    supply(3);
    pulling();
    ASSERT_TRUE(waitUntil([&] { return queued() == 3; }));
    std::vector<double> waitedMs;
    for (int round = 0; round < 7; ++round) {
        // Three whole buffers queued, and the feeder asleep: it asked the empty host
        // twice after its last pull.
        const std::uint64_t asked = client.asks();
        ASSERT_TRUE(waitUntil([&] { return client.asks() >= asked + 2; }));
        supply(3);
        const auto from = std::chrono::steady_clock::now();
        renderer->OnVoiceProcessingPassStart(200);  // 25 ms: 5 ms left
        ASSERT_TRUE(waitUntil([&] { return client.pending() == 0; }));
        waitedMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count());
        // The rest of the half-played buffer, so the next round starts as this one did
        // (three whole buffers queued, 30 ms, above the running-dry mark: no wake).
        renderer->OnVoiceProcessingPassStart(40);
        ASSERT_EQ(queued(), 3u);
    }
    std::sort(waitedMs.begin(), waitedMs.end());
    // The median of seven: a loaded machine (a sanitizer build among parallel tests)
    // delays some wake-ups by a few milliseconds, never most of them; an idle step
    // waited out takes 9-10 ms from the pass.
    EXPECT_LT(waitedMs[3], 7.0) << "the feeder slept its idle step: " << ::testing::PrintToString(waitedMs);
}

TEST_F(Feeder, NothingIsPulledWhileNotPlayingOrOutsideTheCreatedSpan)
{
    readyStream();
    client.push(ledger.makePattern(80, 0, 10));
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(client.asks(), 0u) << "not playing";
    port()->query(QAV::QUERY_PREROLL, 0);
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    // After destroy the feeder must not call the host's clock or notifications any more.
    component()->destroy();
    created = false;
    renderer->playing.store(true);
    ASSERT_TRUE(feederPassesFinish(0));  // a pass begun before destroy may finish
    const auto asks = client.asks();
    client.push(ledger.makePattern(80, 0, 10));
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(client.asks(), asks);
}

TEST_F(Feeder, StreamStoppedBetweenTheTestsIsNotAsked)
{
    readyStream();
    // Each event lands while the feeder has passed its unlocked tests (playing, room, a
    // client port) and waits for the transport lock the test holds; the pass must then
    // ask nothing.
    for (std::uint32_t event : {QAV::EVENT_PAUSE, QAV::EVENT_FLUSH, QAV::EVENT_DETACH}) {
        SCOPED_TRACE(event);
        port()->query(QAV::QUERY_PREROLL, 0);
        const auto before = client.asks();
        ASSERT_TRUE(waitUntil([&] { return client.asks() > before + 2; }));
        std::uint64_t asks;
        {
            boost::lock_guard<boost::recursive_mutex> hold(renderer->transportLock);
            asks = client.asks();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_TRUE(port()->sendEvent(event, nullptr));
        }
        ASSERT_TRUE(feederPassesFinish());
        EXPECT_EQ(client.asks(), asks);
    }
}

// A rebuild moves the stream to a new engine and gives it back the transport state it
// had: the host, not the device change, decides whether it plays.
struct RebuildCase {
    const char* name;
    std::vector<std::uint32_t> events;  // port events after the stream is Ready (0: a preroll query)
    bool voiceStarted;
    bool playing;
    std::vector<std::string> log;  // what the rebuild logs
};
// Names the case in test listings (instead of the parameter's bytes).
void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

const RebuildCase kRebuildCases[] = {
    {"ReadyStaysReady", {}, false, false, {"Audio Device Stopped", "Audio Device Flushed"}},
    {"PrerolledStaysPrerolled", {0}, false, true, {"Audio Device Stopped", "Audio Device Flushed"}},
    {"PlayingPlaysOn",
     {0, QAV::EVENT_START},
     true,
     true,
     {"Audio Device Stopped", "Audio Device Flushed", "Audio Device Started"}},
    {"PausedStaysPausedAndPullsNothing",
     {0, QAV::EVENT_START, QAV::EVENT_PAUSE},
     false,
     false,
     {"Audio Device Stopped", "Audio Device Flushed"}},
    {"FlushedWhileRunningKeepsTheVoiceRunningWithoutPulling",
     {0, QAV::EVENT_START, QAV::EVENT_FLUSH},
     true,
     false,
     {"Audio Device Stopped", "Audio Device Flushed", "Audio Device Started"}},
};

class FeederRebuild : public Feeder, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(FeederRebuild, MovesTheStreamToANewEngineInTheStateItHad)
{
    const RebuildCase& c = GetParam();
    readyStream();
    for (std::uint32_t event : c.events) {
        if (event == 0)
            port()->query(QAV::QUERY_PREROLL, 0);
        else
            port()->sendEvent(event, nullptr);
    }
    enqueue(ledger.makePattern(80, 0, 10));
    const auto before = audio->counts();
    takeLog();
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    const auto after = audio->counts();
    EXPECT_EQ(after.enginesCreated, before.enginesCreated + 1);
    EXPECT_EQ(after.enginesAlive, 1);
    EXPECT_EQ(after.sourceVoicesAlive, 1);
    EXPECT_EQ(audio->sourceVoiceStarted(), c.voiceStarted);
    EXPECT_EQ(renderer->playing.load(), c.playing);
    EXPECT_FALSE(renderer->rebuildFailed.load());
    EXPECT_EQ(host.notificationCount(), 0u) << "cleared buffers are given back silently";
    EXPECT_EQ(messages(takeLog()), c.log);
    if (!c.playing) {
        // Nothing is pulled for a stream the host has not asked to play.
        client.push(ledger.makePattern(80, 0, 10));
        const std::uint64_t asks = client.asks();
        ASSERT_TRUE(feederPassesFinish());
        EXPECT_EQ(client.asks(), asks);
    }
}

INSTANTIATE_TEST_SUITE_P(States, FeederRebuild, ::testing::ValuesIn(kRebuildCases),
                         [](const ::testing::TestParamInfo<RebuildCase>& param) {
                             return std::string(param.param.name);
                         });

// A device change does not set the clock back: what the running voice had played of
// its last pass stays counted (at most one pass, however long the old device stalled),
// and a paused stream's clock stays where the pause left it.
struct ClockAcrossRebuildCase {
    const char* name;
    std::uint32_t sinceLastPassMs;
    bool paused;
    std::uint32_t clockAfterMs;
};
void PrintTo(const ClockAcrossRebuildCase& c, std::ostream* os) { *os << c.name; }

class FeederRebuildClock : public Feeder, public ::testing::WithParamInterface<ClockAcrossRebuildCase> {};

TEST_P(FeederRebuildClock, KeepsTheClockWhereItStood)
{
    const ClockAcrossRebuildCase& c = GetParam();
    readyStream(QAV::SUBTYPE_PCM, 48000, 2, 16);  // 192,000 bytes a second
    ASSERT_TRUE(port()->sendEvent(QAV::EVENT_START, nullptr));
    SonveltSetTickCountForTesting(1000);
    renderer->OnVoiceProcessingPassStart(1920);  // 10 ms
    SonveltSetTickCountForTesting(1000 + c.sinceLastPassMs);
    if (c.paused) {
        ASSERT_TRUE(port()->sendEvent(QAV::EVENT_PAUSE, nullptr));
    }
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    ASSERT_FALSE(renderer->rebuildFailed.load());
    EXPECT_EQ(renderer->voiceRunning.load(), !c.paused);
    EXPECT_EQ(renderer->getMediaTime(), c.clockAfterMs);
    SonveltClearTickCountForTesting();
}

INSTANTIATE_TEST_SUITE_P(States, FeederRebuildClock,
                         ::testing::Values(ClockAcrossRebuildCase{"RunningSevenMsIntoThePass", 7, false, 17},
                                           ClockAcrossRebuildCase{"RunningAfterAStall", 500, false, 20},
                                           ClockAcrossRebuildCase{"Paused", 7, true, 10}),
                         [](const ::testing::TestParamInfo<ClockAcrossRebuildCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Feeder, RebuildGivesTheNewVoiceTheHostsVolume)
{
    readyStream();
    QAV::PropertyValue volume;
    volume.setKind(QAV::PropertyKind::UInt8);
    volume.payload.u8 = 40;
    ASSERT_TRUE(host.changeSetting(2, "Output", "Volume", &volume));
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    float gain = 0.0f;
    renderer->sourceVoice.load()->GetVolume(&gain);
    EXPECT_FLOAT_EQ(gain, 0.4f);
    EXPECT_EQ(renderer->getVolume(), 40);
}

TEST_F(Feeder, VolumeSetWithoutAVoiceReachesTheNextVoice)
{
    ASSERT_TRUE(create());
    openAndAttach();
    QAV::PropertyValue volume;
    volume.setKind(QAV::PropertyKind::UInt8);
    volume.payload.u8 = 30;
    ASSERT_TRUE(host.changeSetting(2, "Output", "Volume", &volume));  // no voice yet
    // A rebuild builds the voice for a format described after a failed one.
    audio->failSourceVoice(XAUDIO2_E_INVALID_CALL, 1);
    EXPECT_FALSE(setFormat(48000, 2, 32));
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    ASSERT_NE(renderer->sourceVoice.load(), nullptr);
    float gain = 0.0f;
    renderer->sourceVoice.load()->GetVolume(&gain);
    EXPECT_FLOAT_EQ(gain, 0.3f);
}

TEST_F(Feeder, FailedRebuildIsNotRetriedUntilAskedAgain)
{
    readyStream();
    port()->query(QAV::QUERY_PREROLL, 0);
    port()->sendEvent(QAV::EVENT_START, nullptr);
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, -1);
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_TRUE(renderer->rebuildFailed.load());
    EXPECT_FALSE(renderer->isRunning());
    EXPECT_FALSE(renderer->playing.load()) << "a failed rebuild leaves the stream stopped";
    const int attempts = audio->counts().masteringVoiceAttempts;
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(audio->counts().masteringVoiceAttempts, attempts);
    // A later request with a working device recovers, and the stream plays on as the
    // host left it.
    audio->failMasteringVoice(S_OK, 0);
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_FALSE(renderer->rebuildFailed.load());
    EXPECT_TRUE(audio->sourceVoiceStarted());
    EXPECT_TRUE(renderer->playing.load());
}

TEST_F(Feeder, RebuildWhoseSourceVoiceFailsSetsRebuildFailed)
{
    readyStream();
    audio->failSourceVoice(XAUDIO2_E_INVALID_CALL, 1);
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_TRUE(renderer->rebuildFailed.load());
    EXPECT_EQ(renderer->sourceVoice.load(), nullptr);
    EXPECT_EQ(audio->counts().enginesAlive, 1) << "the engine itself came up";
}

TEST_F(Feeder, RebuildOutsideTheCreatedSpanBuildsNoEngine)
{
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_EQ(audio->counts().enginesCreated, 0) << "before create";
    ASSERT_TRUE(create());
    component()->destroy();
    created = false;
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_EQ(audio->counts().enginesAlive, 0) << "after destroy";
}

TEST_F(Feeder, RebuildBeforeAnyStreamFormatBuildsNoSourceVoice)
{
    ASSERT_TRUE(create());
    openAndAttach();
    renderer->rebuildRequested.store(true);
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_EQ(audio->counts().enginesAlive, 1);
    EXPECT_EQ(audio->counts().sourceVoiceAttempts, 0);
    EXPECT_FALSE(renderer->rebuildFailed.load());
}

TEST_F(Feeder, StopEndsTheThreadAfterItsCurrentPass)
{
    pulling();
    // A client port whose answer blocks until a second thread opens the gate: the
    // destruction waits for that pass to end and then starts no other.
    std::atomic<bool> open{false};
    std::atomic<int> asksInHook{0};
    client.setAskHook([&] {
        asksInHook.fetch_add(1);
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(waitUntil([&] { return asksInHook.load() == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open.store(true);
    });
    renderer->release();  // joins the feeder
    renderer = nullptr;
    EXPECT_TRUE(open.load()) << "the destruction waited for the pass in progress";
    EXPECT_LE(asksInHook.load(), 2) << "the pass in progress may ask twice; no further pass runs";
    opener.join();
}

}  // namespace
}  // namespace sonvelt::testing
