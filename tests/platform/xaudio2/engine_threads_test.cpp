// The engine on its own processing thread, with the WAV-file device (real time,
// paced by a timer): what is played lands in the file sample for sample, the file is
// a valid WAV file when finished, and voices created, fed and destroyed from several
// threads at once never see a callback after DestroyVoice and end every buffer once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "engine_test_support.h"
#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::testing {
namespace {

std::string tempPath(const char* name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".wav";
}

class WavDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = tempPath("sonvelt-engine");
        ASSERT_TRUE(SonveltUseWavFileDevice(path_.c_str(), 48000, 2));
    }
    void TearDown() override
    {
        SonveltUseDefaultDevice();
        ::unlink(path_.c_str());
    }

    std::vector<float> readFile(SF_INFO* info)
    {
        *info = SF_INFO{};
        SNDFILE* file = sf_open(path_.c_str(), SFM_READ, info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        if (file == nullptr)
            return {};
        std::vector<float> samples(std::size_t(info->frames) * info->channels);
        sf_readf_float(file, samples.data(), info->frames);
        sf_close(file);
        return samples;
    }

    // An engine on the WAV device with its mastering voice and one 48 kHz stereo float
    // voice, `callback` attached to it; the test takes them down.
    template <typename Callback>
    void openVoice(EnginePtr* engine, IXAudio2MasteringVoice** mastering, Callback* callback,
                   IXAudio2SourceVoice** voice)
    {
        *engine = createEngine();
        ASSERT_TRUE(*engine);
        ASSERT_EQ((*engine)->CreateMasteringVoice(mastering), S_OK);
        const WAVEFORMATEX format = floatFormat(2, 48000);
        ASSERT_EQ((*engine)->CreateSourceVoice(voice, &format, 0, 2.0f, callback), S_OK);
        callback->attach(*voice);
    }

    std::string path_;
};

TEST_F(WavDevice, RecordsWhatWasPlayedIntoAValidFile)
{
    char name[128];
    const std::size_t length = SonveltDescribeOutputDevice(name, sizeof name);
    EXPECT_EQ(std::string(name), path_.substr(path_.find_last_of('/') + 1));
    EXPECT_EQ(length, std::string(name).size());

    const auto signal = noiseSignal(48000 / 4, 2);
    {
        EnginePtr engine = createEngine();
        ASSERT_TRUE(engine);
        IXAudio2MasteringVoice* mastering = nullptr;
        ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
        RecordingVoice callback;
        IXAudio2SourceVoice* voice = nullptr;
        const WAVEFORMATEX format = floatFormat(2, 48000);
        ASSERT_EQ(engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback), S_OK);
        callback.attach(voice);
        callback.feed(toBytes(signal));
        ASSERT_EQ(voice->Start(), S_OK);
        ASSERT_TRUE(waitUntil([&] { return callback.fedAll(); }));
        const int fedAt = callback.passes();
        ASSERT_TRUE(waitUntil([&] { return callback.passes() > fedAt + 3; }));  // played out
        voice->DestroyVoice();
        callback.markDestroyed();
        mastering->DestroyVoice();
        EXPECT_EQ(callback.callbacksAfterDestroy(), 0);
    }
    SonveltUseDefaultDevice();  // finishes the file

    SF_INFO info;
    const auto recorded = readFile(&info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        ++first;
    ASSERT_LE(first + signal.size(), recorded.size()) << "the whole signal is in the file";
    EXPECT_EQ(first % 2, 0u) << "frames stay whole";
    EXPECT_EQ(std::vector<float>(recorded.begin() + first, recorded.begin() + first + signal.size()), signal);
}

// A reader may look at the file while it is being written: it is a valid WAV file
// whose header counts all but at most the last second (plus the pass under way).
TEST_F(WavDevice, FileIsValidWhileItIsWritten)
{
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;
    RecordingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVoice(&engine, &mastering, &callback, &voice));
    callback.feed(toBytes(noiseSignal(48000 * 5, 2)));
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return callback.passes() > 250; }));  // 2.5 s played
    SF_INFO info{};
    SNDFILE* file = sf_open(path_.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    const int passes = callback.passes();
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_GE(info.frames, sf_count_t(48000) * 2 - 480 * 2) << "the header is at most a second behind";
    EXPECT_LE(info.frames, sf_count_t(480) * (passes + 1));
    voice->DestroyVoice();
    callback.markDestroyed();
    mastering->DestroyVoice();
    engine.reset();

    SonveltUseDefaultDevice();  // finishes the file
    const auto recorded = readFile(&info);
    EXPECT_GE(info.frames, sf_count_t(480) * passes) << "finished, the header counts everything";
}

// With no voice started the engine parks (no passes), and the device still writes the
// silence of the wait: what plays after a stop lands in the file as far from what
// played before as the wait was long.
TEST_F(WavDevice, ParkedEngineKeepsTheFilesTimeline)
{
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    CountingEngineCallback engineCallback;
    ASSERT_EQ(engine->RegisterForCallbacks(&engineCallback), S_OK);
    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    RecordingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    const WAVEFORMATEX format = floatFormat(2, 48000);
    ASSERT_EQ(engine->CreateSourceVoice(&voice, &format, 0, 2.0f, &callback), S_OK);
    callback.attach(voice);
    const auto burst = noiseSignal(4800, 2);  // 100 ms
    callback.feed(toBytes(burst));
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return callback.fedAll(); }));
    ASSERT_TRUE(waitUntil([&] { return callback.passes() > 20; }));
    ASSERT_EQ(voice->Stop(), S_OK);
    const auto stoppedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
    const int parkedPasses = engineCallback.starts.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(engineCallback.starts.load(), parkedPasses) << "no passes while nothing plays";
    callback.feed(toBytes(burst));
    const auto startedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return callback.fedAll(); }));
    const int fedAt = callback.passes();
    ASSERT_TRUE(waitUntil([&] { return callback.passes() > fedAt + 3; }));
    voice->DestroyVoice();
    callback.markDestroyed();
    mastering->DestroyVoice();
    engine->UnregisterForCallbacks(&engineCallback);
    engine.reset();
    SonveltUseDefaultDevice();

    SF_INFO info;
    const auto recorded = readFile(&info);
    std::vector<std::size_t> onsets;  // frames where a burst begins after silence
    std::size_t silent = 48000;
    for (std::size_t f = 0; f < recorded.size() / 2; ++f) {
        const bool quiet = recorded[2 * f] == 0.0f && recorded[2 * f + 1] == 0.0f;
        if (!quiet && silent >= 4800)
            onsets.push_back(f);
        silent = quiet ? silent + 1 : 0;
    }
    ASSERT_EQ(onsets.size(), 2u);
    const double apart = double(onsets[1] - onsets[0]) / 48000.0;
    const double waited = std::chrono::duration<double>(startedAt - stoppedAt).count();
    // The first burst began up to a few passes before the stop; the second within a few
    // passes after the start.
    EXPECT_GT(apart, waited);
    EXPECT_LT(apart, waited + 0.4);
}

TEST_F(WavDevice, VoicesOutliveTheEngineUntilDestroyed)
{
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;
    RecordingVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVoice(&engine, &mastering, &callback, &voice));
    std::vector<BYTE> data(48000 * 8, 0);  // a second: still queued when the engine goes
    int context = 0;
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = UINT32(data.size());
    buffer.pAudioData = data.data();
    buffer.pContext = &context;
    ASSERT_EQ(voice->SubmitSourceBuffer(&buffer), S_OK);
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return callback.passes() > 2; }));

    engine.reset();  // the last reference: processing stops, the voices stay valid
    const int passes = callback.passes();
    EXPECT_TRUE(callback.ends().empty());
    voice->DestroyVoice();
    callback.markDestroyed();
    EXPECT_EQ(callback.ends(), std::vector<void*>{&context}) << "ended by DestroyVoice";
    EXPECT_EQ(callback.passes(), passes);
    mastering->DestroyVoice();
}

// A file written in real time is never late by a few milliseconds: the thread that
// serves it keeps ordinary scheduling (real-time scheduling is for a server's stream
// that the thread falls behind, see the daemon-backed tests).
TEST_F(WavDevice, ProcessingThreadKeepsOrdinaryScheduling)
{
    EnginePtr engine;
    IXAudio2MasteringVoice* mastering = nullptr;
    PolicyVoice callback;
    IXAudio2SourceVoice* voice = nullptr;
    ASSERT_NO_FATAL_FAILURE(openVoice(&engine, &mastering, &callback, &voice));
    ASSERT_EQ(voice->Start(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return callback.passes() > 3; }));
    EXPECT_EQ(callback.policy(), SCHED_OTHER);
    voice->DestroyVoice();
    callback.markDestroyed();
    mastering->DestroyVoice();
}

TEST(WavDeviceSelection, RefusesPathsItCannotWrite)
{
    EXPECT_FALSE(SonveltUseWavFileDevice(nullptr, 0, 0));
    EXPECT_FALSE(SonveltUseWavFileDevice("", 0, 0));
    EXPECT_FALSE(SonveltUseWavFileDevice("/nonexistent-directory/out.wav", 48000, 2));
}

TEST(WavDeviceSelection, DescribesTheFileWithinTheBuffer)
{
    const std::string path = tempPath("sonvelt-name");
    ASSERT_TRUE(SonveltUseWavFileDevice(path.c_str(), 44100, 1));
    const std::string expected = path.substr(path.find_last_of('/') + 1);
    char small[6];
    EXPECT_EQ(SonveltDescribeOutputDevice(small, sizeof small), expected.size());
    EXPECT_EQ(std::string(small), expected.substr(0, 5)) << "truncated and terminated";
    EXPECT_EQ(SonveltDescribeOutputDevice(nullptr, 0), expected.size());

    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    EXPECT_EQ(engine->CreateMasteringVoice(&mastering, 2, 0), XAUDIO2_E_INVALID_CALL)
        << "the file's channel count is fixed";
    EXPECT_EQ(mastering, nullptr);
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);
    mastering->DestroyVoice();
    SonveltUseDefaultDevice();
    ::unlink(path.c_str());
}

// Several threads create, feed, flush, stop and destroy voices on one engine while
// its processing thread runs passes, and one more thread brings whole engines up and
// down. Meant to run under ThreadSanitizer as well.
TEST_F(WavDevice, ConcurrentVoiceLifecyclesEndEveryBufferOnceAndNothingAfterDestroy)
{
    EnginePtr engine = createEngine();
    ASSERT_TRUE(engine);
    IXAudio2MasteringVoice* mastering = nullptr;
    ASSERT_EQ(engine->CreateMasteringVoice(&mastering), S_OK);

    constexpr int kThreads = 4;
    constexpr int kCycles = 25;
    struct Cycle {
        std::unique_ptr<RecordingVoice> callback = std::make_unique<RecordingVoice>();
        std::vector<BYTE> direct = std::vector<BYTE>(480 * 4, 0);
        int contexts[3] = {};
        int accepted = 0;
    };
    std::vector<std::vector<Cycle>> cycles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        cycles[t].resize(kCycles);
        threads.emplace_back([&, t] {
            std::mt19937 random(unsigned(t) * 7919u + 1u);
            const WAVEFORMATEX formats[] = {floatFormat(2, 48000), waveFormat(WAVE_FORMAT_PCM, 1, 44100, 16),
                                            waveFormat(WAVE_FORMAT_PCM, 6, 96000, 24)};
            for (Cycle& cycle : cycles[t]) {
                const WAVEFORMATEX& format = formats[random() % 3];
                IXAudio2SourceVoice* voice = nullptr;
                if (engine->CreateSourceVoice(&voice, &format, 0, 2.0f, cycle.callback.get()) != S_OK) {
                    ADD_FAILURE() << "voice refused";
                    return;
                }
                cycle.callback->attach(voice);
                cycle.callback->setPassDelay(std::chrono::microseconds(random() % 2 * 500));
                cycle.callback->feed(std::vector<BYTE>(format.nAvgBytesPerSec / 10, 0));
                cycle.direct.resize(std::size_t(format.nBlockAlign) * 200);
                for (int& context : cycle.contexts) {
                    XAUDIO2_BUFFER buffer{};
                    buffer.AudioBytes = UINT32(cycle.direct.size());
                    buffer.pAudioData = cycle.direct.data();
                    buffer.pContext = &context;
                    cycle.accepted += voice->SubmitSourceBuffer(&buffer) == S_OK;
                }
                voice->Start();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
                switch (random() % 3) {
                case 0: voice->FlushSourceBuffers(); break;
                case 1: voice->Stop(); break;
                default: break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                voice->DestroyVoice();
                cycle.callback->markDestroyed();
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 10; ++i) {
            EnginePtr other = createEngine();
            IXAudio2MasteringVoice* otherMastering = nullptr;
            if (!other || other->CreateMasteringVoice(&otherMastering) != S_OK) {
                ADD_FAILURE() << "second engine refused";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            otherMastering->DestroyVoice();
        }
    });
    for (auto& thread : threads)
        thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray callback

    for (int t = 0; t < kThreads; ++t)
        for (int c = 0; c < kCycles; ++c) {
            SCOPED_TRACE(::testing::Message() << "thread " << t << " cycle " << c);
            const Cycle& cycle = cycles[t][c];
            EXPECT_EQ(cycle.callback->callbacksAfterDestroy(), 0);
            EXPECT_EQ(cycle.accepted, 3);
            const auto counts = cycle.callback->endCounts();
            for (const int& context : cycle.contexts)
                EXPECT_EQ(counts.count(const_cast<int*>(&context)) ? counts.at(const_cast<int*>(&context)) : 0, 1);
            for (void* block : cycle.callback->submitted())
                EXPECT_EQ(counts.count(block) ? counts.at(block) : 0, 1);
            EXPECT_EQ(counts.size(), cycle.callback->submitted().size() + 3) << "nothing else ended";
        }
    mastering->DestroyVoice();
}

}  // namespace
}  // namespace sonvelt::testing
