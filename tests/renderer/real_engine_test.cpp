// The renderer on the platform's real audio engine (a manually pumped device, so this
// test's pump thread is the engine's processing thread): stops, flushes and format
// changes from host threads land inside passes at whatever moment they happen to, as
// with a real device. Meant to run under ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <random>

#include "host/testing/silent_server.h"
#include "platform/win32/kernel.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kFramesPerBuffer = 480;  // 10 ms at 48 kHz

// The value every sample of an epoch's buffers carries: exact in float, distinct per epoch.
float epochValue(unsigned epoch) { return float(1 + epoch % 1000) / 1024.0f; }

class RealEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        QAV::Logger::instance();
        enumerator = &ScriptedEnumerator::install();
        SonveltUseManualDeviceForTesting(48000, 2);
        renderer = new QAV::Sonvelt(&pluginHost);
        ASSERT_TRUE(component()->create(&host));
        format.subtype = QAV::SUBTYPE_FLOAT;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        ASSERT_EQ(static_cast<QAV::OutputInterface*>(renderer)->openPort(QAV::MEDIA_TYPE_AUDIO, &format, &descriptor),
                  port());
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
        port()->sendEvent(QAV::EVENT_ATTACH, &attach);
        ASSERT_TRUE(setFormat(48000));
    }

    void TearDown() override
    {
        if (renderer != nullptr) {
            component()->destroy();
            renderer->release();
        }
        client.setAskHook({});
        QAV::PropertyValue left;
        while (client.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
            static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
        EXPECT_EQ(ledger.misuseFaults(), "");
        EXPECT_EQ(ledger.releaseFaults(), "");
        SonveltUseDefaultDevice();
        ScriptedEnumerator::uninstall();
    }

    QAV::ComponentInterface* component() { return static_cast<QAV::ComponentInterface*>(renderer); }
    QAV::Sonvelt::AudioPort* port() { return renderer->audioPort; }

    bool setFormat(std::uint32_t rate)
    {
        QAV::AudioProperties properties;
        properties.sampleRate = rate;
        properties.channels = 2;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        return port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value);
    }

    void play()
    {
        port()->query(QAV::QUERY_PREROLL, 0);
        port()->sendEvent(QAV::EVENT_START, nullptr);
    }

    // Runs one engine pass on the calling thread; the mix lands in `mix`.
    bool pump(std::vector<float>& mix)
    {
        mix.assign(kFramesPerBuffer * 2 * 2, 0.0f);  // room for any quantum up to 20 ms
        std::size_t frames = 0;
        IXAudio2* engine = renderer->engine.load();
        if (engine == nullptr || SonveltRunEnginePassForTesting(engine, mix.data(), &frames) != S_OK)
            return false;
        mix.resize(frames * 2);
        return true;
    }

    // Buffers of timestamp 0 (never late, never dropped, always played back to back)
    // carrying the current epoch's value; `producerLock` keeps a buffer made in one epoch
    // from being pushed after the next has begun.
    void produce(std::atomic<bool>& stop)
    {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> guard(producerLock);
                if (client.pending() < 6) {
                    TestMediaBuffer* buffer = ledger.makeFrames<float>(kFramesPerBuffer, 2, epochValue(epoch.load()), 0,
                                                                       10);
                    if (slowBuffers)
                        buffer->setLockHook([this] {
                            // A slow host buffer widens the pass, so flushes land inside
                            // it; then note which flushes had returned by this point of
                            // the pass, before its commit.
                            std::this_thread::sleep_for(200us);
                            unsigned seen = flushedEpoch.load();
                            unsigned floor = passFloor.load();
                            while (seen > floor && !passFloor.compare_exchange_weak(floor, seen)) {
                            }
                        });
                    client.push(buffer);
                }
            }
            std::this_thread::sleep_for(300us);
        }
    }

    // A new epoch: what the client port still holds is given back, then the flush.
    void flushIntoNewEpoch(std::uint32_t event)
    {
        {
            std::lock_guard<std::mutex> guard(producerLock);
            epoch.fetch_add(1);
            QAV::PropertyValue left;
            while (client.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
                static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
        }
        port()->sendEvent(event, nullptr);
        flushedEpoch.store(epoch.load());
    }

    // For the rebuild's clock: buffers of kFramesPerBuffer, one per pass, each carrying
    // the value of its media time (exact in float, distinct per buffer).
    static constexpr std::uint32_t kStepMs = 10;
    static constexpr std::uint32_t kBytesPerMs = 384;  // float stereo at 48 kHz
    static float valueAtMs(std::uint32_t ms) { return float(ms / kStepMs + 1) / 1024.0f; }
    // Buffers from `fromMs` up to `toMs`, and waits until the renderer has taken them all
    // and queued `queued` of them (the others it dropped as late).
    bool feedFrom(std::uint32_t fromMs, std::uint32_t toMs, std::size_t queued)
    {
        const std::size_t before = renderer->bufferQueue.count();
        for (std::uint32_t t = fromMs; t < toMs; t += kStepMs)
            client.push(ledger.makeFrames<float>(kFramesPerBuffer, 2, valueAtMs(t), t, kStepMs));
        return waitUntil([&] { return client.pending() == 0 && renderer->bufferQueue.count() >= before + queued; });
    }
    // One pass; the first sample of its mix (0 when it could not run).
    float pumpFirst()
    {
        std::vector<float> mix;
        return pump(mix) && !mix.empty() ? mix[0] : 0.0f;
    }
    std::uint64_t clockBytes()
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->clockLock);
        return renderer->bytesSubmitted;
    }
    // A new default device: the feeder rebuilds the engine (on a manual device again).
    bool rebuildForNewDefault()
    {
        renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"beta");
        return waitUntil([&] { return !renderer->rebuildRequested.load(); });
    }

    TestPluginHost pluginHost;
    TestComponentHost host;
    TestStreamDescriptor descriptor{3};
    TestClientPort client;
    BufferLedger ledger;
    QAV::MediaFormat format;
    ScriptedEnumerator* enumerator = nullptr;
    QAV::Sonvelt* renderer = nullptr;
    std::mutex producerLock;
    std::atomic<unsigned> epoch{0};
    std::atomic<unsigned> flushedEpoch{0};  // every epoch before it was flushed, and the flush has returned
    std::atomic<unsigned> passFloor{0};     // flushedEpoch as a pass in progress last saw it
    bool slowBuffers = false;
};

TEST_F(RealEngine, NoSampleFromBeforeAFlushIsPlayedAfterItReturns)
{
    slowBuffers = true;
    play();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> stale{0}, audible{0}, passes{0};
    std::thread producer([&] { produce(stop); });
    std::thread engineThread([&] {
        std::vector<float> mix;
        while (!stop.load()) {
            // Flushes that returned before this pass began, or before it committed.
            passFloor.store(flushedEpoch.load());
            if (pump(mix)) {
                const unsigned floor = passFloor.load();
                passes.fetch_add(1);
                for (float s : mix) {
                    if (s == 0.0f)
                        continue;
                    audible.fetch_add(1);
                    if (s < epochValue(floor))
                        stale.fetch_add(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread hostThread([&] {
        std::mt19937 random(11);
        while (!stop.load()) {
            const unsigned pick = random() % 4;
            if (pick == 0) {
                port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                play();
            } else {
                flushIntoNewEpoch(pick == 1 ? QAV::EVENT_DISCARD : QAV::EVENT_FLUSH);
                play();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
        }
    });
    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    hostThread.join();
    engineThread.join();
    producer.join();
    EXPECT_GT(passes.load(), 100u);
    EXPECT_GT(audible.load(), 0u) << "the stream played along the way";
    EXPECT_EQ(stale.load(), 0u) << "samples of a flushed buffer were played by a pass that committed after the flush";
    EXPECT_GT(epoch.load(), 20u);
}

// A stream lines up with the clock on the pass where its first buffer is due. The
// clock (bytes handed over plus the time since the last pass) runs on between passes
// for the audio of the last one, so its reading at a pass is up to a pass past where
// the pass's own audio begins. Lined up against the reading, a stream whose buffers
// come after silent passes (after a rebuild, or a queue filled late) started up to a
// pass ahead of the clock, and kept the clock that much behind the sound for the rest
// of the stream, against one lined up on its first pass. Here the stream is due at
// 30 ms, where the bytes handed over stand after three silent passes, and the pass
// that plays it begins 5 ms after the last: its first sample must be the first of the
// buffer, not one 5 ms into it.
TEST_F(RealEngine, AStreamLinesUpWhereThePassBeginsNotWhereTheClockHasRunTo)
{
    QAV::TimeBaseInterface* timeBase = host.clock().timeBase();
    ASSERT_NE(timeBase, nullptr);
    host.clock().setSource([timeBase] { return timeBase->getMediaTime(); });
    play();  // nothing to play yet: the passes are silence, the clock runs
    std::vector<float> mix;
    auto silentPass = [&] {
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(pump(mix));
        for (float s : mix)
            ASSERT_EQ(s, 0.0f);
    };
    silentPass();
    silentPass();
    // Buffers of 10 ms from media time 30 ms; each sample carries its frame's place.
    constexpr std::uint32_t kFirstMs = 30;
    for (std::uint32_t ms = kFirstMs; ms < kFirstMs + 60; ms += 10) {
        std::vector<std::uint8_t> bytes(kFramesPerBuffer * 2 * sizeof(float));
        auto* samples = reinterpret_cast<float*>(bytes.data());
        for (unsigned f = 0; f < kFramesPerBuffer; ++f)
            samples[2 * f] = samples[2 * f + 1] = float(ms * 48 + f + 1);
        client.push(ledger.make(std::move(bytes), ms, 10));
    }
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (renderer->bufferQueue.count() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200us);
    ASSERT_GE(renderer->bufferQueue.count(), 3u) << "the feeder queued the buffers";
    silentPass();  // due after this pass's audio: silence until then
    const auto lastPass = std::chrono::steady_clock::now();
    {
        boost::lock_guard<boost::recursive_mutex> clock(renderer->clockLock);
        ASSERT_EQ(renderer->bytesSubmitted, std::uint64_t(kFirstMs) * 48 * 2 * sizeof(float));
    }
    std::this_thread::sleep_until(lastPass + 5ms);
    ASSERT_TRUE(pump(mix));
    ASSERT_EQ(mix.size(), kFramesPerBuffer * 2);
    // Within the millisecond the clock counts in (a millisecond may turn between the
    // pass's tick and its clock reading); the fault was 5 ms, or a silent pass.
    EXPECT_GE(mix[0], float(kFirstMs * 48 + 1)) << "the pass played silence where the stream was due";
    EXPECT_LE(mix[0], float(kFirstMs * 48 + 1 + 48)) << "the pass began " << (mix[0] - float(kFirstMs * 48 + 1)) / 48.0f
                                                     << " ms into the stream past the bytes handed over";
    for (unsigned f = 1; f < kFramesPerBuffer; ++f)
        ASSERT_EQ(mix[2 * f], mix[0] + float(f)) << "frame " << f;
    port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
}

TEST_F(RealEngine, StopsFlushesFormatChangesAndVolumesLandingInsidePasses)
{
    play();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> passes{0};
    std::thread producer([&] { produce(stop); });
    std::thread engineThread([&] {
        std::vector<float> mix;
        while (!stop.load()) {
            if (pump(mix))
                passes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<std::thread> hosts;
    for (int seed = 1; seed <= 2; ++seed)
        hosts.emplace_back([&, seed] {
            std::mt19937 random(seed);
            const std::uint32_t events[] = {QAV::EVENT_START, QAV::EVENT_PAUSE, QAV::EVENT_FLUSH, QAV::EVENT_DISCARD};
            while (!stop.load()) {
                const unsigned pick = random() % 10;
                if (pick < 3)
                    port()->query(QAV::QUERY_PREROLL, 0);
                else
                    port()->sendEvent(events[pick % 4], nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
            }
        });
    hosts.emplace_back([&] {
        std::mt19937 random(5);
        bool resampled = false;
        QAV::PropertyValue volume;
        volume.setKind(QAV::PropertyKind::UInt8);
        while (!stop.load()) {
            resampled = !resampled;
            // Buffers stay 480 frames: at 44.1 kHz a pass spans parts of two.
            setFormat(resampled ? 44100 : 48000);
            for (int i = 0; i < 4; ++i) {
                volume.payload.u8 = static_cast<std::uint8_t>(random() % 120);
                host.changeSetting(2, "Output", "Volume", &volume);
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        }
    });
    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    for (auto& t : hosts)
        t.join();
    engineThread.join();
    producer.join();
    EXPECT_GT(passes.load(), 100u);
    EXPECT_GT(host.countCode(QAV::BUFFER_DONE), 0u) << "audio was played along the way";
    // Whatever is left is given back by destroy and release (checked in TearDown).
}

TEST_F(RealEngine, HostThreadsDoNotWaitWhileARebuildConnectsToAServerThatNeverAnswers)
{
    SilentServer server;
    ASSERT_TRUE(server.ready());
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    play();
    SonveltUseDefaultDevice();  // the rebuild opens the (silent) server's default sink
    renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"beta");
    ASSERT_TRUE(waitUntil([&] { return server.accepted() > 0; }));

    auto hostCalls = std::async(std::launch::async, [&] {
        port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
        port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
        port()->query(QAV::QUERY_PREROLL, 0);
        port()->sendEvent(QAV::EVENT_START, nullptr);
        QAV::PropertyValue volume;
        volume.setKind(QAV::PropertyKind::UInt8);
        volume.payload.u8 = 40;
        host.changeSetting(2, "Output", "Volume", &volume);
        setFormat(44100);
        renderer->getMediaTime();
    });
    EXPECT_EQ(hostCalls.wait_for(2s), std::future_status::ready) << "a host call waited on the connect";
    EXPECT_TRUE(renderer->rebuildRequested.load()) << "the rebuild was still connecting meanwhile";
    hostCalls.wait();

    // The connect attempts time out; the rebuild then fails and leaves the stream stopped.
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }, 60s));
    EXPECT_TRUE(renderer->rebuildFailed.load());
    EXPECT_FALSE(renderer->isRunning());
    if (previous != nullptr)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    SonveltUseManualDeviceForTesting(48000, 2);
}

// A rebuild after a device that plays with a delay: the manual device reports what it
// had been given and not yet played out, as a sound server's stream does. The clock
// goes back by that much, never past the start of the data since the last flush and not
// at all for a stream that was not running, and buffers a host hands over again from
// before the clock line up at it: the new engine's first pass plays the audio at the
// clock's time.
TEST_F(RealEngine, ARebuildSetsTheClockBackByWhatTheOldDeviceHadNotPlayedOut)
{
    // The clock moves only with the passes, and the host's clock is the renderer's, so
    // passes line up at the renderer's time.
    SonveltSetTickCountForTesting(5000);
    host.clock().setSource([this] { return renderer->getMediaTime(); });
    struct Undo {
        TestHostClock& clock;
        ~Undo()
        {
            clock.setSource({});
            SonveltClearTickCountForTesting();
        }
    } undo{host.clock()};
    struct Case {
        const char* name;
        std::uint32_t flushAtMs;  // a flush and a new start there (0: none)
        bool pausedBefore;        // the stream was paused before the rebuild
        unsigned unheardUsec;     // what the old device reports
        std::uint32_t clockAfterMs;
    } cases[] = {
        {"playing", 0, false, 20000, 60},
        {"not back past a flush", 40, false, 60000, 40},
        {"a paused stream's clock stays", 0, true, 20000, 80},
        {"a device that holds nothing", 0, false, 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t start = clockBytes();
        const std::uint32_t base = renderer->getMediaTime();
        // 80 ms of audio played, in passes of one buffer each.
        play();
        for (std::uint32_t t = 0; t < 80; t += kStepMs) {
            if (c.flushAtMs != 0 && t == c.flushAtMs) {
                port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
                play();
            }
            ASSERT_TRUE(feedFrom(base + t, base + t + kStepMs, 1));
            EXPECT_EQ(pumpFirst(), valueAtMs(base + t));
        }
        ASSERT_EQ(clockBytes() - start, 80u * kBytesPerMs);
        if (c.pausedBefore)
            port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
        ASSERT_TRUE(SonveltSetManualUnheardForTesting(renderer->engine.load(), c.unheardUsec));
        ASSERT_TRUE(rebuildForNewDefault());
        EXPECT_EQ(clockBytes() - start, std::uint64_t(c.clockAfterMs) * kBytesPerMs);
        EXPECT_EQ(renderer->getMediaTime(), base + c.clockAfterMs);
        if (!c.pausedBefore) {
            // A host that hands over again from before the clock: what ends before it is
            // dropped as late, what ends at it by the pass, and the new engine plays on
            // from the clock's time, buffer by buffer.
            const std::uint32_t from = base + c.clockAfterMs - 2 * kStepMs;
            const std::size_t droppedBefore = host.countCode(QAV::BUFFER_DROPPED);
            ASSERT_TRUE(feedFrom(from, from + 5 * kStepMs, 4));
            EXPECT_EQ(pumpFirst(), valueAtMs(base + c.clockAfterMs));
            EXPECT_EQ(pumpFirst(), valueAtMs(base + c.clockAfterMs + kStepMs));
            EXPECT_EQ(host.countCode(QAV::BUFFER_DROPPED) - droppedBefore, 2u);
        }
        // Afresh for the next case.
        port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
        port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    }
}

}  // namespace
}  // namespace sonvelt::testing
