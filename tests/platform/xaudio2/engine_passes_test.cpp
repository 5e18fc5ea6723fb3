// The engine's contract, pass by pass, on the manually pumped device: the test thread
// runs each processing pass and sees the mix, so BytesRequired, buffer endings,
// conversion, resampling, channel mapping and volume are checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_support.h"
#include "platform/xaudio2/engine_testing.h"
#include "platform/xaudio2/platform_audio.h"
#include "platform/xaudio2/sample_format.h"

namespace sonvelt::testing {
namespace {

// Runs the engine one processing pass at a time on the test's own thread. open() picks the device
// format and builds engine and mastering voice, voice() makes source voices and remembers them
// with their callbacks, submit() queues data, and pass() runs one pass and hands back its mix. A
// test that ends a source voice early goes through destroy(), which takes it off the list;
// otherwise TearDown would destroy it a second time.
class ManualEngine : public ::testing::Test {
protected:
    void SetUp() override { open(48000, 2); }
    // Takes things down from the inside out: source voices, then the mastering voice, then the
    // engine, and last the device choice, which is not tied to one engine and would carry over
    // into later tests.
    void TearDown() override
    {
        for (auto& [voice, callback] : voices_) {
            voice->DestroyVoice();
            // Marked after DestroyVoice has returned, so the endings of buffers still queued,
            // which arrive during that call, do not count as callbacks after destruction.
            callback->markDestroyed();
        }
        voices_.clear();
        // Null when creation failed in open() or when a test destroyed the mastering voice itself
        // and cleared the pointer.
        if (mastering_ != nullptr)
            mastering_->DestroyVoice();
        engine_.reset();
        SonveltUseDefaultDevice();
    }

    void open(unsigned rate, unsigned channels)
    {
        // The device has to be chosen before CreateMasteringVoice, which is the call that takes up
        // the choice; VoicesFollowANewMasteringFormat relies on the same order.
        SonveltUseManualDeviceForTesting(rate, channels);
        engine_ = createEngine();
        ASSERT_TRUE(engine_);
        ASSERT_EQ(engine_->CreateMasteringVoice(&mastering_), S_OK);
        // Kept in step with the device by hand: pass() sizes its buffer and cuts the mix by this
        // number.
        channels_ = channels;
    }

    // A failed creation is recorded without ending the test and comes back as null, so callers
    // check the result with ASSERT_NE before they use it.
    IXAudio2SourceVoice* voice(const WAVEFORMATEX& format, RecordingVoice* callback)
    {
        IXAudio2SourceVoice* created = nullptr;
        EXPECT_EQ(engine_->CreateSourceVoice(&created, &format, 0, 2.0f, callback), S_OK);
        if (created != nullptr) {
            // The recorder can learn its voice only once that exists. Nothing is missed in
            // between, because a voice gets no passes before Start.
            callback->attach(created);
            voices_.push_back({created, callback});
        }
        return created;
    }
    // A voice that is not in the list is left alone. The loop has to end right after the erase,
    // which invalidates the iterator.
    void destroy(IXAudio2SourceVoice* voice)
    {
        for (auto it = voices_.begin(); it != voices_.end(); ++it)
            if (it->first == voice) {
                voice->DestroyVoice();
                it->second->markDestroyed();
                voices_.erase(it);
                return;
            }
    }

    std::vector<float> pass()
    {
        std::size_t frames = 0;
        // Room for ten passes of 480 frames, of which one pass at 48 kHz fills a tenth. The engine
        // reports the frames it wrote and the vector is cut to them: 480 frames in stereo leave
        // 960 interleaved values.
        std::vector<float> mix(4800 * channels_);
        EXPECT_EQ(SonveltRunEnginePassForTesting(engine_.get(), mix.data(), &frames), S_OK);
        mix.resize(frames * channels_);
        return mix;
    }
    // Joins the mixes without a seam, so an index into the result is a position in time since the
    // first of these passes: frame 480 at 48 kHz is 10 ms in.
    std::vector<float> passes(int count)
    {
        std::vector<float> all;
        for (int i = 0; i < count; ++i) {
            auto mix = pass();
            all.insert(all.end(), mix.begin(), mix.end());
        }
        return all;
    }

    // The buffer carries a pointer into `bytes`, so callers keep that vector in a variable of
    // their own while the passes that play it run, rather than passing a temporary.
    static HRESULT submit(IXAudio2SourceVoice* voice, const std::vector<BYTE>& bytes, void* context, UINT32 flags = 0)
    {
        XAUDIO2_BUFFER buffer{};
        buffer.Flags = flags;
        buffer.AudioBytes = UINT32(bytes.size());
        buffer.pAudioData = bytes.data();
        buffer.pContext = context;
        return voice->SubmitSourceBuffer(&buffer, nullptr);
    }

    // Callbacks outlive the voices the fixture destroys in TearDown.
    RecordingVoice& recorder()
    {
        recorders_.push_back(std::make_unique<RecordingVoice>());
        return *recorders_.back();
    }

    // Held by pointer so that references from recorder() stay valid when the vector grows;
    // MixesAllVoices holds two at once. Declared ahead of engine_, the recorders are also
    // destroyed after it.
    std::vector<std::unique_ptr<RecordingVoice>> recorders_;
    EnginePtr engine_;
    IXAudio2MasteringVoice* mastering_ = nullptr;
    unsigned channels_ = 2;
    std::vector<std::pair<IXAudio2SourceVoice*, RecordingVoice*>> voices_;
};

// ---- the engine object ----------------------------------------------------------------

TEST(EngineObject, AnswersItsInterfacesAndCountsReferences)
{
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    void* unknown = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(engine.get()));
    void* again = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IXAudio2, &again), S_OK);
    EXPECT_EQ(again, engine.get());
    // The two queries above each added a reference to the one `engine` holds, which makes three;
    // the two releases bring it down to 2 and then 1.
    EXPECT_EQ(engine->Release(), 2u);
    EXPECT_EQ(engine->Release(), 1u);

    const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Starts out as a non-null value, so the null found below must have been written by the
    // refused query. The same trick is used for the voice pointers in the tests that follow.
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(engine->QueryInterface(other, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(engine->QueryInterface(IID_IXAudio2, nullptr), E_POINTER);
    // AddRef answers the new count: 2 here means that the refused queries left no reference
    // behind.
    EXPECT_EQ(engine->AddRef(), 2u);
    EXPECT_EQ(engine->Release(), 1u);
}

TEST(EngineObject, RefusesVoicesOutOfOrder)
{
    SonveltUseManualDeviceForTesting(48000, 2);
    void* object = nullptr;
    // Created by hand because the engine must not be initialized yet. One from createEngine()
    // already is: open() makes a mastering voice on it straight away, which is refused here.
    ASSERT_EQ(CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_INPROC_SERVER, IID_IXAudio2, &object), S_OK);
    EnginePtr engine(static_cast<IXAudio2*>(object));
    IXAudio2MasteringVoice* mastering = nullptr;
    EXPECT_EQ(engine->CreateMasteringVoice(&mastering), XAUDIO2_E_INVALID_CALL) << "before Initialize";
    EXPECT_EQ(mastering, nullptr);
    ASSERT_EQ(engine->Initialize(0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);

    const WAVEFORMATEX format = floatFormat(2, 48000);
    IXAudio2SourceVoice* source = reinterpret_cast<IXAudio2SourceVoice*>(0x1);
    EXPECT_EQ(engine->CreateSourceVoice(&source, &format), XAUDIO2_E_INVALID_CALL) << "without a mastering voice";
    EXPECT_EQ(source, nullptr);

    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    IXAudio2MasteringVoice* second = nullptr;
    EXPECT_EQ(engine->CreateMasteringVoice(&second), XAUDIO2_E_INVALID_CALL) << "one mastering voice per engine";
    EXPECT_EQ(second, nullptr);
    // Gives back the engine's one place for a mastering voice, so the next creation succeeds where
    // the one before was refused.
    mastering->DestroyVoice();
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK) << "again after the first is gone";
    mastering->DestroyVoice();
    SonveltUseDefaultDevice();
}

TEST_F(ManualEngine, NullPointersAreRefused)
{
    const WAVEFORMATEX format = floatFormat(2, 48000);
    EXPECT_EQ(engine_->CreateSourceVoice(nullptr, &format), E_POINTER);
    IXAudio2SourceVoice* source = reinterpret_cast<IXAudio2SourceVoice*>(0x1);
    EXPECT_EQ(engine_->CreateSourceVoice(&source, nullptr), E_POINTER);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(engine_->CreateMasteringVoice(nullptr), E_POINTER);
    EXPECT_EQ(engine_->RegisterForCallbacks(nullptr), E_INVALIDARG);

    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(format, &callback);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->SubmitSourceBuffer(nullptr), E_POINTER);
    // Eight bytes are announced with no data behind them. A null pointer with zero bytes is a
    // different case, which EmptyAndEndOfStreamBuffers shows to be accepted.
    XAUDIO2_BUFFER noData{};
    noData.AudioBytes = 8;
    EXPECT_EQ(v->SubmitSourceBuffer(&noData), E_POINTER);
    // These getters give no result to check; the test is that the calls return when there is
    // nowhere to write.
    v->GetVolume(nullptr);
    v->GetState(nullptr);
    mastering_->GetVolume(nullptr);
    EXPECT_TRUE(callback.ends().empty());
}

// Arguments the engine cannot honour are refused, never silently dropped: it applies
// every change at once (no operation sets to commit later) and takes no flags it does
// not implement.
TEST_F(ManualEngine, RefusesArgumentsItCannotHonour)
{
    const WAVEFORMATEX format = floatFormat(2, 48000);
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(format, &callback);
    ASSERT_NE(v, nullptr);
    constexpr UINT32 kDeferred = 1;
    // The calls run while the array is being filled, from top to bottom and on the same voice; the
    // loop below merely compares the stored answers. A new row therefore acts on whatever state
    // the rows above it left behind.
    struct Case {
        const char* call;
        HRESULT answer;
        HRESULT expected;
    } cases[] = {
        {"source SetVolume, deferred", v->SetVolume(0.5f, kDeferred), XAUDIO2_E_INVALID_CALL},
        {"master SetVolume, deferred", mastering_->SetVolume(0.5f, kDeferred), XAUDIO2_E_INVALID_CALL},
        {"Start, deferred", v->Start(0, kDeferred), XAUDIO2_E_INVALID_CALL},
        {"Start, a flag", v->Start(0x1), E_INVALIDARG},
        {"Stop, deferred", v->Stop(0, kDeferred), XAUDIO2_E_INVALID_CALL},
        {"Stop, an unknown flag", v->Stop(0x1), E_INVALIDARG},
        {"Stop, tails", v->Stop(XAUDIO2_PLAY_TAILS), S_OK},
        {"Initialize, a flag", engine_->Initialize(0x1), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.answer, c.expected);
    }
    float volume = 0.0f;
    // Read after both deferred SetVolume calls, so it shows that the voice still has the volume it
    // was created with.
    v->GetVolume(&volume);
    EXPECT_EQ(volume, 1.0f) << "a refused change changes nothing";

    IXAudio2SourceVoice* refused = reinterpret_cast<IXAudio2SourceVoice*>(0x1);
    EXPECT_EQ(engine_->CreateSourceVoice(&refused, &format, 0x8, 2.0f, &callback), E_INVALIDARG);
    EXPECT_EQ(refused, nullptr);
    RecordingVoice& steady = recorder();
    IXAudio2SourceVoice* noPitch = nullptr;
    // Made without voice(), which passes no flags and a ratio of 2. That is why the attaching and
    // the entry in voices_, by which TearDown finds it, are repeated here.
    EXPECT_EQ(engine_->CreateSourceVoice(&noPitch, &format, XAUDIO2_VOICE_NOPITCH, 1.0f, &steady), S_OK);
    if (noPitch != nullptr) {
        steady.attach(noPitch);
        voices_.push_back({noPitch, &steady});
    }
    IXAudio2MasteringVoice* second = reinterpret_cast<IXAudio2MasteringVoice*>(0x1);
    // A mastering voice already exists, so a second one would be refused with
    // XAUDIO2_E_INVALID_CALL in any case. E_INVALIDARG shows that the flag is judged before that.
    EXPECT_EQ(engine_->CreateMasteringVoice(&second, 0, 0, 0x1), E_INVALIDARG);
    EXPECT_EQ(second, nullptr);
}

// ---- formats --------------------------------------------------------------------------

// The one table of source formats that the scripted engine answers alike
// (tests/support/source_formats.h).
TEST_F(ManualEngine, AcceptsExactlyTheSupportedFormats)
{
    for (const SourceFormatCase& c : sourceFormatCases()) {
        SCOPED_TRACE(c.name);
        // Local to the loop body, which is long enough here: a voice that gets created is
        // destroyed in the same round and never started.
        RecordingVoice callback;
        IXAudio2SourceVoice* created = reinterpret_cast<IXAudio2SourceVoice*>(0x1);
        EXPECT_EQ(engine_->CreateSourceVoice(&created, &c.format, 0, 2.0f, &callback), c.answer);
        // The out pointer is checked in both directions: a voice for an accepted format, null for
        // a refused one, even though it went in non-null.
        EXPECT_EQ(created != nullptr, c.answer == S_OK);
        if (created != nullptr)
            created->DestroyVoice();
    }
}

// One format with the bytes of two stereo frames and the four values they must become. Integer
// samples are divided by half their range, so the lowest reaches exactly -1 while the highest
// stays one step short of 1, such as 127/128 for 8 bits and 32767/32768 for 16.
struct ConversionCase {
    const char* name;
    WAVEFORMATEX format;
    std::vector<BYTE> bytes;  // two stereo frames
    float expected[4];
};

TEST_F(ManualEngine, ConvertsEverySampleFormatToFloat)
{
    const ConversionCase cases[] = {
        {"unsigned 8",
         waveFormat(WAVE_FORMAT_PCM, 2, 48000, 8),
         {0x00, 0x80, 0xFF, 0xC0},
         {-1.0f, 0.0f, 127.0f / 128, 0.5f}},
        {"16",
         waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16),
         {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0xC0},
         {-1.0f, 0.0f, 32767.0f / 32768, -0.5f}},
        {"24",
         waveFormat(WAVE_FORMAT_PCM, 2, 48000, 24),
         {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
         {-1.0f, 0.5f, -1.0f / 8388608, 0.0f}},
        {"32",
         waveFormat(WAVE_FORMAT_PCM, 2, 48000, 32),
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00},
         {-1.0f, 0.5f, -0.5f, 0.0f}},
        {"float",
         floatFormat(2, 48000),
         toBytes(std::vector<float>{0.25f, -0.75f, 1.0f, -1.0f}),
         {0.25f, -0.75f, 1.0f, -1.0f}},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVoice& callback = recorder();
        IXAudio2SourceVoice* v = voice(c.format, &callback);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(submit(v, c.bytes, nullptr), S_OK);
        ASSERT_EQ(v->Start(), S_OK);
        const auto mix = pass();
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(mix[i], c.expected[i]) << "sample " << i;
        // The buffer covers two of the pass's 480 frames, so the other 478 must be exact zeros,
        // with no leftovers from the conversion.
        for (std::size_t i = 4; i < mix.size(); ++i)
            ASSERT_EQ(mix[i], 0.0f) << "silence after the buffer, sample " << i;
        // The fixture's engine serves all cases, and pass() returns the mix of its voices; without
        // this the earlier cases' voices would stay in it.
        destroy(v);
    }
}

// ---- passes, BytesRequired, submission inside the callback ------------------------------

TEST_F(ManualEngine, BytesRequiredIsWhatThePassNeedsBeyondTheQueue)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    std::vector<BYTE> block(1000 * 8, 0);  // 1000 frames; the pass is 480
    ASSERT_EQ(submit(v, block, nullptr), S_OK);

    // This pass must also leave the queue alone: the first figure below is 0 with 1000 frames
    // waiting, and the third is 440, which fits only if nothing was consumed here.
    pass();
    EXPECT_EQ(callback.passes(), 0) << "a stopped voice gets no passes";
    ASSERT_EQ(v->Start(), S_OK);
    // Nothing is submitted in answer to the requests, so the last two passes run short. The 440
    // frames missing in the third are not added to the fourth, which asks for one pass again.
    passes(4);
    // 1000 queued: 0; 520 left: 0; 40 left: 440 frames; nothing left: 480 frames.
    EXPECT_EQ(callback.required(), (std::vector<UINT32>{0, 0, 440 * 8, 480 * 8}));
}

TEST_F(ManualEngine, SubmissionFromInsideThePassPlaysInThatPass)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    // Exactly five passes of stereo noise. Since neighbouring samples differ, a shift, a gap or a
    // repeated block would break the comparison below, which a constant signal would hide.
    const auto signal = noiseSignal(480 * 5, 2);
    callback.feed(toBytes(signal));
    ASSERT_EQ(v->Start(), S_OK);
    const auto played = passes(5);
    // 480 frames of 8 bytes are 3840 bytes in each pass. The figure stays the same because what
    // the callback submits is used up in the pass that asked for it.
    EXPECT_EQ(callback.required(), std::vector<UINT32>(5, 480 * 8));
    EXPECT_EQ(played, signal) << "sample for sample";
    // One buffer per pass, and the fifth has already ended within the fifth pass, not at the start
    // of a sixth.
    EXPECT_EQ(callback.ends().size(), 5u);
}

TEST_F(ManualEngine, BytesRequiredCountsWholeSourceFrames)
{
    struct Case {
        WAVEFORMATEX format;
    } cases[] = {{waveFormat(WAVE_FORMAT_PCM, 2, 48000, 24)},
                 {waveFormat(WAVE_FORMAT_PCM, 6, 44100, 16)},
                 {waveFormat(WAVE_FORMAT_PCM, 1, 8000, 8)},
                 {floatFormat(3, 96000)}};
    for (const Case& c : cases) {
        // Copies: the packed record's fields cannot bind to references.
        const unsigned channels = c.format.nChannels, rate = c.format.nSamplesPerSec, bits = c.format.wBitsPerSample;
        SCOPED_TRACE(::testing::Message() << channels << " channels " << rate << " Hz " << bits << " bits");
        RecordingVoice& callback = recorder();
        IXAudio2SourceVoice* v = voice(c.format, &callback);
        ASSERT_NE(v, nullptr);
        // 60 passes play 0.6 s, so a full second leaves enough for the resampler's reserve on top.
        // The sample values do not matter, since only byte counts are checked.
        callback.feed(std::vector<BYTE>(c.format.nAvgBytesPerSec, 1));  // a second of signal
        ASSERT_EQ(v->Start(), S_OK);
        passes(60);
        const auto required = callback.required();
        ASSERT_EQ(required.size(), 60u);
        for (UINT32 r : required)
            EXPECT_EQ(r % c.format.nBlockAlign, 0u);
        // Once the voice has its reserve, it asks for what it plays: 40 passes' worth
        // over 40 passes, give or take one block of the resampler's consumption.
        double framesAsked = 0;
        // The first 20 passes are left out because the requests that build the reserve fall there.
        for (std::size_t i = 20; i < 60; ++i)
            framesAsked += double(required[i]) / c.format.nBlockAlign;
        const double sourceFramesPerPass = c.format.nSamplesPerSec / 100.0;
        // At 44100 Hz a pass plays 441 source frames, so 40 passes should ask for 17640, give or
        // take 8820. The wide margin is needed because a resampler may take its input in blocks
        // rather than evenly per pass.
        EXPECT_NEAR(framesAsked, 40 * sourceFramesPerPass, 0.2 * c.format.nSamplesPerSec);
        if (c.format.nSamplesPerSec == 48000) {
            EXPECT_EQ(required.back(), 480u * c.format.nBlockAlign) << "without resampling, exactly one pass";
        }
        destroy(v);
    }
}

// ---- resampling -----------------------------------------------------------------------

TEST_F(ManualEngine, ResamplesToTheMasteringRateWithoutGaps)
{
    for (unsigned rate : {44100u, 22050u, 96000u, 8000u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        RecordingVoice& callback = recorder();
        IXAudio2SourceVoice* v = voice(floatFormat(1, rate), &callback);
        ASSERT_NE(v, nullptr);
        callback.feed(toBytes(sineSignal(rate, 1, rate, 997.0, 0.5f)));  // one second
        ASSERT_EQ(v->Start(), S_OK);
        // 80 passes of 480 frames are 38400 output frames, which stays short of the fed second, so
        // the end of the signal never enters the comparison.
        const auto played = passes(80);  // 0.8 s, all fed by the callback's exact submissions
        EXPECT_EQ(callback.refusedSubmissions(), 0);
        // After the resampler's start-up, the output is the same sine at 48 kHz, on time
        // (both channels carry the mono source).
        double worst = 0;
        // Skips the first pass but goes on counting from the very start, so a delay counts as an
        // error too: one frame late shifts a 997 Hz sine by about 0.13 radians, up to 0.065 at
        // this amplitude, far above the limit of 0.002.
        for (std::size_t f = 480; f < played.size() / 2; ++f) {
            const double expected = 0.5 * std::sin(2.0 * M_PI * 997.0 * double(f) / 48000.0);
            worst = std::max({worst, std::fabs(played[2 * f] - expected), std::fabs(played[2 * f + 1] - expected)});
        }
        EXPECT_LT(worst, 2e-3);
        destroy(v);
    }
}

// ---- channels and volume -------------------------------------------------------------------

TEST_F(ManualEngine, MapsMonoToBothFrontChannels)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(1, 48000), &callback);
    ASSERT_NE(v, nullptr);
    const auto bytes = toBytes(std::vector<float>{0.5f, -0.25f});
    ASSERT_EQ(submit(v, bytes, nullptr), S_OK);
    ASSERT_EQ(v->Start(), S_OK);
    const auto mix = pass();
    // Both channels get the mono sample at full level, not halved, so two source frames become the
    // first four values of the mix.
    EXPECT_EQ(std::vector<float>(mix.begin(), mix.begin() + 4), (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f}));
}

TEST(ChannelMatrixTest, FoldsLayoutsSanely)
{
    using sonvelt::xaudio2::ChannelMatrix;
    // The expected values follow from weights that are scaled down until those of one output add
    // up to 1. Quad to stereo: front 1 and back 0.7071 add up to 1.7071, giving 0.5858 and 0.4142.
    // With the centre as well, 5.1 to stereo has 2.4142, so centre and back each give 0.2929. The
    // scaling is per output: in 7.1 to 5.1 the channels that take in nothing else pass unchanged.
    struct Case {
        const char* name;
        unsigned in, out;
        std::vector<float> frame;     // one input frame
        std::vector<float> expected;  // one output frame
    } cases[] = {
        {"stereo to mono averages", 2, 1, {0.5f, 0.25f}, {0.375f}},
        {"stereo to 5.1 keeps the front pair", 2, 6, {0.5f, -0.5f}, {0.5f, -0.5f, 0, 0, 0, 0}},
        {"quad to stereo folds the back pair", 4, 2, {1.0f, 0.0f, 0.0f, 0.0f}, {0.5857864f, 0.0f}},
        {"quad to stereo: back right to right", 4, 2, {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.4142136f}},
        {"5.1 to stereo: centre to both, LFE dropped", 6, 2, {0, 0, 1.0f, 1.0f, 0, 0}, {0.2928932f, 0.2928932f}},
        {"5.1 to stereo: back left to left only", 6, 2, {0, 0, 0, 0, 1.0f, 0}, {0.2928932f, 0.0f}},
        {"5.1 full scale stays within 1", 6, 2, {1, 1, 1, 1, 1, 1}, {1.0f, 1.0f}},
        {"7.1 to 5.1 folds the sides", 8, 6, {0, 0, 0, 0, 0, 0, 1.0f, 0}, {0.4142136f, 0, 0, 0, 0, 0}},
        {"7.1 to 5.1 keeps what 5.1 has", 8, 6, {0, 0, 0, 0.5f, 0, 0.25f, 0, 0}, {0, 0, 0, 0.5f, 0, 0.25f}},
        {"5.1 to mono, LFE dropped", 6, 1, {1.0f, 0, 0, 1.0f, 0, 0}, {0.5f / 2.0606602f}},
        {"mono to 5.1", 1, 6, {0.5f}, {0.5f, 0.5f, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMatrix matrix;
        matrix.configure(c.in, c.out);
        // Filled with a value no case expects, so an output that apply() left unwritten would fail
        // instead of passing as silence.
        std::vector<float> out(c.out, -9.0f);
        matrix.apply(c.frame.data(), 1, out.data());
        for (unsigned i = 0; i < c.out; ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-6) << "output " << i;
    }
}

TEST_F(ManualEngine, AppliesVoiceAndMasterVolume)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    // Four passes' worth of a constant 0.5, of which three are played, so a change in the mix
    // comes from a volume and not from the signal running out.
    callback.feed(toBytes(std::vector<float>(480 * 2 * 4, 0.5f)));
    ASSERT_EQ(v->SetVolume(0.5f), S_OK);
    float volume = 0;
    v->GetVolume(&volume);
    EXPECT_EQ(volume, 0.5f);
    ASSERT_EQ(v->Start(), S_OK);
    pass();  // the gain glides to the new value over the first pass
    auto mix = pass();
    // 0.5 times the voice's 0.5. The first and last sample agree, so the glide ended within the
    // pass before.
    EXPECT_EQ(mix.front(), 0.25f);
    EXPECT_EQ(mix.back(), 0.25f);

    ASSERT_EQ(mastering_->SetVolume(0.5f), S_OK);
    mastering_->GetVolume(&volume);
    EXPECT_EQ(volume, 0.5f);
    mix = pass();
    // 0.25 times the master's 0.5, checked on the first sample: the master volume holds from the
    // start of the next pass, with no pass for gliding in between.
    EXPECT_EQ(mix.front(), 0.125f);

    // A NaN fails every ordinary range comparison, so it has to be refused explicitly; let
    // through, it would turn the samples it multiplies into NaN.
    EXPECT_EQ(v->SetVolume(std::numeric_limits<float>::quiet_NaN()), E_INVALIDARG);
    v->GetVolume(&volume);
    EXPECT_EQ(volume, 0.5f) << "a refused volume leaves the last one";
}

TEST_F(ManualEngine, MixesAllVoices)
{
    RecordingVoice& a = recorder();
    RecordingVoice& b = recorder();
    IXAudio2SourceVoice* va = voice(floatFormat(2, 48000), &a);
    IXAudio2SourceVoice* vb = voice(floatFormat(1, 48000), &b);
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    // 960 stereo values and 480 mono values are both 480 frames, so each voice fills the whole
    // pass. The levels and their sum, 0.375, are exact in binary, which allows comparing for
    // equality.
    a.feed(toBytes(std::vector<float>(960, 0.25f)));
    b.feed(toBytes(std::vector<float>(480, 0.125f)));
    ASSERT_EQ(va->Start(), S_OK);
    ASSERT_EQ(vb->Start(), S_OK);
    const auto mix = pass();
    for (float s : mix)
        ASSERT_EQ(s, 0.375f);
}

// ---- buffers end exactly once ------------------------------------------------------------

TEST_F(ManualEngine, EveryBufferEndsOnceWhenPlayedFlushedOrDestroyed)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    const auto block = toBytes(std::vector<float>(300 * 2, 0.5f));
    // Used for their addresses alone, which tell the buffers apart in the callbacks; the values
    // are never read. Three are played, three flushed and three still queued when the voice is
    // destroyed.
    int contexts[9];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(submit(v, block, &contexts[i]), S_OK);
    ASSERT_EQ(v->Start(), S_OK);
    passes(2);  // 960 frames: the three 300-frame buffers play out
    EXPECT_EQ(callback.ends(), (std::vector<void*>{&contexts[0], &contexts[1], &contexts[2]}));
    EXPECT_EQ(callback.starts(), callback.ends());

    for (int i = 3; i < 6; ++i)
        ASSERT_EQ(submit(v, block, &contexts[i]), S_OK);
    ASSERT_EQ(v->FlushSourceBuffers(), S_OK);
    const auto afterFlush = pass();
    for (float s : afterFlush)
        ASSERT_EQ(s, 0.0f) << "flushed audio is not played";
    // The voice is still running, so the flushed buffers' endings are looked for after the next
    // pass. FlushWithoutPassesEndsBuffersAtOnce covers the case where no pass will come.
    EXPECT_EQ(callback.ends().size(), 6u);

    for (int i = 6; i < 9; ++i)
        ASSERT_EQ(submit(v, block, &contexts[i]), S_OK);
    destroy(v);
    const auto counts = callback.endCounts();
    // The last three end during DestroyVoice itself, with no further pass. The map has nine
    // entries, so no ending carried an unknown context, and the counts below rule out a second
    // ending for any of them.
    ASSERT_EQ(counts.size(), 9u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(counts.at(&contexts[i]), 1) << "buffer " << i;
    EXPECT_EQ(callback.callbacksAfterDestroy(), 0);
}

TEST_F(ManualEngine, FlushWithoutPassesEndsBuffersAtOnce)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    int context = 0;
    const auto bytes = toBytes(std::vector<float>(96, 0.5f));
    ASSERT_EQ(submit(v, bytes, &context), S_OK);
    mastering_->DestroyVoice();  // no device, no passes
    // Cleared so that TearDown does not destroy the mastering voice again.
    mastering_ = nullptr;
    ASSERT_EQ(v->FlushSourceBuffers(), S_OK);
    EXPECT_EQ(callback.ends(), std::vector<void*>{&context});
}

TEST_F(ManualEngine, StopKeepsQueuedBuffersAndStartResumesThem)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    // 700 frames do not fit one pass: the first plays 480, and 220 are left for after the restart.
    const auto signal = noiseSignal(700, 2);
    int context = 0;
    const auto bytes = toBytes(signal);
    ASSERT_EQ(submit(v, bytes, &context), S_OK);
    ASSERT_EQ(v->Start(), S_OK);
    const auto first = pass();
    ASSERT_EQ(v->Stop(), S_OK);
    const int passesBefore = callback.passes();
    const auto stopped = passes(3);
    EXPECT_EQ(callback.passes(), passesBefore) << "no passes while stopped";
    for (float s : stopped)
        ASSERT_EQ(s, 0.0f);
    XAUDIO2_VOICE_STATE state{};
    v->GetState(&state);
    // A buffer that has been played in part still counts as queued and stays the current one until
    // its last frame is out.
    EXPECT_EQ(state.BuffersQueued, 1u);
    EXPECT_EQ(state.pCurrentBufferContext, &context);
    // Counted in frames, not in single values: one stereo pass gives 480, not 960, and the three
    // passes while stopped add nothing.
    EXPECT_EQ(state.SamplesPlayed, 480u);
    EXPECT_TRUE(callback.ends().empty());

    ASSERT_EQ(v->Start(), S_OK);
    const auto rest = pass();
    std::vector<float> played(first);
    // Takes the 220 remaining frames, two values each; the rest of that pass lies beyond the
    // signal and is not compared.
    played.insert(played.end(), rest.begin(), rest.begin() + 220 * 2);
    EXPECT_EQ(played, signal) << "resumes where it stopped";
    EXPECT_EQ(callback.ends(), std::vector<void*>{&context});
}

TEST_F(ManualEngine, RefusedBuffersNeverEnd)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16), &callback);
    ASSERT_NE(v, nullptr);
    // 16-bit stereo has 4 bytes a frame, so this is 100 frames. The cases below are measured
    // against that: 6 bytes are one and a half frames, a region from 90 with length 20 ends at
    // 110, and a start at 101 lies past the end.
    std::vector<BYTE> data(400, 0);
    struct Case {
        const char* name;
        void (*edit)(XAUDIO2_BUFFER&);
    } cases[] = {
        {"not whole frames", [](XAUDIO2_BUFFER& b) { b.AudioBytes = 6; }},
        {"loops", [](XAUDIO2_BUFFER& b) { b.LoopCount = 1; }},
        {"unknown flag", [](XAUDIO2_BUFFER& b) { b.Flags = 0x1; }},
        {"play region past the end", [](XAUDIO2_BUFFER& b) { b.PlayBegin = 90, b.PlayLength = 20; }},
        {"play begin past the end", [](XAUDIO2_BUFFER& b) { b.PlayBegin = 101; }},
    };
    int context = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XAUDIO2_BUFFER buffer{};
        buffer.AudioBytes = UINT32(data.size());
        buffer.pAudioData = data.data();
        buffer.pContext = &context;
        c.edit(buffer);
        EXPECT_TRUE(FAILED(v->SubmitSourceBuffer(&buffer)));
    }
    // One whole frame and otherwise plain, so the buffer itself gives no reason for a refusal;
    // what is refused is the second argument being there at all.
    XAUDIO2_BUFFER wmaShaped{};
    wmaShaped.AudioBytes = 4;
    wmaShaped.pAudioData = data.data();
    EXPECT_EQ(v->SubmitSourceBuffer(&wmaShaped, reinterpret_cast<const XAUDIO2_BUFFER_WMA*>(&data)),
              XAUDIO2_E_INVALID_CALL);

    // The queue holds 64 buffers; the 65th is refused.
    std::vector<int> queued(XAUDIO2_MAX_QUEUED_BUFFERS + 1);
    // The voice is never started, so nothing leaves the queue while it fills. That all of these
    // fit also shows that the refused buffers above took no place in it.
    for (UINT32 i = 0; i < XAUDIO2_MAX_QUEUED_BUFFERS; ++i)
        ASSERT_EQ(submit(v, data, &queued[i]), S_OK) << i;
    EXPECT_EQ(submit(v, data, &queued.back()), XAUDIO2_E_INVALID_CALL);
    destroy(v);
    const auto counts = callback.endCounts();
    // Destroying the voice ends the accepted buffers and no others: neither the context shared by
    // the refused cases nor that of the one too many turns up.
    EXPECT_EQ(counts.size(), std::size_t(XAUDIO2_MAX_QUEUED_BUFFERS));
    EXPECT_EQ(counts.count(&context), 0u);
    EXPECT_EQ(counts.count(&queued.back()), 0u);
}

TEST_F(ManualEngine, EmptyAndEndOfStreamBuffers)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    int empty = 0, last = 0;
    XAUDIO2_BUFFER nothing{};
    nothing.pContext = &empty;
    ASSERT_EQ(v->SubmitSourceBuffer(&nothing), S_OK) << "a zero-byte buffer is accepted and ends when reached";
    const auto bytes = toBytes(std::vector<float>(20, 0.5f));
    ASSERT_EQ(submit(v, bytes, &last, XAUDIO2_END_OF_STREAM), S_OK);
    ASSERT_EQ(v->Start(), S_OK);
    const auto mix = pass();
    // The empty buffer ahead costs no time, so the second one sounds from the first sample. Its 20
    // values are ten stereo frames, which makes index 20 the first silent one.
    EXPECT_EQ(mix[0], 0.5f);
    EXPECT_EQ(mix[20], 0.0f);
    EXPECT_EQ(callback.ends(), (std::vector<void*>{&empty, &last}));
    EXPECT_EQ(callback.streamEnds(), 1);
}

TEST_F(ManualEngine, PlayRegionPlaysOnlyThatPart)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(1, 48000), &callback);
    ASSERT_NE(v, nullptr);
    const std::vector<float> samples = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const auto bytes = toBytes(samples);
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = UINT32(bytes.size());
    buffer.pAudioData = bytes.data();
    // Both fields count frames: starting at 1 for 3 frames picks 0.2, 0.3 and 0.4. Each appears
    // twice in the stereo mix, and silence follows directly, without the 0.5 that lies outside the
    // region.
    buffer.PlayBegin = 1;
    buffer.PlayLength = 3;
    ASSERT_EQ(v->SubmitSourceBuffer(&buffer), S_OK);
    ASSERT_EQ(v->Start(), S_OK);
    const auto mix = pass();
    EXPECT_EQ(std::vector<float>(mix.begin(), mix.begin() + 8),
              (std::vector<float>{0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f, 0.0f, 0.0f}));
}

// ---- engine callbacks ----------------------------------------------------------------------

TEST_F(ManualEngine, EngineCallbacksComeOncePerPassWhileRegistered)
{
    CountingEngineCallback callback;
    ASSERT_EQ(engine_->RegisterForCallbacks(&callback), S_OK);
    // The second registration must not add a second entry: with one, three passes would bring six
    // starts, and a single unregistration might not be enough to silence the callback.
    ASSERT_EQ(engine_->RegisterForCallbacks(&callback), S_OK) << "registering twice is harmless";
    passes(3);
    EXPECT_EQ(callback.starts.load(), 3);
    EXPECT_EQ(callback.ends.load(), 3);
    engine_->UnregisterForCallbacks(&callback);
    passes(2);
    EXPECT_EQ(callback.starts.load(), 3);
    EXPECT_EQ(callback.errors.load(), 0);
}

TEST_F(ManualEngine, VoicesFollowANewMasteringFormat)
{
    RecordingVoice& callback = recorder();
    IXAudio2SourceVoice* v = voice(floatFormat(2, 48000), &callback);
    ASSERT_NE(v, nullptr);
    // The source voice stays alive while the mastering voice under it is replaced, so its
    // resampling and channel mapping have to be set up anew for 24 kHz mono.
    mastering_->DestroyVoice();
    SonveltUseManualDeviceForTesting(24000, 1);
    ASSERT_EQ(engine_->CreateMasteringVoice(&mastering_), S_OK);
    channels_ = 1;
    // 4800 values are 2400 stereo frames, 50 ms at 48 kHz. Three passes play 30 ms, which leaves
    // the rest for the resampler to read ahead.
    callback.feed(toBytes(std::vector<float>(4800, 0.5f)));
    ASSERT_EQ(v->Start(), S_OK);
    const auto mix = passes(3);
    ASSERT_EQ(mix.size(), 720u) << "10 ms passes at the new rate, mono";
    EXPECT_NEAR(mix.back(), 0.5f, 1e-3) << "stereo 48 kHz resampled and averaged into mono 24 kHz";
    // The request is counted at the source's rate, not the device's: 10 ms are 240 frames in the
    // mix but 480 in the source. It may be larger, since a resampler needs some input ahead.
    EXPECT_GE(callback.required().front(), 480u * 8) << "the first pass asks for at least 10 ms of source frames";
}

}  // namespace
}  // namespace sonvelt::testing
