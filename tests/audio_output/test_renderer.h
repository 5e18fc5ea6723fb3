// A small renderer for the generic audio output's tests: AudioOutput<TestRenderer> with a
// concrete port and hooks that record their calls. Used from the test thread, plus the
// threads a test starts itself; the hook record lives outside the renderer so it can be
// read after the renderer is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "audio_output/audio_output.h"

namespace sonvelt::testing {

// What the hooks saw. Written by the hooks on the calling thread; guarded by `mutex`
// where a vector is involved.
struct HookRecord {
    std::atomic<int> addToCreate{0};
    std::atomic<int> addToDestroy{0};
    std::atomic<int> portAsks{0};
    std::atomic<int> destructors{0};
    std::mutex mutex;
    std::vector<std::uint8_t> volumes;  // guarded by mutex

    std::vector<std::uint8_t> volumesSeen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return volumes;
    }
};

class TestRenderer : public QAV::AudioOutput<TestRenderer> {
public:
    // The renderer's own port: the generic port plus the three operations a renderer
    // must supply. Nothing here is under test beyond being creatable.
    class Port : public AudioOutput<TestRenderer>::AudioPort {
    public:
        using AudioPort::AudioPort;
        bool query(std::uint32_t, std::uint32_t) override { return true; }
        bool sendEvent(std::uint32_t, const QAV::PropertyValue*) override { return true; }
        bool setProperty(std::uint32_t, const QAV::PropertyValue*) override { return false; }
    };

    static constexpr unsigned short kDisplayName[] = {'S', 'o', 'n', 'v', 'e', 'l', 't', ' ', 'T', 'e', 's', 't', 0};
    static constexpr const char* kTypeText = "Audio|Renderer|Test";

    TestRenderer(QAV::PluginHost* host_, HookRecord* record_)
        : AudioOutput<TestRenderer>(host_, kDisplayName, kTypeText), port(this), record(record_)
    {
    }
    ~TestRenderer() override { record->destructors.fetch_add(1); }

    bool setVolume(std::uint8_t percent) override
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->volumes.push_back(percent);
        return volumeAnswer;
    }
    bool AddToCreate() override
    {
        record->addToCreate.fetch_add(1);
        if (onAddToCreate)
            onAddToCreate();
        return createAnswer;
    }
    void AddToDestroy() override
    {
        record->addToDestroy.fetch_add(1);
        if (onAddToDestroy)
            onAddToDestroy();
    }
    QAV::PortInterface* getAudioPort() override
    {
        record->portAsks.fetch_add(1);
        return portAvailable ? &port : nullptr;
    }

    Port port;
    HookRecord* const record;
    bool createAnswer = true;              // what AddToCreate answers
    bool volumeAnswer = true;              // what setVolume answers
    bool portAvailable = true;             // whether getAudioPort hands out `port`
    std::function<void()> onAddToCreate;   // runs inside AddToCreate
    std::function<void()> onAddToDestroy;  // runs inside AddToDestroy
};

// A renderer that overrides no hook: the template's own defaults.
class BareRenderer : public QAV::AudioOutput<BareRenderer> {
public:
    static constexpr unsigned short kDisplayName[] = {'B', 'a', 'r', 'e', 0};
    explicit BareRenderer(QAV::PluginHost* host_) : AudioOutput<BareRenderer>(host_, kDisplayName, "Audio|Bare") {}
};

}  // namespace sonvelt::testing
