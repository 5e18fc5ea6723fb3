// A rebuild after a device that plays with a delay, on the platform's real engine with a
// manually pumped device (this test's thread is the engine's processing thread): the
// manual device reports what it had been given and not yet played out, as a sound
// server's stream does. The renderer's clock goes back by that much, never past the
// start of the data since the last flush and not at all for a stream that was not
// running, and buffers a host hands over again from before the clock line up at it:
// the first pass of the new engine plays the audio at the clock's time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/kernel.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

constexpr unsigned kPassFrames = 480;  // 10 ms at 48 kHz: one pass, one buffer
constexpr std::uint32_t kBufferMs = 10;
constexpr std::uint32_t kBytesPerMs = 384;  // float stereo at 48 kHz

// Every sample of the buffer at `ms` carries this value: exact in float, distinct per buffer.
float valueAt(std::uint32_t ms) { return float(ms / kBufferMs + 1) / 1024.0f; }

class RebuildClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        QAV::Logger::instance();
        enumerator = &ScriptedEnumerator::install();
        SonveltUseManualDeviceForTesting(48000, 2);
        SonveltSetTickCountForTesting(5000);  // the clock moves only with the passes
        renderer = new QAV::Sonvelt(&pluginHost);
        ASSERT_TRUE(component()->create(&host));
        // The host's clock is the renderer's: passes line up at the renderer's time.
        host.clock().setSource([this] { return renderer->getMediaTime(); });
        format.subtype = QAV::SUBTYPE_FLOAT;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        ASSERT_EQ(static_cast<QAV::OutputInterface*>(renderer)->openPort(QAV::MEDIA_TYPE_AUDIO, &format, &descriptor),
                  port());
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
        port()->sendEvent(QAV::EVENT_ATTACH, &attach);
        QAV::AudioProperties properties;
        properties.sampleRate = 48000;
        properties.channels = 2;
        properties.bitsPerSample = 32;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        ASSERT_TRUE(port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value));
    }

    void TearDown() override
    {
        if (renderer != nullptr) {
            component()->destroy();
            renderer->release();
        }
        host.clock().setSource({});
        QAV::PropertyValue left;
        while (client.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
            static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
        EXPECT_EQ(ledger.misuseFaults(), "");
        EXPECT_EQ(ledger.releaseFaults(), "");
        SonveltClearTickCountForTesting();
        SonveltUseDefaultDevice();
        ScriptedEnumerator::uninstall();
    }

    QAV::ComponentInterface* component() { return static_cast<QAV::ComponentInterface*>(renderer); }
    QAV::Sonvelt::AudioPort* port() { return renderer->audioPort; }

    void play()
    {
        port()->query(QAV::QUERY_PREROLL, 0);
        port()->sendEvent(QAV::EVENT_START, nullptr);
    }
    // Buffers from `fromMs` up to `toMs`, each kBufferMs long, and waits until the
    // renderer has taken them all and queued `queued` of them (the others it dropped as
    // late).
    bool feed(std::uint32_t fromMs, std::uint32_t toMs, std::size_t queued)
    {
        const std::size_t before = renderer->bufferQueue.count();
        for (std::uint32_t t = fromMs; t < toMs; t += kBufferMs)
            client.push(ledger.makeFrames<float>(kPassFrames, 2, valueAt(t), t, kBufferMs));
        return waitUntil([&] { return client.pending() == 0 && renderer->bufferQueue.count() >= before + queued; });
    }
    // One pass of the current engine; the first sample of its mix (0 on failure).
    float pump()
    {
        std::vector<float> mix(kPassFrames * 2 * 2, 0.0f);
        std::size_t frames = 0;
        IXAudio2* engine = renderer->engine.load();
        if (engine == nullptr || SonveltRunEnginePassForTesting(engine, mix.data(), &frames) != S_OK)
            return 0.0f;
        return mix[0];
    }
    std::uint64_t clockBytes()
    {
        boost::lock_guard<boost::recursive_mutex> lock(renderer->clockLock);
        return renderer->bytesSubmitted;
    }
    // A new default device: the feeder rebuilds the engine (a manual one again).
    bool rebuild()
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
};

TEST_F(RebuildClock, GoesBackByWhatTheOldDeviceHadNotPlayedOut)
{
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
        for (std::uint32_t t = 0; t < 80; t += kBufferMs) {
            if (c.flushAtMs != 0 && t == c.flushAtMs) {
                port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
                play();
            }
            ASSERT_TRUE(feed(base + t, base + t + kBufferMs, 1));
            EXPECT_EQ(pump(), valueAt(base + t));
        }
        ASSERT_EQ(clockBytes() - start, 80u * kBytesPerMs);
        if (c.pausedBefore)
            port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
        ASSERT_TRUE(SonveltSetManualUnheardForTesting(renderer->engine.load(), c.unheardUsec));
        ASSERT_TRUE(rebuild());
        EXPECT_EQ(clockBytes() - start, std::uint64_t(c.clockAfterMs) * kBytesPerMs);
        EXPECT_EQ(renderer->getMediaTime(), base + c.clockAfterMs);
        if (!c.pausedBefore) {
            // A host that hands over again from before the clock: what ends before it is
            // dropped as late, what ends at it by the pass, and the new engine plays on
            // from the clock's time, buffer by buffer.
            const std::uint32_t from = base + c.clockAfterMs - 2 * kBufferMs;
            const std::size_t droppedBefore = host.countCode(QAV::BUFFER_DROPPED);
            ASSERT_TRUE(feed(from, from + 5 * kBufferMs, 4));
            EXPECT_EQ(pump(), valueAt(base + c.clockAfterMs));
            EXPECT_EQ(pump(), valueAt(base + c.clockAfterMs + kBufferMs));
            EXPECT_EQ(host.countCode(QAV::BUFFER_DROPPED) - droppedBefore, 2u);
        }
        // Afresh for the next case.
        port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
        port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    }
}

}  // namespace
}  // namespace sonvelt::testing
