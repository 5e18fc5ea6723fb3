// The renderer's port: preroll answers, stream events, the stream format, settings
// and the media clock as the host drives a stream through its states.
#include <gtest/gtest.h>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using PortEvents = RendererFixture;

TEST_F(PortEvents, OtherQueryAndEventCodesAnswerTrueAndChangeNothing)
{
    readyStream();
    // Unlike QUERY_PREROLL, an unknown query must leave playing as it was.
    EXPECT_TRUE(port()->query(0x12345678, 0));
    EXPECT_FALSE(renderer->playing.load());
    EXPECT_TRUE(port()->sendEvent(0x30990000, nullptr));
    QAV::PropertyValue v;
    EXPECT_FALSE(port()->setProperty(0x200C000A, &v));
    // The format property is refused for a missing value, then a value of the wrong kind, then a
    // null properties pointer. None of these may cost the stream its voice, which the last check
    // confirms.
    EXPECT_FALSE(port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, nullptr));
    v.setKind(QAV::PropertyKind::Int32);
    EXPECT_FALSE(port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &v));
    v.setKind(QAV::PropertyKind::PropertiesRef);
    v.payload.properties = nullptr;
    EXPECT_FALSE(port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &v));
    EXPECT_NE(renderer->sourceVoice.load(), nullptr);
}

TEST_F(PortEvents, PrerollIsReadyWithAVoiceAndThreeQueuedBuffers)
{
    readyStream();
    // The query comes before the enqueue in each round, so queuedCount is the queue's depth at
    // that moment: 0, 1 and 2 answer false, 3 and 4 answer true.
    for (int queuedCount = 0; queuedCount <= 4; ++queuedCount) {
        SCOPED_TRACE(queuedCount);
        // The query raises playing whatever it answers, so the flag has to be lowered first for
        // the check to prove anything.
        renderer->playing.store(false);
        EXPECT_EQ(port()->query(QAV::QUERY_PREROLL, 0), queuedCount >= 3);
        EXPECT_TRUE(renderer->playing.load());
        renderer->playing.store(false);
        enqueue(ledger.makePattern(80, 0, 10));
    }
}

TEST_F(PortEvents, PrerollWithoutAVoiceDependsOnAFailedRebuild)
{
    ASSERT_TRUE(create());
    openAndAttach();
    // Three buffers are enough for preroll, so only the missing voice can make the first answer
    // false.
    for (int i = 0; i < 3; ++i)
        enqueue(ledger.makePattern(80, 0, 10));
    EXPECT_FALSE(port()->query(QAV::QUERY_PREROLL, 0));
    EXPECT_TRUE(renderer->playing.load()) << "set all the same";
    renderer->playing.store(false);
    // With a failed rebuild the answer turns true although there is still no voice, so a host that
    // polls until preroll is ready doesn't wait forever.
    renderer->rebuildFailed.store(true);
    EXPECT_TRUE(port()->query(QAV::QUERY_PREROLL, 0));
}

TEST_F(PortEvents, FirstFormatCreatesTheVoiceFlushesAndAppliesTheHostVolume)
{
    // The setting is a percentage: 40 gives 0.4. It counts only as a UInt8; the same 40 marked
    // Int32 is ignored and the voice gets full volume, as when the host has no value.
    struct Case {
        const char* name;
        bool hostKnows;
        QAV::PropertyKind kind;
        std::uint8_t value;
        float applied;
    } cases[] = {
        {"host volume", true, QAV::PropertyKind::UInt8, 40, 0.4f},
        {"no host value", false, QAV::PropertyKind::UInt8, 0, 1.0f},
        {"value of another kind", true, QAV::PropertyKind::Int32, 40, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostKnows) {
            QAV::PropertyValue v;
            v.setKind(c.kind);
            v.payload.u8 = c.value;
            host.setSetting(2, "Output", "Volume", v);
        } else {
            host.eraseSetting(2, "Output", "Volume");
        }
        // The component is created in the first round and kept for the others; only the port is
        // opened and closed each time.
        if (!created) {
            ASSERT_TRUE(create());
        }
        openAndAttach();
        // Drops the lines of creation and attaching, so that the check below sees only what the
        // format change logs.
        takeLog();
        ASSERT_TRUE(setFormat(48000, 2, 32));
        EXPECT_NE(renderer->sourceVoice.load(), nullptr);
        EXPECT_FALSE(audio->sourceVoiceStarted());
        EXPECT_EQ(messages(takeLog()), std::vector<std::string>{"Audio Device Flushed"});
        ASSERT_FALSE(audio->volumesSet().empty());
        EXPECT_FLOAT_EQ(audio->volumesSet().back(), c.applied);
        const auto asked = host.settingsAsked();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().domain, 2);
        EXPECT_EQ(asked.back().category, "Output");
        EXPECT_EQ(asked.back().name, "Volume");
        ASSERT_TRUE(port()->sendEvent(QAV::EVENT_DETACH, nullptr));
        output()->closePort(port());
        // Detaching keeps the stream parameters, and an equal rate and channel count is no change.
        // Without this reset the next round's setFormat could be refused and build no voice.
        port()->audioProperties = QAV::AudioProperties{};
    }
}

// Only rate and channels decide whether a format is new. Going from 16 to 32 bits alone is
// refused, and the port keeps the old depth and the same voice.
TEST_F(PortEvents, SameRateAndChannelsIsNotAChange)
{
    readyStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    IXAudio2SourceVoice* voice = renderer->sourceVoice.load();
    EXPECT_FALSE(setFormat(48000, 2, 32));
    EXPECT_EQ(port()->audioProperties.bitsPerSample, 16u);
    EXPECT_EQ(renderer->sourceVoice.load(), voice);
}

TEST_F(PortEvents, FormatChangeWhilePlayingRecreatesTheVoiceAndPlaysOn)
{
    readyStream();
    ASSERT_TRUE(port()->sendEvent(QAV::EVENT_START, nullptr));
    ASSERT_TRUE(audio->sourceVoiceStarted());
    enqueue(ledger.makePattern(80, 0, 10));
    takeLog();
    ASSERT_TRUE(setFormat(44100, 2, 32));
    // Since the stream was playing, the new voice is started at once, with no stop line in
    // between. The buffer queued in the old format is dropped.
    EXPECT_EQ(messages(takeLog()), (std::vector<std::string>{"Audio Device Flushed", "Audio Device Started"}));
    EXPECT_TRUE(audio->sourceVoiceStarted());
    EXPECT_TRUE(renderer->playing.load());
    EXPECT_TRUE(queueSnapshot().empty());
    EXPECT_EQ(audio->counts().sourceVoicesCreated, 2);
    // Two voices were created but one is alive: the old one must be destroyed, not just replaced.
    EXPECT_EQ(audio->counts().sourceVoicesAlive, 1);
}

TEST_F(PortEvents, StreamStateMachine)
{
    // Each step: the input, then the state it must lead to. States are read from the
    // client port, the voice, playing and whether the voice runs.
    struct Expect {
        // playing is the renderer's own flag and running is the voice's state; they differ while
        // prerolling and after a flush.
        bool client, voice, playing, running;
    };
    readyStream();
    auto check = [&](const char* step, Expect e) {
        SCOPED_TRACE(step);
        EXPECT_EQ(port()->clientPort.load() != nullptr, e.client);
        EXPECT_EQ(renderer->sourceVoice.load() != nullptr, e.voice);
        EXPECT_EQ(renderer->playing.load(), e.playing);
        EXPECT_EQ(audio->sourceVoiceStarted(), e.running);
    };
    check("ready", {true, true, false, false});
    port()->query(QAV::QUERY_PREROLL, 0);
    check("prerolling", {true, true, true, false});
    port()->sendEvent(QAV::EVENT_START, nullptr);
    check("playing", {true, true, true, true});
    takeLog();
    port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    check("paused", {true, true, false, false});
    EXPECT_EQ(messages(takeLog()), (std::vector<std::string>{"Audio Device Stopped", "Audio Stream Paused"}));
    port()->sendEvent(QAV::EVENT_START, nullptr);
    enqueue(ledger.makePattern(80, 0, 10));
    // A flush empties the queue and clears playing and alignment, but doesn't stop the voice.
    port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
    check("flushed, voice still running", {true, true, false, true});
    EXPECT_TRUE(queueSnapshot().empty());
    EXPECT_FALSE(renderer->aligned.load());
    enqueue(ledger.makePattern(80, 0, 10));
    port()->sendEvent(QAV::EVENT_DISCARD, nullptr);
    EXPECT_TRUE(queueSnapshot().empty()) << "discard is a flush";
    port()->sendEvent(QAV::EVENT_DETACH, nullptr);
    check("detached", {false, false, false, false});
    EXPECT_EQ(port()->format.load(), nullptr);
    EXPECT_EQ(port()->audioProperties.sampleRate, 48000u) << "the stream parameters stay";
    takeLog();
    // Without a voice, a start changes no state, yet its log line is still written.
    port()->sendEvent(QAV::EVENT_START, nullptr);
    check("start while detached", {false, false, false, false});
    EXPECT_EQ(messages(takeLog()), std::vector<std::string>{"Audio Device Started"});
}

TEST_F(PortEvents, AttachResetsTheVoiceAndANullPayloadAttachesNothing)
{
    readyStream();
    enqueue(ledger.makePattern(80, 0, 10));
    // An attach with a null pointer still does the reset: the voice, the queue and the former
    // client port all go.
    QAV::PropertyValue nothing;
    nothing.payload.pointer = nullptr;
    ASSERT_TRUE(port()->sendEvent(QAV::EVENT_ATTACH, &nothing));
    EXPECT_EQ(renderer->sourceVoice.load(), nullptr);
    EXPECT_TRUE(queueSnapshot().empty());
    EXPECT_EQ(port()->clientPort.load(), nullptr);
    EXPECT_TRUE(port()->sendEvent(QAV::EVENT_ATTACH, nullptr)) << "an unreadable argument is not read";
    EXPECT_EQ(port()->clientPort.load(), nullptr);
    // Sets up all that a pull needs except a client port: playing is on and the client has a
    // buffer waiting. Zero asks then shows that the missing port alone holds the feeder back.
    renderer->playing.store(true);
    client.push(ledger.makePattern(80, 0, 10));
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(client.asks(), 0u) << "nothing attached: nothing pulled";
    renderer->playing.store(false);
}

TEST_F(PortEvents, StopAndStartKeepAlignmentFlushForgetsIt)
{
    readyStream();
    port()->sendEvent(QAV::EVENT_START, nullptr);
    // Set by hand, so the test needs no pass that really lines the stream up.
    renderer->aligned.store(true);
    port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    port()->sendEvent(QAV::EVENT_START, nullptr);
    EXPECT_TRUE(renderer->aligned.load());
    port()->sendEvent(QAV::EVENT_FLUSH, nullptr);
    EXPECT_FALSE(renderer->aligned.load());
}

TEST_F(PortEvents, TransportWithoutAVoiceOnlyLogs)
{
    ASSERT_TRUE(create());
    // playing and the tick 99 are markers: a stop that did its usual work without a voice would
    // change them. The second half does the reverse, checking that a start doesn't raise playing.
    renderer->playing.store(true);
    {
        // lastPassTick is written under clockLock.
        boost::lock_guard<boost::recursive_mutex> guard(renderer->clockLock);
        renderer->lastPassTick = 99;
    }
    takeLog();
    renderer->StopXAudio();
    EXPECT_TRUE(renderer->playing.load());
    EXPECT_EQ(lastPassTick(), 99u);
    renderer->playing.store(false);
    renderer->StartXAudio();
    EXPECT_FALSE(renderer->playing.load());
    EXPECT_EQ(logLines(takeLog()),
              (std::vector<LogLine>{{"Rendering", "QAV::Sonvelt::StopXAudio", "Audio Device Stopped"},
                                    {"Rendering", "QAV::Sonvelt::StartXAudio", "Audio Device Started"}}));
}

TEST_F(PortEvents, ClockFollowsPassesAndHoldsWhenStopped)
{
    readyStream(QAV::SUBTYPE_PCM, 48000, 2, 16);  // 192,000 bytes a second
    EXPECT_EQ(renderer->getTimeBaseValue(), 100);
    port()->sendEvent(QAV::EVENT_START, nullptr);
    EXPECT_TRUE(renderer->isRunning());
    SonveltSetTickCountForTesting(1000);
    // The clock advances by the bytes of the pass: 48,000 frames of 4 bytes make 192,000 bytes a
    // second, so 1,920 bytes are 10 ms, even with no buffer queued.
    renderer->OnVoiceProcessingPassStart(1920);  // 10 ms
    EXPECT_EQ(renderer->getMediaTime(), 10u);
    SonveltSetTickCountForTesting(1007);
    // 10 ms from the pass plus 1007 - 1000 = 7 ticks since it.
    EXPECT_EQ(renderer->getMediaTime(), 17u) << "time since the last pass counts";
    port()->sendEvent(QAV::EVENT_PAUSE, nullptr);
    SonveltSetTickCountForTesting(5000);
    // Once stopped, the time since the last pass no longer counts, so the value falls back from 17
    // to 10 and stays there however far the ticks run.
    EXPECT_EQ(renderer->getMediaTime(), 10u) << "stopped: the clock holds";
    EXPECT_FALSE(renderer->isRunning());
    port()->sendEvent(QAV::EVENT_START, nullptr);
    // A failed rebuild makes the clock report that it isn't running, even though the stream was
    // started.
    renderer->rebuildFailed.store(true);
    EXPECT_FALSE(renderer->isRunning());
    renderer->rebuildFailed.store(false);
    SonveltClearTickCountForTesting();
}

TEST_F(PortEvents, SettingsReachTheVoiceAndThePort)
{
    readyStream();
    QAV::PropertyValue volume;
    volume.setKind(QAV::PropertyKind::UInt8);
    // Above 100 percent the volume is capped: 200 is applied as 1.0, not 2.0, while 50 below gives
    // 0.5.
    volume.payload.u8 = 200;
    ASSERT_TRUE(host.changeSetting(2, "Output", "Volume", &volume));
    EXPECT_FLOAT_EQ(audio->volumesSet().back(), 1.0f);
    volume.payload.u8 = 50;
    host.changeSetting(2, "Output", "Volume", &volume);
    EXPECT_FLOAT_EQ(audio->volumesSet().back(), 0.5f);
    QAV::PropertyValue channels;
    channels.setKind(QAV::PropertyKind::Int32);
    channels.payload.i32 = 2;
    // The channel limit set by the host is read back through the port's own property.
    host.changeSetting(2, "Channels", "Maximum", &channels);
    QAV::PropertyValue out;
    ASSERT_TRUE(port()->getProperty(QAV::PROPERTY_MAX_CHANNELS, &out));
    EXPECT_EQ(out.payload.i32, 2);
}

}  // namespace
}  // namespace sonvelt::testing
