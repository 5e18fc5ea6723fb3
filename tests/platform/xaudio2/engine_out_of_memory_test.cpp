// The engine under exhausted memory: every allocation of a whole engine's life fails in
// turn (engine creation, mastering and source voice, callbacks, submission, passes,
// flush, teardown), and each operation answers with an error result instead of letting
// an exception out; whatever was accepted still ends exactly once. Teardown with every
// allocation failing still ends every buffer. Replaces the program's operator new, so
// this is a program of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

#include "platform/com/com.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "platform/xaudio2/xaudio2.h"
#include "tests/support/failing_allocation.h"

namespace sonvelt::testing {
namespace {

// Records ends without allocating (so the failures hit the engine, not the recorder).
// Single thread: the manual device's passes run on the test's thread.
class CountingVoice : public IXAudio2VoiceCallback {
public:
    virtual ~CountingVoice() = default;
    void OnVoiceProcessingPassStart(UINT32) override { ++passes; }
    void OnVoiceProcessingPassEnd() override {}
    void OnStreamEnd() override {}
    void OnBufferStart(void*) override {}
    void OnBufferEnd(void* context) override
    {
        if (count < ends.size())
            ends[count] = context;
        ++count;
    }
    void OnLoopEnd(void*) override {}
    void OnVoiceError(void*, HRESULT) override {}
    int endsOf(void* context) const
    {
        int n = 0;
        for (std::size_t i = 0; i < count && i < ends.size(); ++i)
            n += ends[i] == context;
        return n;
    }
    std::array<void*, 512> ends{};
    std::size_t count = 0;
    int passes = 0;
};

class NoEngineCallback : public IXAudio2EngineCallback {
public:
    virtual ~NoEngineCallback() = default;
    void OnProcessingPassStart() override {}
    void OnProcessingPassEnd() override {}
    void OnCriticalError(HRESULT) override {}
};

// What one run through an engine's life saw; filled without allocating.
struct Life {
    bool escaped = false;    // an exception left an engine operation
    bool badResult = false;  // a failure answered with something other than E_OUTOFMEMORY
    int accepted = 0;        // buffers the voice took
    int endedOnce = 0;       // of those, ended exactly once
};

bool outOfMemoryOr(HRESULT result, HRESULT expected) { return result == expected || result == E_OUTOFMEMORY; }

// One engine's whole life on the manual device. Each step runs only if the one it
// needs succeeded.
void liveOnce(Life& life)
{
    static std::array<BYTE, 480 * 8> data{};
    static std::array<int, 6> contexts{};
    CountingVoice voice;
    NoEngineCallback engineCallback;
    try {
        void* object = nullptr;
        const HRESULT created = CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object);
        if (FAILED(created)) {
            life.badResult |= created != E_OUTOFMEMORY;
            return;
        }
        auto* engine = static_cast<IXAudio2*>(object);
        life.badResult |= engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR) != S_OK;
        life.badResult |= !outOfMemoryOr(engine->RegisterForCallbacks(&engineCallback), S_OK);
        IXAudio2MasteringVoice* mastering = nullptr;
        const HRESULT master = engine->CreateMasteringVoice(&mastering);
        life.badResult |= !outOfMemoryOr(master, S_OK);
        IXAudio2SourceVoice* source = nullptr;
        if (SUCCEEDED(master)) {
            const WAVEFORMATEX format = {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 44100 * 8, 8, 32, 0};
            const HRESULT made = engine->CreateSourceVoice(&source, &format, 0, 2.0f, &voice);
            life.badResult |= !outOfMemoryOr(made, S_OK);
        }
        if (source != nullptr) {
            auto submit = [&](int index) {
                XAUDIO2_BUFFER buffer{};
                buffer.AudioBytes = UINT32(data.size());
                buffer.pAudioData = data.data();
                buffer.pContext = &contexts[index];
                if (source->SubmitSourceBuffer(&buffer) == S_OK)
                    ++life.accepted;
            };
            submit(0);
            submit(1);
            submit(2);
            source->Start();
            for (int i = 0; i < 3; ++i)
                life.badResult |= !outOfMemoryOr(SonveltRunEnginePassForTesting(engine, nullptr, nullptr), S_OK);
            life.badResult |= !outOfMemoryOr(source->FlushSourceBuffers(), S_OK);
            submit(3);
            submit(4);
            life.badResult |= !outOfMemoryOr(SonveltRunEnginePassForTesting(engine, nullptr, nullptr), S_OK);
            submit(5);
            life.badResult |= !outOfMemoryOr(source->FlushSourceBuffers(), S_OK);
            source->DestroyVoice();
        }
        engine->UnregisterForCallbacks(&engineCallback);
        if (mastering != nullptr)
            mastering->DestroyVoice();
        engine->Release();
    } catch (...) {
        life.escaped = true;
    }
    for (int& context : contexts)
        life.endedOnce += voice.endsOf(&context) == 1;
}

class EngineOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override { SonveltUseManualDeviceForTesting(48000, 2); }
    void TearDown() override { SonveltUseDefaultDevice(); }
};

TEST_F(EngineOutOfMemory, EveryFailedAllocationIsAnErrorResult)
{
    {
        // The class registry's first use sets it up; that is the registry's, not the engine's.
        Life warmUp;
        liveOnce(warmUp);
        ASSERT_FALSE(warmUp.escaped);
        ASSERT_EQ(warmUp.accepted, 6);
        ASSERT_EQ(warmUp.endedOnce, 6);
    }
    int failures = 0;
    for (long n = 0; n < 100000; ++n) {
        Life life;
        injected = 0;
        failAfter = n;
        liveOnce(life);
        failAfter = -1;
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
        EXPECT_FALSE(life.escaped) << "an exception left the engine";
        EXPECT_FALSE(life.badResult);
        EXPECT_EQ(life.endedOnce, life.accepted) << "every accepted buffer ended exactly once";
        if (injected == 0)
            break;  // a whole life without a failure: every allocation has failed once
        ++failures;
        if (HasFailure())
            break;
    }
    EXPECT_GT(failures, 5) << "the engine's life allocates (otherwise nothing was tested)";
}

TEST_F(EngineOutOfMemory, TeardownAllocatesNothing)
{
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object), S_OK);
    auto* engine = static_cast<IXAudio2*>(object);
    ASSERT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    CountingVoice voice;
    IXAudio2SourceVoice* source = nullptr;
    const WAVEFORMATEX format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
    ASSERT_EQ(engine->CreateSourceVoice(&source, &format, 0, 2.0f, &voice), S_OK);
    static std::array<BYTE, 480 * 8> data{};
    // Four full queues flushed without a pass in between (none ended yet), then a fifth
    // still queued: more contexts than the voice keeps room for at the start.
    constexpr std::size_t kQueue = XAUDIO2_MAX_QUEUED_BUFFERS;
    static std::array<int, 5 * kQueue> contexts{};
    auto submit = [&](std::size_t index) {
        XAUDIO2_BUFFER buffer{};
        buffer.AudioBytes = UINT32(data.size());
        buffer.pAudioData = data.data();
        buffer.pContext = &contexts[index];
        return source->SubmitSourceBuffer(&buffer);
    };
    for (std::size_t round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < kQueue; ++i)
            ASSERT_EQ(submit(round * kQueue + i), S_OK);
        if (round < 4) {
            ASSERT_EQ(source->FlushSourceBuffers(), S_OK);
        }
    }
    ASSERT_EQ(voice.count, 0u) << "no pass: nothing has ended yet";

    bool escaped = false;
    injected = 0;
    failAfter = 0;  // every allocation from here on fails
    try {
        source->DestroyVoice();
        mastering->DestroyVoice();
        engine->Release();
    } catch (...) {
        escaped = true;
    }
    failAfter = -1;
    EXPECT_FALSE(escaped);
    EXPECT_EQ(injected, 0) << "teardown asked for memory";
    for (int& context : contexts)
        EXPECT_EQ(voice.endsOf(&context), 1);
    EXPECT_EQ(voice.count, contexts.size());
}

}  // namespace
}  // namespace sonvelt::testing
