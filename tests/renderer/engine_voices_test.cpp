// Engine and voices: the mastering-voice retries, the format query with its probe
// engine, source-voice formats, volume arithmetic and teardown.
#include <gtest/gtest.h>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using EngineVoices = RendererFixture;

// A failure count of -1 makes every attempt fail, so the number of attempts seen is the renderer's
// own limit. The engine created before the voice has to be gone again once create gives up.
TEST_F(EngineVoices, MasteringVoiceIsTriedFourTimesThenCreateFails)
{
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, -1);
    SonveltClearTickCountForTesting();
    const DWORD start = GetTickCount();
    EXPECT_FALSE(create());
    const DWORD elapsed = GetTickCount() - start;
    const auto counts = audio->counts();
    EXPECT_EQ(counts.masteringVoiceAttempts, 4);
    EXPECT_EQ(counts.enginesAlive, 0);
    EXPECT_EQ(renderer->engine.load(), nullptr);
    // Three sleeps come to 300 ms; the bound of 290 leaves 10 ms for the coarse steps of the tick
    // count.
    EXPECT_GE(elapsed, 290u) << "three 100 ms sleeps between the four attempts";
    // Four failed attempts leave a single line: the failure is logged when the renderer gives up,
    // not at each try.
    EXPECT_EQ(logLines(takeLog(), "QAV::Sonvelt::AddToCreate"),
              (std::vector<LogLine>{
                  {"Rendering", "QAV::Sonvelt::AddToCreate", "Failed creating mastering voice: 0X88890004"}}));
}

TEST_F(EngineVoices, MasteringVoiceSucceedingOnTheThirdAttemptLogsNothing)
{
    // Two failures are used up by the first two attempts, so the third succeeds.
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, 2);
    EXPECT_TRUE(create());
    EXPECT_EQ(audio->counts().masteringVoiceAttempts, 3);
    EXPECT_NE(renderer->masteringVoice.load(), nullptr);
    EXPECT_EQ(logLines(takeLog(), "QAV::Sonvelt::AddToCreate"), std::vector<LogLine>{});
    const auto init = audio->initializeCalls();
    // One Initialize call for three voice attempts: the retries repeat only the mastering voice,
    // on the same engine.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].flags, 0u);
    EXPECT_EQ(init[0].processor, XAUDIO2_DEFAULT_PROCESSOR);
    EXPECT_EQ(audio->counts().registerForCallbacks, 1);
}

TEST_F(EngineVoices, EngineFailuresAreLoggedWithTheirResult)
{
    struct Case {
        const char* name;
        bool failCreation;
        HRESULT hr;
        const char* message;
    } cases[] = {
        {"creation", true, REGDB_E_CLASSNOTREG, "Failed to init XAudio2 engine: 0X80040154"},
        {"initialize", false, E_FAIL, "Failed to init XAudio2 engine: 0X80004005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failCreation)
            audio->failEngineCreation(c.hr, 1);
        else
            audio->failInitialize(c.hr, 1);
        // Drops what was logged so far, so the comparison below sees only the lines of this
        // create.
        takeLog();
        EXPECT_FALSE(create());
        // In the second case the engine object already exists when Initialize fails, so this
        // checks that it is released as well.
        EXPECT_EQ(audio->counts().enginesAlive, 0);
        EXPECT_EQ(logLines(takeLog(), "QAV::Sonvelt::AddToCreate"),
                  (std::vector<LogLine>{{"Rendering", "QAV::Sonvelt::AddToCreate", c.message}}));
        // Takes the component down after the failed create, so that the next case begins with a
        // fresh create.
        component()->destroy();
    }
}

TEST_F(EngineVoices, DestroyTakesTheEngineDownAndCreateBringsItBack)
{
    ASSERT_TRUE(create());
    EXPECT_TRUE(component()->destroy());
    auto counts = audio->counts();
    EXPECT_EQ(counts.enginesAlive, 0);
    EXPECT_EQ(counts.masteringVoicesDestroyed, 1);
    EXPECT_EQ(counts.unregisterForCallbacks, 1);
    ASSERT_TRUE(create());
    EXPECT_EQ(audio->counts().enginesAlive, 1);
    // The created count runs on over the whole test while the alive count follows the present: two
    // engines made, one of them left.
    EXPECT_EQ(audio->counts().enginesCreated, 2);
}

// Only the selectors 2, 2, 1 are answered, and each wrong case differs from them in at least one
// place. The first argument, 99 here and 0 in the next test, does not decide the answer.
TEST_F(EngineVoices, SupportedFormatsNeedTheirSelectorsAndAProbeEngine)
{
    struct Case {
        std::uint32_t a, b, c;
        bool answer;
    } cases[] = {{2, 2, 1, true}, {2, 2, 0, false}, {1, 2, 1, false}, {2, 1, 1, false}, {0, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << c.b << c.c);
        // Starts with one entry of the caller's, so a good answer makes 1 + 3 = 4 and a refused
        // one leaves 1.
        std::vector<QAV::MediaFormat> formats(1);
        const int enginesBefore = audio->counts().enginesCreated;
        EXPECT_EQ(component()->getSupportedFormats(99, c.a, c.b, c.c, &formats), c.answer);
        if (!c.answer) {
            EXPECT_EQ(formats.size(), 1u);
            EXPECT_EQ(audio->counts().enginesCreated, enginesBefore) << "no probe engine for other selectors";
            continue;
        }
        ASSERT_EQ(formats.size(), 4u) << "appended after what the caller had";
        const std::int32_t subtypes[] = {3, 0, 1}, weights[] = {20, 10, 10};
        // Index i + 1 steps over the caller's own entry; the order of the three added formats is
        // checked along with their weights.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(formats[i + 1].subtype, subtypes[i]);
            EXPECT_EQ(formats[i + 1].weight, weights[i]);
            EXPECT_EQ(formats[i + 1].mediaType, 2);
            EXPECT_EQ(formats[i + 1].reserved1, 0);
            EXPECT_EQ(formats[i + 1].reserved2, 0);
        }
        EXPECT_EQ(audio->counts().enginesAlive, 0) << "the probe engine lives only for the query";
        EXPECT_EQ(renderer->engine.load(), nullptr);
    }
}

TEST_F(EngineVoices, SupportedFormatsReportProbeFailures)
{
    std::vector<QAV::MediaFormat> formats;
    // A single failure is enough to fail the query: unlike create, the probe does not try the
    // mastering voice again.
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, 1);
    takeLog();
    EXPECT_FALSE(component()->getSupportedFormats(0, 2, 2, 1, &formats));
    EXPECT_TRUE(formats.empty());
    EXPECT_EQ(audio->counts().enginesAlive, 0);
    audio->failEngineCreation(E_FAIL, 1);
    EXPECT_FALSE(component()->getSupportedFormats(0, 2, 2, 1, &formats));
    // The log was not emptied between the two queries, so it holds both failures in call order.
    EXPECT_EQ(messages(takeLog()), (std::vector<std::string>{"Failed creating mastering voice: 0X88890004",
                                                             "Failed to init XAudio2 engine: 0X80004005"}));
    EXPECT_FALSE(component()->getSupportedFormats(0, 2, 2, 1, nullptr));
}

// The block size is channels times whole bytes per sample, and the byte rate is that times the
// sample rate. For 24 bits in stereo this is 2 * 3 = 6 and 6 * 48000 = 288000. Both PCM subtypes
// share one format tag.
TEST_F(EngineVoices, SourceVoiceFormatArithmetic)
{
    struct Case {
        std::int32_t subtype;
        std::uint32_t rate, channels, bits;
        WORD tag, blockAlign;
        DWORD avgBytes;
    } cases[] = {
        {QAV::SUBTYPE_PCM, 44100, 2, 16, WAVE_FORMAT_PCM, 4, 4 * 44100},
        {QAV::SUBTYPE_FLOAT, 44100, 6, 32, WAVE_FORMAT_IEEE_FLOAT, 24, 24 * 44100},
        {QAV::SUBTYPE_PCM_ALT, 48000, 2, 24, WAVE_FORMAT_PCM, 6, 6 * 48000},
        {QAV::SUBTYPE_PCM, 32000, 2, 20, WAVE_FORMAT_PCM, 4, 4 * 32000},  // 20 / 8 truncates
    };
    ASSERT_TRUE(create());
    openAndAttach(QAV::SUBTYPE_PCM);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << "ch " << c.bits << " bit");
        format.subtype = c.subtype;
        // An engine may refuse the 20-bit stream; the format built for it is what counts.
        setFormat(c.rate, c.channels, c.bits);
        const auto request = audio->lastSourceVoiceRequest();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->format.wFormatTag, c.tag);
        EXPECT_EQ(request->format.nChannels, c.channels);
        EXPECT_EQ(request->format.nSamplesPerSec, c.rate);
        EXPECT_EQ(request->format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(request->format.nAvgBytesPerSec, c.avgBytes);
        // The bit depth is passed on as given: the 20-bit case still says 20 although its block
        // size counts only 2 bytes per sample.
        EXPECT_EQ(request->format.wBitsPerSample, c.bits);
        EXPECT_EQ(request->format.cbSize, 0);
        EXPECT_EQ(request->flags, 0u);
        EXPECT_FLOAT_EQ(request->maxFrequencyRatio, 2.0f);
        EXPECT_EQ(request->callback, static_cast<IXAudio2VoiceCallback*>(renderer));
        EXPECT_FALSE(request->hadSends);
        EXPECT_EQ(renderer->bytesPerSecond.load(), c.avgBytes);
    }
}

TEST_F(EngineVoices, FailedSourceVoiceLeavesNoVoiceAnEmptyQueueAndTheNewByteRate)
{
    ASSERT_TRUE(create());
    openAndAttach(QAV::SUBTYPE_FLOAT);
    ASSERT_TRUE(setFormat(48000, 2, 32));
    // Something has to be queued before the format change, or the empty queue checked below would
    // prove nothing.
    enqueue(ledger.makePattern(800, 0, 10));
    audio->failSourceVoice(XAUDIO2_E_INVALID_CALL, 1);
    EXPECT_FALSE(setFormat(44100, 2, 32));
    EXPECT_EQ(renderer->sourceVoice.load(), nullptr);
    EXPECT_TRUE(queueSnapshot().empty());
    // The byte rate is already that of the refused format: 2 channels * 4 bytes = 8 per frame,
    // times 44100.
    EXPECT_EQ(renderer->bytesPerSecond.load(), 8u * 44100u);
    EXPECT_FALSE(renderer->playing.load());
    EXPECT_EQ(audio->counts().sourceVoicesAlive, 0);
    // The injected failure was good for one call only, so this second refusal comes from the
    // parameters being unchanged, not from the engine.
    EXPECT_FALSE(setFormat(44100, 2, 32)) << "the same parameters are not retried";
}

TEST_F(EngineVoices, VolumeArithmetic)
{
    EXPECT_TRUE(renderer->setVolume(40)) << "nothing to apply without a voice";
    // The 40 was accepted but not remembered: without a voice the volume reads as 0.
    EXPECT_EQ(renderer->getVolume(), 0);
    readyStream();
    struct Case {
        std::uint8_t percent;
        float applied;
        std::uint8_t readBack;
    } cases[] = {{150, 1.0f, 100}, {0, 0.0f, 0}, {29, 0.29f, 28}, {50, 0.5f, 50}, {255, 1.0f, 100}, {100, 1.0f, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.percent));
        EXPECT_TRUE(renderer->setVolume(c.percent));
        ASSERT_FALSE(audio->volumesSet().empty());
        EXPECT_FLOAT_EQ(audio->volumesSet().back(), c.applied);
        EXPECT_EQ(renderer->getVolume(), c.readBack);
    }
    // The last case above set 100, which is the value the refused 10 must leave in place.
    audio->failSetVolume(E_FAIL, 1);
    EXPECT_FALSE(renderer->setVolume(10));
    EXPECT_EQ(renderer->getVolume(), 100) << "a refused volume leaves the last one";
}

TEST_F(EngineVoices, HostDroppingThePluginWithoutDestroyStillTakesTheEngineDown)
{
    readyStream();
    renderer->release();
    // The reference was given up by the release, so the pointer is cleared to keep it from being
    // used again after this point.
    renderer = nullptr;
    const auto counts = audio->counts();
    EXPECT_EQ(counts.enginesAlive, 0);
    EXPECT_EQ(counts.sourceVoicesAlive, 0);
    // Teardown has to stop using a voice before destroying it; a call made afterwards would be
    // counted here.
    EXPECT_EQ(counts.callsOnDestroyedVoices, 0);
}

}  // namespace
}  // namespace sonvelt::testing
