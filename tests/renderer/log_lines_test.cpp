// Every line the renderer writes, with its exact category, tag and text, each brought
// about by the event that writes it.
#include <gtest/gtest.h>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using Expected = LogLine;

class LogLines : public RendererFixture {
protected:
    void SetUp() override
    {
        RendererFixture::SetUp();
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so this check
        // can't load it by itself and hide a wrong setup.
        void* capture = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(capture, nullptr) << "the recording logging library is not loaded (CTest puts it on LD_LIBRARY_PATH)";
        // Gives back only the reference taken by the dlopen above; the library stays loaded.
        dlclose(capture);
    }

    // The lines logged by `step`.
    template <class Step>
    std::vector<LogLine> linesOf(Step step)
    {
        // Throws away lines left by earlier steps, so the result holds only what this step writes.
        takeLog();
        step();
        return logLines(takeLog());
    }
    // Compares whole vectors, so the order counts and an extra line fails as much as a missing
    // one.
    void expect(const std::vector<LogLine>& got, const std::vector<LogLine>& want) { EXPECT_EQ(got, want); }
};

TEST_F(LogLines, ComponentTransportAndPortLines)
{
    expect(linesOf([&] { create(); }),
           {{"Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::create", "Audio Output Creation"}});
    openAndAttach();
    expect(linesOf([&] { setFormat(48000, 2, 32); }),
           {{"Rendering", "QAV::Sonvelt::FlushXAudio", "Audio Device Flushed"}});
    expect(linesOf([&] { port()->sendEvent(QAV::EVENT_START, nullptr); }),
           {{"Rendering", "QAV::Sonvelt::StartXAudio", "Audio Device Started"}});
    // A pause writes two lines: the device stop first, then the port's own.
    expect(linesOf([&] { port()->sendEvent(QAV::EVENT_PAUSE, nullptr); }),
           {{"Rendering", "QAV::Sonvelt::StopXAudio", "Audio Device Stopped"},
            {"Rendering", "QAV::Sonvelt::AudioPort::sendEvent", "Audio Stream Paused"}});
    expect(linesOf([&] { port()->sendEvent(QAV::EVENT_DISCARD, nullptr); }),
           {{"Rendering", "QAV::Sonvelt::FlushXAudio", "Audio Device Flushed"}});
    // The buffer starts at 500 ms while the clock stands at 100, so the pass finds it 400 ms ahead
    // and reports a discontinuity with both times.
    enqueue(ledger.makePattern(80, 500, 10));
    host.clock().set(100);
    expect(linesOf([&] { renderer->OnVoiceProcessingPassStart(80); }),
           {{"Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart",
             "DISCONTINUITY(AUD=-1): timestamp=500 duration=10 mediatime=100"}});
    // Clearing the pointer directly leaves the voice in place; EVENT_DETACH would take that away
    // too.
    port()->clientPort.store(nullptr);
    expect(linesOf([&] { renderer->OnVoiceProcessingPassStart(80); }),
           {{"Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart", "No Client Port for Audio stream"}});
    expect(linesOf([&] {
               component()->destroy();
               created = false;
           }),
           {{"Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::destroy", "Audio Output Destruction"}});
}

TEST_F(LogLines, EngineFailureLinesCarryTheResultCode)
{
    // The creation line comes before the engine is tried, so a failed create logs it as well,
    // followed by the failure with its result code in upper-case hex.
    audio->failEngineCreation(REGDB_E_CLASSNOTREG, 1);
    expect(linesOf([&] { create(); }),
           {{"Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::create", "Audio Output Creation"},
            {"Rendering", "QAV::Sonvelt::AddToCreate", "Failed to init XAudio2 engine: 0X80040154"}});
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, 4);
    expect(linesOf([&] { create(); }),
           {{"Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::create", "Audio Output Creation"},
            {"Rendering", "QAV::Sonvelt::AddToCreate", "Failed creating mastering voice: 0X88890004"}});
    std::vector<QAV::MediaFormat> formats;
    audio->failInitialize(E_FAIL, 1);
    // The format query meets the same two engine failures as create, but logs them under its own
    // tag and without a creation line.
    expect(linesOf([&] { component()->getSupportedFormats(0, 2, 2, 1, &formats); }),
           {{"Rendering", "QAV::Sonvelt::getSupportedFormats", "Failed to init XAudio2 engine: 0X80004005"}});
    audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, 1);
    expect(linesOf([&] { component()->getSupportedFormats(0, 2, 2, 1, &formats); }),
           {{"Rendering", "QAV::Sonvelt::getSupportedFormats", "Failed creating mastering voice: 0X88890004"}});
}

}  // namespace
}  // namespace sonvelt::testing
