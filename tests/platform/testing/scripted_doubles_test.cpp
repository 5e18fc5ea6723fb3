// Tests of the scripted engine and the scripted device enumerator: the behaviours the
// renderer's tests build on (passes with submissions inside them, each buffer ending
// exactly once, injected failures, notifications on demand).
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <condition_variable>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/scripted_engine.h"
#include "platform/testing/scripted_enumerator.h"
#include "platform/xaudio2/platform_audio.h"
#include "tests/support/source_formats.h"

namespace {

using sonvelt::testing::ScriptedAudio;
using sonvelt::testing::ScriptedEnumerator;
using sonvelt::testing::waveFormat;

// A voice callback that behaves like the renderer's: each pass fills a block of
// bytesRequired bytes (byte value = pass number), submits it with pContext =
// pAudioData, and frees it in OnBufferEnd. Passes and buffer ends may come from any
// thread; `mutex` guards every field.
class RecordingVoice : public IXAudio2VoiceCallback {
public:
    virtual ~RecordingVoice() = default;
    // Each pass submits through this pointer without checking it, so it has to be valid before the
    // voice is started.
    IXAudio2SourceVoice* voice = nullptr;  // set before the first pass
    // Called without `mutex` held and before the pass's block is allocated. A hook that blocks
    // therefore holds the pass at a point where it has been counted but has submitted nothing yet.
    std::function<void()> duringPass;      // optional, runs inside each pass

    // Runs a pass in three steps: count it under the lock, call the hook and submit with the lock
    // released, then take the lock again to book the result. A refused block is freed here; an
    // accepted one belongs to the voice until OnBufferEnd.
    void OnVoiceProcessingPassStart(UINT32 bytesRequired) override
    {
        int pass = 0;
        {
            // The inner scope drops the lock before duringPass runs. Tests call stillOut() from
            // their own thread while the hook is blocked, and would hang if the pass kept the
            // lock.
            std::lock_guard<std::mutex> lock(mutex);
            pass = ++passes;
        }
        if (duringPass)
            duringPass();
        // The extra byte keeps a request of 0 bytes from becoming malloc(0), which may return
        // null. An empty block thus still has an address of its own to serve as data pointer and
        // context.
        auto* block = static_cast<BYTE*>(std::malloc(bytesRequired + 1));
        // Tests recognise a block by this fill: pass 1 writes bytes of value 1, pass 2 bytes of
        // value 2. The value wraps, so pass 257 writes 1 again.
        std::memset(block, pass & 0xFF, bytesRequired);
        XAUDIO2_BUFFER buffer{};
        buffer.AudioBytes = bytesRequired;
        buffer.pAudioData = block;
        buffer.pContext = block;
        HRESULT hr = voice->SubmitSourceBuffer(&buffer);
        std::lock_guard<std::mutex> lock(mutex);
        if (FAILED(hr)) {
            std::free(block);  // a refused block is never handed back
            ++refused;
        } else {
            // Numbers start at 1 and count accepted blocks alone, so `accepted` can be compared
            // directly with `ended` at the end of a test.
            outstanding[block] = ++accepted;
        }
    }
    // The context is the block's own address, so the same value is the key into `outstanding` and
    // the pointer to free.
    void OnBufferEnd(void* context) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Addresses are reused once freed, so a second end of the same block shows up
        // as an end of a block that is not out.
        if (outstanding.erase(context) == 0)
            ++unknownEnds;
        else
            ++ended;
        std::free(context);
    }
    void OnVoiceProcessingPassEnd() override {}
    void OnStreamEnd() override {}
    void OnBufferStart(void*) override {}
    void OnLoopEnd(void*) override {}
    void OnVoiceError(void*, HRESULT) override {}

    int passCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passes;
    }
    // Counts the blocks that were accepted and have not ended. Refused blocks are not included,
    // since they are never entered in the map.
    std::size_t stillOut()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return outstanding.size();
    }
    // Every accepted block has ended, none twice.
    bool everyEndOnce()
    {
        // All three conditions are needed: no end without a matching block, no block left over,
        // and as many ends as acceptances. Refused blocks do not matter here, and the answer is
        // also true when nothing was ever accepted.
        std::lock_guard<std::mutex> lock(mutex);
        return unknownEnds == 0 && outstanding.empty() && ended == accepted;
    }

    std::mutex mutex;
    int passes = 0;
    int refused = 0;
    int accepted = 0;
    int ended = 0;
    int unknownEnds = 0;
    std::map<void*, int> outstanding;  // block -> its acceptance number
};

// Collects the critical errors an engine reports, in order of arrival. There is no lock, so errors
// have to be raised on the thread that reads the list.
class EngineCallbackRecorder : public IXAudio2EngineCallback {
public:
    virtual ~EngineCallbackRecorder() = default;
    void OnProcessingPassStart() override {}
    void OnProcessingPassEnd() override {}
    void OnCriticalError(HRESULT error) override { errors.push_back(error); }
    std::vector<HRESULT> errors;  // written on the test's thread only
};

// Releases an engine through its COM count at scope end.
struct EngineRelease {
    // unique_ptr does not call its deleter for a null pointer, so an EnginePtr left empty by a
    // failed creation needs no check here.
    void operator()(IXAudio2* e) const { e->Release(); }
};
using EnginePtr = std::unique_ptr<IXAudio2, EngineRelease>;

// Installs a fresh scripted engine for each test and offers helpers to reach it through
// CoCreateInstance, the same way as a host. `engine` outlives the locals of a test body, so a test
// whose callback is a local has to destroy the source voice, or release the engine, before the
// body ends.
class ScriptedAudioTest : public ::testing::Test {
protected:
    void SetUp() override { audio = &ScriptedAudio::install(); }
    // Runs before the fixture's members are destroyed: an engine that a test leaves in `engine` is
    // released after the uninstall.
    void TearDown() override { ScriptedAudio::uninstall(); }

    // `*out` is replaced on failure too. `object` starts as null, so a refused creation that
    // stores nothing leaves `*out` empty, and an engine it held before is released.
    HRESULT createEngine(EnginePtr* out)
    {
        void* object = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object);
        out->reset(static_cast<IXAudio2*>(object));
        return hr;
    }

    // An initialised engine with a mastering voice and a started float stereo source
    // voice that calls `callback`.
    void bringUp(RecordingVoice* callback, bool start = true)
    {
        // An ASSERT in a helper returns from the helper alone. Callers wrap bringUp in
        // ASSERT_NO_FATAL_FAILURE so that the test stops as well instead of going on with null
        // voices.
        ASSERT_EQ(createEngine(&engine), S_OK);
        ASSERT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
        ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
        const WAVEFORMATEX format = waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
        ASSERT_EQ(engine->CreateSourceVoice(&source, &format, 0, 2.0f, callback), S_OK);
        // Has to come before Start: a started voice may get a pass, and the pass submits through
        // this pointer. It is set with start = false too, because the test may start the voice
        // itself.
        callback->voice = source;
        if (start) {
            ASSERT_EQ(source->Start(0, XAUDIO2_COMMIT_NOW), S_OK);
        }
    }

    ScriptedAudio* audio = nullptr;
    EnginePtr engine;
    // Plain pointers without ownership: a voice goes with DestroyVoice or with its engine, after
    // which the pointer must not be used for normal calls.
    IXAudio2MasteringVoice* mastering = nullptr;
    IXAudio2SourceVoice* source = nullptr;
};

TEST_F(ScriptedAudioTest, EngineCreationAndInitializeFailuresAreInjectedAndRecorded)
{
    // The second argument is the number of failures: the next two creations are refused and the
    // third succeeds.
    audio->failEngineCreation(E_OUTOFMEMORY, 2);
    EnginePtr e;
    EXPECT_EQ(createEngine(&e), E_OUTOFMEMORY);
    EXPECT_EQ(createEngine(&e), E_OUTOFMEMORY);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(createEngine(&e), S_OK);
    ASSERT_NE(e, nullptr);

    audio->failInitialize(E_FAIL, 1);
    EXPECT_EQ(e->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), E_FAIL);
    IXAudio2MasteringVoice* voice = nullptr;
    EXPECT_EQ(e->CreateMasteringVoice(&voice), XAUDIO2_E_INVALID_CALL) << "no voice before a successful Initialize";
    EXPECT_EQ(e->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);

    // The refused Initialize is recorded too, so there are two entries and index 1 is the call
    // that succeeded.
    const auto calls = audio->initializeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].flags, 0u);
    EXPECT_EQ(calls[1].processor, XAUDIO2_DEFAULT_PROCESSOR);
    auto c = audio->counts();
    EXPECT_EQ(c.engineCreationsRefused, 2);
    EXPECT_EQ(c.enginesCreated, 1);
    EXPECT_EQ(c.enginesAlive, 1);
    e.reset();
    EXPECT_EQ(audio->counts().enginesAlive, 0);
}

TEST_F(ScriptedAudioTest, MasteringVoiceFailsTheGivenNumberOfTimes)
{
    // `times` is the number of failures to inject, with -1 for no limit, `attempts` the most calls
    // the loop makes, and `expectCreated` is 1 or 0.
    struct Case {
        int times;
        int attempts;
        int expectCreated;
    };
    // With {3, 4, 1} three calls fail and the fourth creates the voice; with {4, 4, 0} the
    // attempts run out just before one would succeed. The -1 case still fails at the sixth call.
    const Case cases[] = {{0, 1, 1}, {3, 4, 1}, {4, 4, 0}, {-1, 6, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE("fail " + std::to_string(k.times) + " times");
        // A new install per case starts the counts again, which the exact comparisons below need.
        // `e` is local to the iteration, so the engine of one case is released before the next
        // install.
        audio = &ScriptedAudio::install();
        EnginePtr e;
        ASSERT_EQ(createEngine(&e), S_OK);
        ASSERT_EQ(e->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
        audio->failMasteringVoice(XAUDIO2_E_NO_DEVICE, k.times);
        IXAudio2MasteringVoice* voice = nullptr;
        HRESULT hr = E_FAIL;
        // Stops at the first success. In the cases that succeed, this is the last permitted
        // attempt, so masteringVoiceAttempts equals k.attempts in every case.
        for (int i = 0; i < k.attempts && voice == nullptr; ++i)
            hr = e->CreateMasteringVoice(&voice);
        EXPECT_EQ(hr, k.expectCreated ? S_OK : XAUDIO2_E_NO_DEVICE);
        EXPECT_EQ(voice != nullptr, k.expectCreated == 1);
        const auto c = audio->counts();
        EXPECT_EQ(c.masteringVoiceAttempts, k.attempts);
        EXPECT_EQ(c.masteringVoicesCreated, k.expectCreated);
        if (voice != nullptr)
            voice->DestroyVoice();
        EXPECT_EQ(audio->counts().masteringVoicesDestroyed, k.expectCreated);
    }
}

TEST_F(ScriptedAudioTest, SourceVoiceRequestsAreRecordedAndFailuresInjected)
{
    ASSERT_EQ(createEngine(&engine), S_OK);
    ASSERT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    const WAVEFORMATEX stereo = waveFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    IXAudio2SourceVoice* voice = nullptr;
    int created = 0;
    for (const auto& k : sonvelt::testing::sourceFormatCases()) {
        SCOPED_TRACE(k.name);
        voice = nullptr;
        // One callback per case gives each request a pointer of its own to compare. The voice is
        // destroyed further down in the same iteration, before this object goes out of scope.
        RecordingVoice callback;
        EXPECT_EQ(engine->CreateSourceVoice(&voice, &k.format, 0, 2.0f, &callback), k.answer);
        // Refused calls are recorded as well.
        const auto request = audio->lastSourceVoiceRequest();
        ASSERT_TRUE(request.has_value());
        // Compares the whole WAVEFORMATEX header byte by byte, so that a change to a single field
        // in the record is noticed.
        EXPECT_EQ(std::memcmp(&request->format, &k.format, sizeof(WAVEFORMATEX)), 0);
        EXPECT_EQ(request->callback, &callback);
        EXPECT_EQ(request->maxFrequencyRatio, 2.0f);
        if (voice != nullptr) {
            // Counted from what the engine really handed out, so the total checked after the loop
            // follows the format table when cases are added to it.
            ++created;
            voice->DestroyVoice();
        }
    }
    EXPECT_EQ(audio->counts().sourceVoicesCreated, created);
    EXPECT_EQ(audio->counts().sourceVoicesAlive, 0);

    audio->failSourceVoice(E_OUTOFMEMORY, 1);
    EXPECT_EQ(engine->CreateSourceVoice(&voice, &stereo), E_OUTOFMEMORY);
    // `voice` still holds whatever the last case of the loop left in it, possibly the address of a
    // destroyed voice, so this also checks that a failed call leaves null behind.
    EXPECT_EQ(voice, nullptr);
    EXPECT_EQ(engine->CreateSourceVoice(&voice, &stereo), S_OK);
    voice->DestroyVoice();
    mastering->DestroyVoice();
}

// The scripted engine and the platform's own answer every source format of one table
// alike, and check in the same order: the format first, then the engine's state.
enum class EngineKind { Scripted, Platform };

// GoogleTest finds this overload by argument lookup and uses it to show the parameter by name in
// its messages.
void PrintTo(EngineKind kind, std::ostream* out) { *out << (kind == EngineKind::Scripted ? "scripted" : "platform"); }

// Runs one test body against two engines that share a CLSID. SetUp decides which of them
// CoCreateInstance will return, so it has to finish before createEngine() is called.
class BothEngines : public ::testing::TestWithParam<EngineKind> {
protected:
    void SetUp() override
    {
        if (GetParam() == EngineKind::Scripted) {
            scripted_ = &ScriptedAudio::install();
            return;
        }
        ScriptedAudio::uninstall();  // CLSID_XAudio2 is the platform's engine again
        // The platform's engine, its mastering voice on a WAV file: no server needed.
        const std::string pattern = (std::filesystem::temp_directory_path() / "sonvelt-formats-XXXXXX").string();
        // mkstemp replaces the XXXXXX in place and needs a writable, null-terminated array. The
        // iterator range leaves out the string's terminator, which is why one is appended.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Only the unique name is wanted; the device is given the path, not this descriptor.
        close(fd);
        wavPath_ = name.data();
        ASSERT_TRUE(SonveltUseWavFileDevice(wavPath_.c_str(), 48000, 2));
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed. `wavPath_` is still empty if
    // mkstemp failed, and then there is no file to remove.
    void TearDown() override
    {
        if (GetParam() == EngineKind::Scripted) {
            ScriptedAudio::uninstall();
            return;
        }
        // Undoes the choice of the WAV file device made in SetUp, so that it does not carry over
        // into later tests of the same process.
        SonveltUseDefaultDevice();
        if (!wavPath_.empty())
            std::remove(wavPath_.c_str());
    }

    // Returns a value, so it cannot use ASSERT macros, which need a void function. The caller
    // checks the result for null itself.
    EnginePtr createEngine()
    {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object), S_OK);
        return EnginePtr(static_cast<IXAudio2*>(object));
    }

    // Stays null for EngineKind::Platform, so it may be used only after a check of the parameter.
    ScriptedAudio* scripted_ = nullptr;

private:
    std::string wavPath_;
};

TEST_P(BothEngines, AnswerEverySourceFormatAlike)
{
    EnginePtr engine = createEngine();
    ASSERT_NE(engine, nullptr);
    if (GetParam() == EngineKind::Scripted) {
        // Proves that the engine came from the double; otherwise both runs could be testing the
        // platform's engine and would agree trivially.
        ASSERT_EQ(scripted_->counts().enginesCreated, 1);
    }
    ASSERT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
    const auto cases = sonvelt::testing::sourceFormatCases();
    // Declared after `engine`, so it is destroyed first. Every voice created with it is therefore
    // destroyed inside the loop below and not left to the engine's release.
    RecordingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;

    // Null pointers, and the format before the state: a refused format is refused
    // even before there is a mastering voice; an accepted one then needs one.
    const WAVEFORMATEX stereo = waveFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    EXPECT_EQ(engine->CreateSourceVoice(nullptr, &stereo), E_POINTER);
    EXPECT_EQ(engine->CreateSourceVoice(&voice, nullptr), E_POINTER);
    EXPECT_EQ(voice, nullptr);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("before a mastering voice: ") + k.name);
        // A format whose table answer is S_OK gets XAUDIO2_E_INVALID_CALL here, as only the
        // engine's state is wrong. Any other format keeps its own error, which shows that it was
        // checked first.
        EXPECT_EQ(engine->CreateSourceVoice(&voice, &k.format, 0, 2.0f, &callback),
                  k.answer == S_OK ? XAUDIO2_E_INVALID_CALL : k.answer);
        EXPECT_EQ(voice, nullptr);
    }

    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared for each case, since after an accepted format the pointer would still hold the
        // destroyed voice and spoil the null check for a refused one.
        voice = nullptr;
        EXPECT_EQ(engine->CreateSourceVoice(&voice, &k.format, 0, 2.0f, &callback), k.answer);
        EXPECT_EQ(voice != nullptr, k.answer == S_OK);
        if (voice != nullptr)
            voice->DestroyVoice();
    }
    mastering->DestroyVoice();
}

// The lambda supplies the last part of each test name, as in
// Engines/BothEngines.AnswerEverySourceFormatAlike/Scripted, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Values(EngineKind::Scripted, EngineKind::Platform),
                         [](const ::testing::TestParamInfo<EngineKind>& param) {
                             return param.param == EngineKind::Scripted ? "Scripted" : "Platform";
                         });

TEST_F(ScriptedAudioTest, PassRunsOnlyForAStartedVoiceAndTakesSubmissionsFromInside)
{
    RecordingVoice callback;
    EXPECT_FALSE(audio->runPass(960)) << "no voice yet";
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback, /*start=*/false));
    EXPECT_FALSE(audio->runPass(960)) << "a voice that is not started gets no pass";
    source->Start(0, XAUDIO2_COMMIT_NOW);
    EXPECT_TRUE(audio->sourceVoiceStarted());
    ASSERT_TRUE(audio->runPass(960));
    // A pass that asks for 0 bytes still calls the callback, which submits an empty block; it
    // shows up below as the second submission.
    ASSERT_TRUE(audio->runPass(0));
    source->Stop(0, XAUDIO2_COMMIT_NOW);
    EXPECT_FALSE(audio->runPass(960));

    const auto submitted = audio->submitted();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].descriptor.AudioBytes, 960u);
    // 960 bytes of value 1, the fill of the first pass. The refused runPass calls before it did
    // not reach the callback, or the value would be higher.
    EXPECT_EQ(submitted[0].bytes, std::vector<BYTE>(960, 1));
    EXPECT_EQ(submitted[0].descriptor.pContext, submitted[0].descriptor.pAudioData);
    EXPECT_EQ(submitted[0].result, S_OK);
    EXPECT_EQ(submitted[1].descriptor.AudioBytes, 0u) << "zero-length blocks are accepted";
    EXPECT_TRUE(submitted[1].bytes.empty());
    const auto c = audio->counts();
    EXPECT_EQ(c.passes, 2);
    EXPECT_EQ(c.buffersQueued, 2u) << "stopping keeps queued buffers";
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.stops, 1);
    // Both blocks are still queued and end during this call, while the local callback still exists
    // to free them.
    source->DestroyVoice();
}

// However a buffer leaves the voice (played, flushed, or with the voice), it ends
// exactly once, with its own context.
TEST_F(ScriptedAudioTest, EveryAcceptedBufferEndsExactlyOnce)
{
    enum class Way { Play, Flush, Destroy, ReleaseEngine };
    const std::pair<Way, const char*> ways[] = {{Way::Play, "endBuffers"},
                                                {Way::Flush, "FlushSourceBuffers"},
                                                {Way::Destroy, "DestroyVoice"},
                                                {Way::ReleaseEngine, "engine released"}};
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        // Each way starts with new counts and an empty list of ended contexts. The previous round
        // has released its engine by then.
        audio = &ScriptedAudio::install();
        RecordingVoice callback;
        ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
        // All five blocks are out at the same time before any of them ends, so their addresses
        // differ and can identify them in the order check below.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(audio->runPass(64));
        switch (way) {
        case Way::Play:
            // The argument is an upper limit and the result the number really ended: 2 of 5 leaves
            // 3, a request for 10 then ends those 3, and the next finds none.
            EXPECT_EQ(audio->endBuffers(2), 2u);
            EXPECT_EQ(audio->counts().buffersQueued, 3u);
            EXPECT_EQ(audio->endBuffers(10), 3u);
            EXPECT_EQ(audio->endBuffers(10), 0u);
            source->DestroyVoice();
            break;
        case Way::Flush:
            EXPECT_EQ(source->FlushSourceBuffers(), S_OK);
            EXPECT_TRUE(audio->sourceVoiceStarted()) << "a flush keeps the voice running";
            // The flush has taken all five blocks out of the queue, so nothing is left to be
            // played.
            EXPECT_EQ(audio->endBuffers(10), 0u);
            source->DestroyVoice();
            break;
        case Way::Destroy: source->DestroyVoice(); break;
        // Neither voice is destroyed here: the release of the engine has to take them along and
        // end the five blocks by itself.
        case Way::ReleaseEngine: break;
        }
        if (way != Way::ReleaseEngine)
            mastering->DestroyVoice();
        // Must come before the checks, because for ReleaseEngine this is the step that ends the
        // buffers. The counts and lists belong to the double and can still be read afterwards.
        engine.reset();
        EXPECT_EQ(callback.stillOut(), 0u);
        EXPECT_TRUE(callback.everyEndOnce());
        const auto c = audio->counts();
        EXPECT_EQ(c.bufferEnds, 5u);
        EXPECT_EQ(c.buffersQueued, 0u);
        EXPECT_EQ(c.sourceVoicesAlive, 0);
        EXPECT_EQ(c.callsOnDestroyedVoices, 0);
        const auto submitted = audio->submitted();
        const auto ended = audio->endedContexts();
        ASSERT_EQ(ended.size(), 5u);
        for (std::size_t i = 0; i < ended.size(); ++i) {
            // Only the addresses are compared. The callback has already freed the blocks, so they
            // must not be read through these pointers.
            EXPECT_EQ(ended[i], submitted[i].descriptor.pContext) << "in submission order";
            EXPECT_TRUE(submitted[i].ended);
        }
    }
}

TEST_F(ScriptedAudioTest, RefusedSubmissionsAreRecordedAndNeverEnd)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    // Holds for every submission until acceptSubmissions(). runPass still returns true, since it
    // tells whether a pass ran and not whether its buffer was accepted.
    audio->refuseSubmissions(E_OUTOFMEMORY);
    ASSERT_TRUE(audio->runPass(16));
    audio->acceptSubmissions();
    ASSERT_TRUE(audio->runPass(16));
    EXPECT_EQ(callback.refused, 1);

    const auto submitted = audio->submitted();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].result, E_OUTOFMEMORY);
    EXPECT_EQ(submitted[0].bytes.size(), 16u) << "the bytes of a refused buffer are still recorded";
    EXPECT_EQ(submitted[1].result, S_OK);
    EXPECT_EQ(audio->counts().buffersQueued, 1u);
    source->DestroyVoice();
    // The first pass's block was refused and freed by the callback, so the second one's context is
    // the only entry.
    EXPECT_EQ(audio->endedContexts(), std::vector<void*>{submitted[1].descriptor.pContext});

    // Bad descriptors are refused as well.
    const WAVEFORMATEX format = waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    // Created without a callback, so `source` now names a second voice and the descriptor checks
    // do not touch the counters of `callback`.
    ASSERT_EQ(engine->CreateSourceVoice(&source, &format), S_OK);
    XAUDIO2_BUFFER noData{};
    // Claims 4 bytes while pAudioData is null; the empty block of a 0-byte pass differs in that it
    // has an address.
    noData.AudioBytes = 4;
    EXPECT_EQ(source->SubmitSourceBuffer(nullptr), XAUDIO2_E_INVALID_CALL);
    EXPECT_EQ(source->SubmitSourceBuffer(&noData), XAUDIO2_E_INVALID_CALL);
    EXPECT_EQ(audio->counts().buffersQueued, 0u);
    source->DestroyVoice();
    mastering->DestroyVoice();
}

TEST_F(ScriptedAudioTest, QueueHoldsAtMostTheEnginesLimit)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    // Nothing ends a buffer in this loop, so the queue fills up and the one extra pass meets a
    // full queue. That pass runs like the others, but its block is refused.
    for (UINT32 i = 0; i < XAUDIO2_MAX_QUEUED_BUFFERS + 1; ++i)
        ASSERT_TRUE(audio->runPass(4));
    EXPECT_EQ(callback.refused, 1);
    EXPECT_EQ(audio->counts().buffersQueued, XAUDIO2_MAX_QUEUED_BUFFERS);
    EXPECT_EQ(audio->submitted().back().result, XAUDIO2_E_INVALID_CALL);
    source->DestroyVoice();
    mastering->DestroyVoice();
}

TEST_F(ScriptedAudioTest, SetVolumeRecordsValuesAndCanFail)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    EXPECT_EQ(source->SetVolume(0.5f), S_OK);
    audio->failSetVolume(E_FAIL, 1);
    EXPECT_EQ(source->SetVolume(0.25f), E_FAIL);
    float volume = 0.0f;
    source->GetVolume(&volume);
    EXPECT_EQ(volume, 0.5f) << "a failed SetVolume leaves the volume";
    // The list holds the requested values, including the 0.25 that failed, while GetVolume reports
    // the value in force. Both numbers are exact in binary, so comparing with == is sound.
    EXPECT_EQ(audio->volumesSet(), (std::vector<float>{0.5f, 0.25f}));
    source->DestroyVoice();
    mastering->DestroyVoice();
}

// DestroyVoice waits for a pass in progress on another thread, and no callback of the
// voice runs after it returned.
TEST_F(ScriptedAudioTest, DestroyVoiceWaitsForAPassInProgress)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    std::mutex m;
    std::condition_variable cv;
    bool inPass = false, release = false;
    std::atomic<bool> destroyed{false};
    // Holds the pass open: it announces itself through `inPass`, then waits for `release`. The
    // check after the wait runs while the pass is still in progress, before its block is
    // submitted.
    callback.duringPass = [&] {
        std::unique_lock<std::mutex> lock(m);
        inPass = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        EXPECT_FALSE(destroyed.load()) << "DestroyVoice returned during the pass";
    };
    std::thread passThread([&] { audio->runPass(32); });
    {
        std::unique_lock<std::mutex> lock(m);
        // DestroyVoice may be called only once the pass is known to be running; otherwise it could
        // finish before the pass began and nothing would be tested. The time limit turns a pass
        // that never starts into a failure.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inPass; }));
    }
    std::thread destroyThread([&] {
        source->DestroyVoice();
        destroyed = true;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        // Does not wait until destroyThread has entered DestroyVoice. The checks hold in either
        // order, as the call may also begin once the pass is over.
        release = true;
        cv.notify_all();
    }
    passThread.join();
    destroyThread.join();
    // The hook refers to locals declared after `callback`, which are destroyed before it, so it is
    // dropped once both threads have been joined.
    callback.duringPass = nullptr;

    EXPECT_EQ(callback.stillOut(), 0u) << "the block submitted in that pass ended before DestroyVoice returned";
    const int passes = callback.passCount();
    EXPECT_FALSE(audio->runPass(32));
    EXPECT_EQ(audio->endBuffers(1), 0u);
    EXPECT_EQ(callback.passCount(), passes);
    // Deliberate use of a destroyed voice. The double recognises the call and counts it, which is
    // how other tests can demand callsOnDestroyedVoices == 0.
    source->Start(0, XAUDIO2_COMMIT_NOW);
    EXPECT_EQ(audio->counts().callsOnDestroyedVoices, 1) << "a call on a destroyed voice is seen as a fault";
    mastering->DestroyVoice();
}

TEST_F(ScriptedAudioTest, FlushStopAndVolumeDoNotWaitForAPassInProgress)
{
    // As with the real engine: a pass that is running when a host thread flushes, stops
    // or sets the volume goes on after those calls have returned, and the buffers the
    // flush took end on the pass's thread afterwards, each once.
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    ASSERT_TRUE(audio->runPass(32));  // one block queued for the flush to take
    std::mutex m;
    std::condition_variable cv;
    bool inPass = false, release = false;
    std::atomic<bool> callsReturned{false};
    std::thread::id passThreadId;
    callback.duringPass = [&] {
        std::unique_lock<std::mutex> lock(m);
        inPass = true;
        passThreadId = std::this_thread::get_id();
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    std::thread passThread([&] { audio->runPass(32); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inPass; }));
    }
    // The three calls run on their own thread, so that the test's thread can watch `callsReturned`
    // with a time limit while the pass is held.
    std::thread host([&] {
        EXPECT_EQ(source->FlushSourceBuffers(), S_OK);
        EXPECT_EQ(source->Stop(0, XAUDIO2_COMMIT_NOW), S_OK);
        EXPECT_EQ(source->SetVolume(0.25f, XAUDIO2_COMMIT_NOW), S_OK);
        callsReturned = true;
    });
    EXPECT_TRUE(audio->waitUntil([&] { return callsReturned.load(); }, std::chrono::seconds(5)))
        << "a flush, stop or volume change waited for the pass";
    host.join();
    // The one block out is from the first pass. The second pass is held in its hook and has not
    // allocated or submitted its own yet.
    EXPECT_EQ(callback.stillOut(), 1u) << "the flushed block has not ended while the pass still runs";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    passThread.join();
    callback.duringPass = nullptr;
    // The pass submitted its block after the flush; the flushed one ended on its thread.
    EXPECT_EQ(callback.stillOut(), 1u);
    // Two blocks were accepted in all: the flushed one accounts for this end, and the second
    // pass's block for the one still out.
    EXPECT_EQ(audio->counts().bufferEnds, 1u);
    EXPECT_FALSE(audio->sourceVoiceStarted());
    source->DestroyVoice();
    // The second block was ended by DestroyVoice, which makes two acceptances and two ends.
    EXPECT_TRUE(callback.everyEndOnce());
    mastering->DestroyVoice();
}

TEST_F(ScriptedAudioTest, CriticalErrorsReachRegisteredCallbacksOfLiveEngines)
{
    // Registration needs neither Initialize nor a voice, so bringUp is not used here.
    ASSERT_EQ(createEngine(&engine), S_OK);
    EngineCallbackRecorder first, second;
    EXPECT_EQ(engine->RegisterForCallbacks(&first), S_OK);
    EXPECT_EQ(engine->RegisterForCallbacks(&second), S_OK);
    audio->raiseCriticalError(AUDCLNT_E_DEVICE_INVALIDATED);
    engine->UnregisterForCallbacks(&second);
    audio->raiseCriticalError(E_FAIL);
    EXPECT_EQ(first.errors, (std::vector<HRESULT>{AUDCLNT_E_DEVICE_INVALIDATED, E_FAIL}));
    EXPECT_EQ(second.errors, (std::vector<HRESULT>{AUDCLNT_E_DEVICE_INVALIDATED}));
    auto c = audio->counts();
    EXPECT_EQ(c.registerForCallbacks, 2);
    EXPECT_EQ(c.unregisterForCallbacks, 1);
    EXPECT_EQ(c.engineCallbacksRegistered, 1);

    // The release has to drop the registration too: the next error must not reach `first`, whose
    // list stays at two entries.
    engine.reset();  // released with `first` still registered
    audio->raiseCriticalError(E_FAIL);
    EXPECT_EQ(first.errors.size(), 2u);
    EXPECT_EQ(audio->counts().engineCallbacksRegistered, 0);
}

TEST_F(ScriptedAudioTest, PacerRunsPassesAndEndsBuffersUntilStopped)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    audio->startPacer(480, 1000, /*autoEndBuffers=*/true);
    EXPECT_TRUE(audio->waitUntil([&] { return audio->counts().bufferEnds >= 20; }));
    // The pass count is read only after this returns. Read earlier, it could still be raised by a
    // pass in progress, and the check below would fail without cause.
    audio->stopPacer();
    const int passes = callback.passCount();
    // The wait is expected to time out: it returns true only if the pass count changes within 100
    // ms.
    EXPECT_FALSE(audio->waitUntil([&] { return callback.passCount() != passes; }, std::chrono::milliseconds(100)))
        << "a pass ran after stopPacer returned";
    source->DestroyVoice();
    EXPECT_EQ(callback.stillOut(), 0u);
    EXPECT_TRUE(callback.everyEndOnce());
    mastering->DestroyVoice();
}

// Host threads flush, stop and start while the pacer runs passes: each buffer still
// ends once (run under TSan for the locking).
TEST_F(ScriptedAudioTest, TransportCallsRaceThePacerSafely)
{
    RecordingVoice callback;
    ASSERT_NO_FATAL_FAILURE(bringUp(&callback));
    // The pacer ends no buffers here; that is left to the host thread's flushes and endBuffers
    // calls, so ends compete with running passes. Blocks refused by a full queue do not disturb
    // the final check.
    audio->startPacer(256, 200, /*autoEndBuffers=*/false);
    std::thread host([&] {
        for (int i = 0; i < 200; ++i) {
            source->FlushSourceBuffers();
            // True for i = 0, 3, ..., 198, which is 67 of the 200 rounds. Each Stop is followed by
            // a Start, so the voice is running when the loop ends.
            if (i % 3 == 0) {
                source->Stop(0, XAUDIO2_COMMIT_NOW);
                source->Start(0, XAUDIO2_COMMIT_NOW);
            }
            audio->endBuffers(1);
        }
    });
    host.join();
    // The host's loop may be over before the pacer's first pass; without this wait the checks
    // could succeed with no block ever submitted.
    EXPECT_TRUE(audio->waitUntil([&] { return callback.passCount() > 0; }));
    // Destroyed while the pacer is still running, so the call also races with passes. The pacer is
    // stopped afterwards, and its later rounds must not count as calls on a destroyed voice.
    source->DestroyVoice();
    audio->stopPacer();
    EXPECT_EQ(callback.stillOut(), 0u);
    EXPECT_TRUE(callback.everyEndOnce());
    EXPECT_EQ(audio->counts().callsOnDestroyedVoices, 0);
    mastering->DestroyVoice();
}

// ---- the scripted device enumerator ----

class RecordingClient : public IMMNotificationClient {
public:
    virtual ~RecordingClient() = default;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The clients are locals of the tests, so the reference count is a constant and does not
    // decide their lifetime. A test has to unregister a client before it goes out of scope if
    // notifications may still be fired.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT OnDeviceAdded(LPCWSTR id) override
    {
        added.push_back(id);
        return S_OK;
    }
    HRESULT OnDeviceRemoved(LPCWSTR id) override
    {
        removed.push_back(id);
        return S_OK;
    }
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        // A null id means that there is no default device. It is recorded as the text "(null)", as
        // a string cannot be built from a null pointer and an empty one would look like an empty
        // id.
        defaults.push_back({flow, role, id ? std::u16string(id) : u"(null)"});
        // Called after the entry is stored, so a hook that unregisters this client does not lose
        // the notification being delivered.
        if (onDefault)
            onDefault();
        return S_OK;
    }
    HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return E_NOTIMPL; }

    struct Default {
        EDataFlow flow;
        ERole role;
        std::u16string id;
        // Lets EXPECT_EQ compare whole vectors of entries, which checks flow, role, id and order
        // together.
        bool operator==(const Default&) const = default;
    };
    std::function<void()> onDefault;
    std::vector<Default> defaults;  // the test fires on its own thread only
    std::vector<std::u16string> added, removed;
};

class ScriptedEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override { devices = &ScriptedEnumerator::install(); }
    void TearDown() override { ScriptedEnumerator::uninstall(); }

    // Returns null when creation fails, with the reason in `*hr` if the caller asked for it. On
    // success the caller owns one reference and has to call Release.
    IMMDeviceEnumerator* create(HRESULT* hr = nullptr)
    {
        void* object = nullptr;
        HRESULT result = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                          &object);
        if (hr != nullptr)
            *hr = result;
        return static_cast<IMMDeviceEnumerator*>(object);
    }

    ScriptedEnumerator* devices = nullptr;
};

TEST_F(ScriptedEnumeratorTest, CreationCanFailAndObjectsAreCounted)
{
    devices->failCreation(E_OUTOFMEMORY, 1);
    HRESULT hr = S_OK;
    EXPECT_EQ(create(&hr), nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);

    IMMDeviceEnumerator* e = create(&hr);
    ASSERT_EQ(hr, S_OK);
    void* again = nullptr;
    // A successful QueryInterface adds a reference. Together with the one from creation that makes
    // the 2 expected below, so two Release calls are needed.
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, static_cast<void*>(e));
    EXPECT_EQ(e->QueryInterface(IID_IMMNotificationClient, &again), E_NOINTERFACE);
    // `again` held the object from the query before, so this shows that a failed query clears the
    // pointer.
    EXPECT_EQ(again, nullptr);
    auto c = devices->counts();
    EXPECT_EQ(c.created, 1);
    EXPECT_EQ(c.creationsRefused, 1);
    EXPECT_EQ(c.references, 2);
    EXPECT_EQ(e->Release(), 1u);
    EXPECT_EQ(e->Release(), 0u);
    c = devices->counts();
    EXPECT_EQ(c.alive, 0);
    EXPECT_EQ(c.references, 0);

    devices->failCreation(E_FAIL);  // every one from now on
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(create(), nullptr);
    // One refusal from the first injection and two from the second.
    EXPECT_EQ(devices->counts().creationsRefused, 3);
}

TEST_F(ScriptedEnumeratorTest, NotificationsReachRegisteredClientsOnly)
{
    IMMDeviceEnumerator* e = create();
    ASSERT_NE(e, nullptr);
    RecordingClient a, b;
    EXPECT_EQ(e->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_EQ(e->RegisterEndpointNotificationCallback(&a), S_OK);
    // A second registration of the same client is refused and does not add it twice; each fire
    // below reaches `a` once.
    EXPECT_EQ(e->RegisterEndpointNotificationCallback(&a), E_INVALIDARG);
    EXPECT_EQ(e->RegisterEndpointNotificationCallback(&b), S_OK);
    EXPECT_TRUE(a.defaults.empty()) << "registering reports nothing";

    // The return value is the number of clients called, here `a` and `b`.
    EXPECT_EQ(devices->fireDefaultDeviceChanged(eRender, eMultimedia, u"beta"), 2);
    EXPECT_EQ(devices->fireDeviceAdded(u"gamma"), 2);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&b), S_OK);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&b), E_INVALIDARG);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_EQ(devices->fireDeviceRemoved(u"gamma"), 1);
    EXPECT_EQ(devices->fireDefaultDeviceChanged(eRender, eConsole, nullptr), 1);

    const std::vector<RecordingClient::Default> expectA = {{eRender, eMultimedia, u"beta"},
                                                           {eRender, eConsole, u"(null)"}};
    EXPECT_EQ(a.defaults, expectA);
    EXPECT_EQ(a.added, std::vector<std::u16string>{u"gamma"});
    EXPECT_EQ(a.removed, std::vector<std::u16string>{u"gamma"});
    EXPECT_EQ(b.defaults.size(), 1u);
    EXPECT_TRUE(b.removed.empty());

    const auto c = devices->counts();
    // Failed calls count too: null, `a`, `a` again and `b` make 4 registrations, and `b`, `b`
    // again and null make 3 removals.
    EXPECT_EQ(c.registerCalls, 4);
    EXPECT_EQ(c.unregisterCalls, 3);
    EXPECT_EQ(c.registeredClients, 1);
    // Two clients for each of the first two fires and one for each of the last two: 2 + 2 + 1 + 1
    // = 6.
    EXPECT_EQ(c.notificationsDelivered, 6);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&a), S_OK);
    e->Release();
}

TEST_F(ScriptedEnumeratorTest, ClientMayUnregisterFromInsideItsCallback)
{
    IMMDeviceEnumerator* e = create();
    ASSERT_NE(e, nullptr);
    RecordingClient a, b;
    // The order matters: `a` has to be called first so that it can remove `b` before the turn of
    // `b` comes.
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(&a), S_OK);
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(&b), S_OK);
    // a removes itself and b: b must not be called by this fire.
    a.onDefault = [&] {
        // Calls back into the enumerator in the middle of a fire, so delivery must neither hold a
        // lock that this call needs nor rely on a client list that it changes.
        EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&a), S_OK);
        EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&b), S_OK);
    };
    // One client was called although two were registered when the fire began: the result counts
    // real deliveries.
    EXPECT_EQ(devices->fireDefaultDeviceChanged(eRender, eMultimedia, u"alpha"), 1);
    EXPECT_TRUE(b.defaults.empty());
    EXPECT_EQ(devices->counts().registeredClients, 0);
    e->Release();
}

}  // namespace
