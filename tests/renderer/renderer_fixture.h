// Fixture for the renderer's tests: a renderer built on the scripted engine and
// enumerator, with the test host's component host, clock, stream descriptor and client
// port, and helpers that bring it to a given stream state. Test thread only; the
// renderer's feeder thread runs as in production.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/assertions.h"
#include "host/testing/test_host.h"
#include "platform/testing/scripted_engine.h"
#include "platform/testing/scripted_enumerator.h"
#include "renderer/renderer.h"
#include "tests/renderer/log_capture/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/wait.h"

namespace sonvelt::testing {

// Every line the renderer logged since the last call (needs the capture library on
// LD_LIBRARY_PATH; CTest sets it).
inline std::vector<CapturedLogLine> takeLog()
{
    std::vector<CapturedLogLine> lines;
    void* library = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        return lines;
    auto take = reinterpret_cast<SonveltTestLogTakeFunction>(dlsym(library, "SonveltTestLogTake"));
    if (take != nullptr)
        take(&lines);
    dlclose(library);
    return lines;
}

inline std::vector<std::string> messages(const std::vector<CapturedLogLine>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(l.message);
    return out;
}

class RendererFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        QAV::Logger::instance();  // bind the capture library before anything logs
        takeLog();
        audio = &ScriptedAudio::install();
        enumerator = &ScriptedEnumerator::install();
        renderer = new QAV::Sonvelt(&pluginHost);
    }

    void TearDown() override
    {
        if (renderer != nullptr) {
            if (created)
                component()->destroy();
            renderer->release();
            renderer = nullptr;
        }
        giveBackUntaken();
        EXPECT_EQ(ledger.releaseFaults(), "");
        ScriptedEnumerator::uninstall();
        ScriptedAudio::uninstall();
    }

    // Buffers the renderer never took stay with the client port: give them back.
    void giveBackUntaken()
    {
        client.setAskHook({});
        QAV::PropertyValue left;
        while (client.getProperty(QAV::PROPERTY_NEXT_BUFFER, &left))
            static_cast<QAV::MediaBuffer*>(left.payload.pointer)->release();
    }

    QAV::ComponentInterface* component() { return static_cast<QAV::ComponentInterface*>(renderer); }
    QAV::OutputInterface* output() { return static_cast<QAV::OutputInterface*>(renderer); }
    QAV::Sonvelt::AudioPort* port() { return renderer->audioPort; }

    // Waits until the feeder has finished `count` passes that began after this call (the
    // pass in progress, if any, does not count), waking it from its idle waits so that
    // this takes milliseconds. Whatever the feeder would do about the state the test set
    // up, it has done by then: a test asserts "nothing happened" after this, not after a
    // sleep.
    bool feederPassesFinish(std::uint64_t count = 2)
    {
        const std::uint64_t target = renderer->finishedFeederPasses.load() + 1 + count;
        return waitUntil([&] {
            renderer->wakeFeeder();
            return renderer->finishedFeederPasses.load() >= target;
        });
    }

    bool create()
    {
        created = true;
        return component()->create(&host);
    }

    // Opens the port for a stream of the given sample subtype and attaches the client port.
    void openAndAttach(std::int32_t subtype = QAV::SUBTYPE_FLOAT)
    {
        format.subtype = subtype;
        format.mediaType = QAV::MEDIA_TYPE_AUDIO;
        ASSERT_EQ(output()->openPort(QAV::MEDIA_TYPE_AUDIO, &format, &descriptor), port());
        QAV::PropertyValue attach;
        attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
        ASSERT_TRUE(port()->sendEvent(QAV::EVENT_ATTACH, &attach));
    }

    bool setFormat(std::uint32_t rate, std::uint32_t channels, std::uint32_t bits)
    {
        QAV::AudioProperties properties;
        properties.sampleRate = rate;
        properties.channels = channels;
        properties.bitsPerSample = bits;
        QAV::PropertyValue value;
        value.setKind(QAV::PropertyKind::PropertiesRef);
        value.payload.properties = &properties;
        return port()->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value);
    }

    // create, open, attach, describe: a Ready stream with a stopped voice.
    void readyStream(std::int32_t subtype = QAV::SUBTYPE_FLOAT, std::uint32_t rate = 48000, std::uint32_t channels = 2,
                     std::uint32_t bits = 32)
    {
        ASSERT_TRUE(create());
        openAndAttach(subtype);
        ASSERT_TRUE(setFormat(rate, channels, bits));
        ASSERT_NE(renderer->sourceVoice.load(), nullptr);
    }

    // A Ready stream, then started: the engine would now run passes for its voice (tests
    // run them by hand). The client port has nothing, so the feeder only asks.
    void startedStream(std::int32_t subtype = QAV::SUBTYPE_FLOAT, std::uint32_t rate = 48000,
                       std::uint32_t channels = 2, std::uint32_t bits = 32)
    {
        readyStream(subtype, rate, channels, bits);
        ASSERT_TRUE(port()->sendEvent(QAV::EVENT_START, nullptr));
        ASSERT_TRUE(audio->sourceVoiceStarted());
    }

    // Appends an entry for `buffer` to the queue as the feeder would.
    void enqueue(QAV::MediaBuffer* buffer, std::uint32_t offset = 0)
    {
        QAV::QueuedBuffer entry;
        entry.auxWord = buffer->auxWord;
        entry.length = buffer->length;
        entry.offset = offset;
        entry.timestamp = buffer->timestamp;
        entry.duration = buffer->duration;
        entry.buffer = buffer;
        boost::lock_guard<boost::recursive_mutex> guard(renderer->queueLock);
        ASSERT_TRUE(renderer->bufferQueue.pushBack(entry)) << "the queue holds ten at most";
    }

    std::vector<QAV::QueuedBuffer> queueSnapshot()
    {
        boost::lock_guard<boost::recursive_mutex> guard(renderer->queueLock);
        return renderer->bufferQueue.snapshot();
    }

    std::uint64_t bytesSubmitted()
    {
        boost::lock_guard<boost::recursive_mutex> guard(renderer->clockLock);
        return renderer->bytesSubmitted;
    }
    std::uint64_t lastPassTick()
    {
        boost::lock_guard<boost::recursive_mutex> guard(renderer->clockLock);
        return renderer->lastPassTick;
    }

    TestPluginHost pluginHost;
    TestComponentHost host;
    TestStreamDescriptor descriptor{7};
    TestClientPort client;
    BufferLedger ledger;
    QAV::MediaFormat format;
    ScriptedAudio* audio = nullptr;
    ScriptedEnumerator* enumerator = nullptr;
    QAV::Sonvelt* renderer = nullptr;
    bool created = false;
};

// The plug-in module loaded as a host loads it, with its one export looked up.
class PluginModuleFixture : public RendererFixture {
protected:
    void SetUp() override
    {
        RendererFixture::SetUp();
        module = dlopen(SONVELT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        entry = reinterpret_cast<GetPluginFunction>(dlsym(module, "_getPlugin"));
        ASSERT_NE(entry, nullptr);
    }
    // The module stays loaded: its process-wide logger lives until the process ends.
    void* module = nullptr;
    GetPluginFunction entry = nullptr;
};

}  // namespace sonvelt::testing
