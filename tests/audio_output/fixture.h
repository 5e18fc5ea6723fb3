// The fixture the generic audio output's tests share: one TestRenderer on a test host,
// released through the plug-in protocol at the end. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include "host/testing/assertions.h"
#include "host/testing/test_host.h"
#include "tests/audio_output/test_renderer.h"

namespace sonvelt::testing {

class AudioOutputTest : public ::testing::Test {
protected:
    AudioOutputTest() : renderer(new TestRenderer(&pluginHost, &record)) {}
    ~AudioOutputTest() override
    {
        if (renderer != nullptr)
            renderer->release();
        SonveltClearTickCountForTesting();
    }

    // Ends the renderer now (the last release), so a test can look at what it left.
    void releaseRenderer()
    {
        renderer->release();
        renderer = nullptr;
    }

    QAV::ComponentInterface* component() { return static_cast<QAV::ComponentInterface*>(renderer); }
    QAV::OutputInterface* output() { return static_cast<QAV::OutputInterface*>(renderer); }
    QAV::TimeBaseInterface* timeBase() { return static_cast<QAV::TimeBaseInterface*>(renderer); }
    QAV::SettingConsumer* consumer() { return static_cast<QAV::SettingConsumer*>(renderer); }

    BufferLedger ledger;  // outlives the renderer, which may still hold buffers at its end
    TestPluginHost pluginHost;
    TestComponentHost host;
    HookRecord record;
    TestRenderer* renderer;
};

}  // namespace sonvelt::testing
