// Calls from inside the engine's callbacks that would otherwise wait for the processing
// thread they run on: destroying the mastering voice and releasing the engine's last
// reference, on the manually pumped device and on a paced device (the WAV file) while a
// host thread tears the engine down at the same moment. Each must finish; none may
// deadlock. A deadlock cannot be recovered from inside the process, so the paced case
// ends the test program with a message when it does not finish in time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "engine_test_support.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::testing {
namespace {

// Runs `action` once, from the first pass callback after arm().
class ActingVoice : public RecordingVoice {
public:
    void arm(std::function<void()> action)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action_ = std::move(action);
    }
    void OnVoiceProcessingPassStart(UINT32 bytesRequired) override
    {
        RecordingVoice::OnVoiceProcessingPassStart(bytesRequired);
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            action.swap(action_);
        }
        if (action) {
            action();
            acted_.store(true);
        }
    }
    bool acted() const { return acted_.load(); }

private:
    std::mutex mutex_;
    std::function<void()> action_;
    std::atomic<bool> acted_{false};
};

enum class Reentry { DestroyMasteringVoice, ReleaseEngine };

// Names the case in test listings and failure messages (not its bytes).
void PrintTo(Reentry reentry, std::ostream* out)
{
    *out << (reentry == Reentry::DestroyMasteringVoice ? "DestroyMasteringVoice" : "ReleaseEngine");
}

std::string reentryName(const ::testing::TestParamInfo<Reentry>& info) { return ::testing::PrintToString(info.param); }

class ManualReentry : public ::testing::TestWithParam<Reentry> {
protected:
    void SetUp() override { SonveltUseManualDeviceForTesting(48000, 2); }
    void TearDown() override { SonveltUseDefaultDevice(); }
};

// On the manual device the pass runs on the test's own thread: a call that waited for
// the pass would wait for itself.
TEST_P(ManualReentry, FromInsideAPassFinishesAfterThePass)
{
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    ActingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    const WAVEFORMATEX format = floatFormat(2, 48000);
    ASSERT_EQ(engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback), S_OK);
    callback.attach(voice);
    callback.feed(toBytes(std::vector<float>(4800 * 2, 0.5f)));
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_EQ(SonveltRunEnginePassForTesting(engine.get(), nullptr, nullptr), S_OK);

    IXAudio2* raw = engine.get();
    HRESULT createdInside = S_OK;
    callback.arm([&] {
        IXAudio2SourceVoice* other = nullptr;
        createdInside = raw->CreateSourceVoice(&other, &format, 0, 2.0f, nullptr);
        if (GetParam() == Reentry::DestroyMasteringVoice)
            mastering->DestroyVoice();
        else
            engine.release()->Release();  // the last reference
    });
    ASSERT_EQ(SonveltRunEnginePassForTesting(raw, nullptr, nullptr), S_OK) << "the pass that deferred it completes";
    EXPECT_TRUE(callback.acted());
    EXPECT_EQ(createdInside, XAUDIO2_E_INVALID_CALL);
    const int passes = callback.passes();
    if (GetParam() == Reentry::DestroyMasteringVoice) {
        EXPECT_EQ(SonveltRunEnginePassForTesting(raw, nullptr, nullptr), XAUDIO2_E_INVALID_CALL)
            << "no mastering voice any more";
        IXAudio2SourceVoice* later = nullptr;
        EXPECT_EQ(raw->CreateSourceVoice(&later, &format, 0, 2.0f, nullptr), XAUDIO2_E_INVALID_CALL);
    } else {
        mastering->DestroyVoice();
    }
    EXPECT_EQ(callback.passes(), passes);
    voice->DestroyVoice();
    callback.markDestroyed();
    EXPECT_EQ(callback.callbacksAfterDestroy(), 0);
    for (void* block : callback.submitted())
        EXPECT_EQ(callback.endCounts()[block], 1);
}

INSTANTIATE_TEST_SUITE_P(Engine, ManualReentry,
                         ::testing::Values(Reentry::DestroyMasteringVoice, Reentry::ReleaseEngine), reentryName);

class PacedReentry : public ::testing::TestWithParam<Reentry> {
protected:
    void SetUp() override
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr ? dir : "/tmp") + "/sonvelt-reentry-" + std::to_string(getpid()) + ".wav";
        ASSERT_TRUE(SonveltUseWavFileDevice(path_.c_str(), 48000, 2));
    }
    void TearDown() override
    {
        SonveltUseDefaultDevice();
        ::unlink(path_.c_str());
    }
    std::string path_;
};

// The callback's call lands while a host thread stops (joins) the processing thread the
// callback runs on: it releases the engine while the callback destroys the mastering
// voice, or destroys the mastering voice while the callback releases the engine.
TEST_P(PacedReentry, FromInsideACallbackWhileAHostThreadStopsTheEngine)
{
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    ActingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    const WAVEFORMATEX format = floatFormat(2, 48000);
    ASSERT_EQ(engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback), S_OK);
    callback.attach(voice);
    callback.feed(toBytes(std::vector<float>(48000 * 2, 0.5f)));

    IXAudio2* raw = GetParam() == Reentry::ReleaseEngine ? engine.release() : engine.get();
    std::promise<void> inside;
    std::shared_future<void> hostReleasing;
    std::promise<void> releasing;
    hostReleasing = releasing.get_future().share();
    callback.arm([&] {
        inside.set_value();
        hostReleasing.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the host is joining this thread by now
        if (GetParam() == Reentry::DestroyMasteringVoice)
            mastering->DestroyVoice();
        else
            raw->Release();
    });
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto host = std::async(std::launch::async, [&] {
        releasing.set_value();
        if (GetParam() == Reentry::DestroyMasteringVoice)
            engine.reset();
        else
            mastering->DestroyVoice();
    });
    if (host.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
        !waitUntil([&] { return callback.acted(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "deadlock: the host thread and the callback wait for each other\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    const int passes = callback.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callback.passes(), passes) << "processing has stopped";
    voice->DestroyVoice();
    callback.markDestroyed();
    EXPECT_EQ(callback.callbacksAfterDestroy(), 0);
    for (void* block : callback.submitted())
        EXPECT_EQ(callback.endCounts()[block], 1);
}

INSTANTIATE_TEST_SUITE_P(Engine, PacedReentry,
                         ::testing::Values(Reentry::DestroyMasteringVoice, Reentry::ReleaseEngine), reentryName);

}  // namespace
}  // namespace sonvelt::testing
