// The renderer under real timing: stops, flushes and resets that land inside a render
// pass on the engine's thread, a device that never answers while a rebuild opens it, a
// client port with nothing to give, and the lock rules the clock and the feeder rely on.
// The scripted engine keeps the real engine's timing here: a flush, stop or volume change
// does not wait for a pass in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

// Runs `step` on a host thread of its own and waits for it: a host call landing at this
// point of whatever the calling thread is doing.
template <class Step>
void onHostThread(Step step)
{
    std::thread host(step);
    host.join();
}

class Timing : public RendererFixture {
protected:
    // Runs one pass for the started voice on an engine thread of its own.
    void passOnEngineThread(UINT32 bytes)
    {
        std::thread engine([&] { EXPECT_TRUE(audio->runPass(bytes)); });
        engine.join();
    }
};

TEST_F(Timing, StopInsideAPassLeavesTheClockHeld)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);  // 192 bytes a millisecond
    enqueue(ledger.makePattern(3840, 0, 20));
    SonveltSetTickCountForTesting(1000);
    passOnEngineThread(1920);
    EXPECT_EQ(renderer->getMediaTime(), 10u);

    // The next pass reads the host clock first; the pause lands right there.
    std::atomic<bool> once{false};
    host.clock().setSource([&] {
        if (!once.exchange(true))
            onHostThread([&] { port()->sendEvent(QAV::EVENT_PAUSE, nullptr); });
        return 10u;
    });
    SonveltSetTickCountForTesting(1010);
    passOnEngineThread(1920);
    host.clock().setSource({});

    EXPECT_EQ(lastPassTick(), 0u) << "a pass that began before the pause renewed the clock after it";
    const std::uint32_t held = renderer->getMediaTime();
    EXPECT_EQ(held, 10u) << "the pause came before the pass counted its bytes";
    SonveltSetTickCountForTesting(6010);
    EXPECT_EQ(renderer->getMediaTime(), held) << "paused: the clock holds";
    EXPECT_FALSE(renderer->isRunning());

    // The block that pass submitted plays after the start, and counts then.
    port()->sendEvent(QAV::EVENT_START, nullptr);
    passOnEngineThread(1920);
    EXPECT_EQ(bytesSubmitted(), 3u * 1920u);
    SonveltClearTickCountForTesting();
}

TEST_F(Timing, APassTheEngineBeginsAfterTheStopRenewsNothing)
{
    // The engine decides to run a pass, then the host stops the voice, then the pass
    // runs: a stop does not wait, so this order happens.
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    SonveltSetTickCountForTesting(2000);
    renderer->OnVoiceProcessingPassStart(1920);
    EXPECT_EQ(lastPassTick(), 0u);
    SonveltSetTickCountForTesting(9000);
    EXPECT_EQ(renderer->getMediaTime(), 0u);
    SonveltClearTickCountForTesting();
}

// A flush, discard or reset landing while the pass copies from the front buffer.
struct InsidePassCase {
    const char* name;
    std::uint32_t event;          // EVENT_FLUSH, EVENT_DISCARD or EVENT_ATTACH (a reset)
    std::uint32_t bytesRequired;  // against two queued buffers of 800 bytes each
};
// Names the case in test listings (instead of the parameter's bytes).
void PrintTo(const InsidePassCase& c, std::ostream* os) { *os << c.name; }

const InsidePassCase kInsidePassCases[] = {
    {"FlushWhileTheBufferFinishesInThePass", QAV::EVENT_FLUSH, 1200},
    {"FlushWhileTheBufferOutlastsThePass", QAV::EVENT_FLUSH, 400},
    {"DiscardWhileTheBufferFinishesInThePass", QAV::EVENT_DISCARD, 1200},
    {"ResetWhileTheBufferFinishesInThePass", QAV::EVENT_ATTACH, 1200},
    {"ResetWhileTheBufferOutlastsThePass", QAV::EVENT_ATTACH, 400},
};

class InsidePass : public Timing, public ::testing::WithParamInterface<InsidePassCase> {};

TEST_P(InsidePass, NoClearedByteReachesTheDeviceAndNoClearedBufferIsReported)
{
    const InsidePassCase& c = GetParam();
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    TestMediaBuffer* first = ledger.makePattern(800, 100, 4, 1);
    TestMediaBuffer* second = ledger.makePattern(800, 104, 4, 2);
    enqueue(first);
    enqueue(second);
    host.clock().set(100);
    const std::size_t submissionsBefore = audio->submitted().size();
    const std::uint64_t flushes = renderer->flushGeneration.load();

    std::thread eventThread;
    first->setLockHook([&] {
        if (c.event == QAV::EVENT_ATTACH) {
            // A reset destroys the voice, which waits for this pass: let it run until it
            // has cleared the queue, then let the pass go on.
            eventThread = std::thread([&] {
                QAV::PropertyValue attach;
                attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
                port()->sendEvent(QAV::EVENT_ATTACH, &attach);
            });
            EXPECT_TRUE(waitUntil([&] { return renderer->flushGeneration.load() != flushes; }));
        } else {
            onHostThread([&] { port()->sendEvent(c.event, nullptr); });
        }
    });
    host.clock().setSource([] { return 100u; });
    std::thread engine([&] { audio->runPass(c.bytesRequired); });
    engine.join();
    if (eventThread.joinable())
        eventThread.join();
    host.clock().setSource({});

    // The pass copied from the first buffer after it was cleared: none of it was submitted.
    const auto submitted = audio->submitted();
    for (std::size_t i = submissionsBefore; i < submitted.size(); ++i) {
        const auto& bytes = submitted[i].bytes;
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()))
            << "submission " << i << " carries audio of a cleared buffer";
    }
    EXPECT_EQ(host.notificationCount(), 0u) << "a cleared buffer was reported";
    EXPECT_FALSE(renderer->aligned.load()) << "the next data must be lined up afresh";
    EXPECT_TRUE(queueSnapshot().empty());
    // Each buffer given back exactly once: the one the pass held by the pass itself.
    EXPECT_EQ(first->releases(), 1);
    EXPECT_EQ(second->releases(), 1);
    EXPECT_EQ(ledger.misuseFaults(), "");
}

INSTANTIATE_TEST_SUITE_P(Events, InsidePass, ::testing::ValuesIn(kInsidePassCases),
                         [](const ::testing::TestParamInfo<InsidePassCase>& p) { return std::string(p.param.name); });

TEST_F(Timing, NotificationsOfAPassBeforeAFlushComeBeforeTheFlushReturns)
{
    // Buffers that a pass finished before the flush are reported before the flush
    // returns, never after it.
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    TestMediaBuffer* first = ledger.makePattern(400, 100, 2, 1);
    TestMediaBuffer* second = ledger.makePattern(800, 102, 4, 2);
    enqueue(first);
    enqueue(second);
    host.clock().set(100);
    std::size_t seenByFlush = 0;
    second->setLockHook([&] {
        onHostThread([&] {
            port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
            seenByFlush = host.notificationCount();
        });
    });
    std::thread engine([&] { audio->runPass(1200); });
    engine.join();
    EXPECT_EQ(seenByFlush, 2u) << "DONE for the first and STARTED for the second, before the flush";
    EXPECT_EQ(host.notificationCount(), seenByFlush) << "nothing after the flush returned";
    EXPECT_EQ(first->releases(), 1);
    EXPECT_EQ(second->releases(), 1);
}

TEST_F(Timing, NullHostClockKeepsTheSilenceAndSaysWhy)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    enqueue(ledger.makePattern(400, 100, 10));
    renderer->hostClock.store(nullptr);
    takeLog();
    renderer->OnVoiceProcessingPassStart(200);
    EXPECT_EQ(audio->submitted().back().bytes, std::vector<std::uint8_t>(200, 0));
    EXPECT_FALSE(renderer->aligned.load());
    ASSERT_EQ(queueSnapshot().size(), 1u);
    EXPECT_EQ(logLines(takeLog()), (std::vector<LogLine>{{"Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart",
                                                          "No host clock for Audio stream: playing silence"}}));
    renderer->hostClock.store(&host.clock());
}

TEST_F(Timing, EmptyClientPortIsAskedAtMostTwiceEveryTwoMilliseconds)
{
    startedStream();
    port()->query(QAV::QUERY_PREROLL, 0);
    ASSERT_TRUE(waitUntil([&] { return client.asks() > 0; }));
    const std::uint64_t before = client.asks();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    const auto asks = client.asks() - before;
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Two asks per wait of 2 ms at most (a spinning feeder asks hundreds of thousands of
    // times in this span).
    EXPECT_LE(asks, static_cast<std::uint64_t>(2 * (elapsedMs / 2 + 2)));
    EXPECT_GT(asks, 10u) << "it keeps asking";
    // A buffer that turns up is fetched.
    client.push(ledger.makePattern(3840, 0, 20));
    EXPECT_TRUE(waitUntil([&] { return renderer->bufferQueue.count() == 1; }));
}

TEST_F(Timing, HostThreadsNeverWaitOnADeviceBeingOpened)
{
    startedStream();
    port()->query(QAV::QUERY_PREROLL, 0);
    audio->holdMasteringVoices();  // the new device accepts and never answers
    renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"beta");
    ASSERT_TRUE(audio->waitUntil([&] { return audio->masteringVoicesWaiting() == 1; }));

    // Every host call returns while the rebuild still waits for the device.
    auto hostCalls = std::async(std::launch::async, [&] {
        port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
        port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
        port()->sendEvent(QAV::EVENT_START, nullptr);
        QAV::PropertyValue volume;
        volume.setKind(QAV::PropertyKind::UInt8);
        volume.payload.u8 = 40;
        host.changeSetting(2, "Output", "Volume", &volume);
        port()->query(QAV::QUERY_PREROLL, 0);
        renderer->getMediaTime();
        EXPECT_TRUE(component()->create(&host)) << "a second create keeps the engine it has";
    });
    const bool returned = hostCalls.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a host call waited on the device";
    EXPECT_EQ(audio->masteringVoicesWaiting(), 1) << "the rebuild was still opening the device";
    audio->releaseMasteringVoices();
    hostCalls.wait();

    // The rebuild swaps the new engine in, with the state and volume the host left.
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_FALSE(renderer->rebuildFailed.load());
    EXPECT_TRUE(audio->sourceVoiceStarted());
    EXPECT_TRUE(renderer->playing.load());
    EXPECT_EQ(renderer->getVolume(), 40);
    EXPECT_EQ(audio->counts().enginesAlive, 1);
}

TEST_F(Timing, DestroyDuringARebuildDropsTheEngineTheRebuildOpens)
{
    startedStream();
    audio->holdMasteringVoices();
    renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"beta");
    ASSERT_TRUE(audio->waitUntil([&] { return audio->masteringVoicesWaiting() == 1; }));
    auto destroyed = std::async(std::launch::async, [&] { component()->destroy(); });
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready) << "destroy waited on the device";
    created = false;
    audio->releaseMasteringVoices();
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_TRUE(audio->waitUntil([&] { return audio->counts().enginesAlive == 0; }))
        << "the engine opened for a destroyed component was kept";
}

TEST_F(Timing, PassThatAsksForNothingTakesNoBlock)
{
    // A resampled voice asks for 0 bytes whenever its reserve is full: no block is made
    // (nothing allocated or freed on the engine thread for it).
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    renderer->OnVoiceProcessingPassStart(1920);
    audio->endAllBuffers();
    const std::size_t allocated = renderer->passBlocks.allocations();
    for (int i = 0; i < 20; ++i) {
        renderer->OnVoiceProcessingPassStart(0);
        renderer->OnVoiceProcessingPassStart(1920);
        audio->endAllBuffers();
    }
    EXPECT_EQ(renderer->passBlocks.allocations(), allocated);
    EXPECT_EQ(renderer->passBlocks.outstanding(), 0u);
    const auto submitted = audio->submitted();
    const auto empty = std::find_if(submitted.begin(), submitted.end(),
                                    [](const SubmittedBuffer& b) { return b.descriptor.AudioBytes == 0; });
    ASSERT_NE(empty, submitted.end());
    EXPECT_EQ(empty->descriptor.pAudioData, nullptr);
    EXPECT_EQ(empty->descriptor.pContext, nullptr);
}

TEST_F(Timing, PassReadsTheHostClockOnce)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    enqueue(ledger.makePattern(400, 100, 2));
    enqueue(ledger.makePattern(400, 102, 2));
    enqueue(ledger.makePattern(400, 104, 2));
    host.clock().set(100);
    const std::uint64_t before = host.clock().timeReads();
    renderer->OnVoiceProcessingPassStart(1000);
    EXPECT_EQ(host.countCode(QAV::BUFFER_DONE), 2u);
    EXPECT_EQ(host.clock().timeReads() - before, 1u);
}

// ---- rules that hold without a fault showing elsewhere ------------------------------------

TEST_F(Timing, ClockReadsTheByteCountAndTheTickTogetherUnderTheClockLock)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    SonveltSetTickCountForTesting(1000);
    std::future<std::uint32_t> reading;
    std::future<void> pass;
    {
        boost::lock_guard<boost::recursive_mutex> hold(renderer->clockLock);
        // Half-written state that no reader and no pass may see or build on.
        renderer->bytesSubmitted = 192000;
        renderer->lastPassTick = 0;
        reading = std::async(std::launch::async, [&] { return renderer->getMediaTime(); });
        pass = std::async(std::launch::async, [&] { renderer->OnVoiceProcessingPassStart(1920); });
        EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "the clock read without clockLock";
        EXPECT_EQ(pass.wait_for(50ms), std::future_status::timeout) << "the pass wrote without clockLock";
        renderer->bytesSubmitted = 0;
        renderer->lastPassTick = 0;
    }
    pass.wait();
    EXPECT_EQ(reading.get() % 10u, 0u);
    EXPECT_EQ(bytesSubmitted(), 1920u);
    EXPECT_EQ(lastPassTick(), 1000u);
    SonveltClearTickCountForTesting();
}

TEST_F(Timing, FeederReadsTheQueueBoundWithoutTheQueueLock)
{
    startedStream();
    for (int i = 0; i < 9; ++i)
        enqueue(ledger.makePattern(3840, 20 * i, 20));
    client.push(ledger.makePattern(3840, 180, 20));
    {
        // With 9 entries the feeder asks the client port even while the queue is locked
        // (it waits only to append).
        boost::lock_guard<boost::recursive_mutex> hold(renderer->queueLock);
        port()->query(QAV::QUERY_PREROLL, 0);
        EXPECT_TRUE(waitUntil([&] { return client.handedOut() == 1; }, 5s));
    }
    EXPECT_TRUE(waitUntil([&] { return renderer->bufferQueue.count() == 10; }));
}

TEST_F(Timing, CreateAndDestroyCallTheHostInOrder)
{
    std::vector<std::pair<std::string, int>> calls;  // host call, engines alive at that moment
    std::mutex callsLock;
    host.setCallObserver([&](const char* call) {
        std::lock_guard<std::mutex> guard(callsLock);
        calls.emplace_back(call, audio->counts().enginesAlive);
    });
    ASSERT_TRUE(create());
    EXPECT_EQ(audio->counts().enginesAlive, 1);
    component()->destroy();
    created = false;
    host.setCallObserver({});
    const std::vector<std::pair<std::string, int>> expected = {
        {"getClock", 0}, {"registerTimeBase", 0},   {"registerSettingConsumer", 0},   {"getSetting", 0},
        {"getClock", 0}, {"unregisterTimeBase", 0}, {"unregisterSettingConsumer", 0},
    };
    EXPECT_EQ(calls, expected) << "create ends with the engine, destroy begins with taking it down";
}

TEST_F(Timing, SecondCreateKeepsTheFirstEngine)
{
    ASSERT_TRUE(create());
    IXAudio2* first = renderer->engine.load();
    ASSERT_TRUE(component()->create(&host));
    EXPECT_EQ(renderer->engine.load(), first);
    EXPECT_EQ(audio->counts().enginesCreated, 1);
    EXPECT_EQ(audio->counts().enginesAlive, 1);
}

}  // namespace
}  // namespace sonvelt::testing
