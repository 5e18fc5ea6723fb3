// Everything at once: host threads sending events, format and volume changes while
// passes run on the engine's pacer thread, the feeder pulls, and device changes
// trigger rebuilds. Every buffer must come back exactly once and no engine call may
// reach a destroyed voice. Meant to run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using Stress = RendererFixture;

TEST_F(Stress, EventsFormatChangesVolumesPassesAndRebuilds)
{
    readyStream();
    port()->query(QAV::QUERY_PREROLL, 0);
    port()->sendEvent(QAV::EVENT_START, nullptr);
    audio->startPacer(1920, 1000, true);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    // The upstream component: buffers back to back, while the clock runs on.
    threads.emplace_back([&] {
        std::uint32_t timestamp = 0;
        while (!stop.load()) {
            if (client.pending() < 8) {
                client.push(ledger.makePattern(3840, timestamp, 20, static_cast<std::uint8_t>(timestamp)));
                // The clock trails the newest buffer, so queued audio is current.
                host.clock().set(timestamp > 60 ? timestamp - 60 : 0);
                timestamp += 20;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Two host threads with stream events (attaching again now and then), one with format
    // changes and volumes.
    for (int seed = 1; seed <= 2; ++seed)
        threads.emplace_back([&, seed] {
            std::mt19937 random(seed);
            const std::uint32_t events[] = {QAV::EVENT_START, QAV::EVENT_PAUSE, QAV::EVENT_FLUSH, QAV::EVENT_DISCARD};
            QAV::PropertyValue attach;
            attach.payload.pointer = static_cast<QAV::PortInterface*>(&client);
            while (!stop.load()) {
                const unsigned pick = random() % 40;
                if (pick < 8)
                    port()->query(QAV::QUERY_PREROLL, 0);
                else if (pick == 8)
                    port()->sendEvent(QAV::EVENT_ATTACH, &attach);
                else
                    port()->sendEvent(events[pick % 4], nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 8000));
            }
        });
    threads.emplace_back([&] {
        std::mt19937 random(7);
        bool high = false;
        while (!stop.load()) {
            high = !high;
            setFormat(high ? 44100 : 48000, 2, 32);
            QAV::PropertyValue v;
            v.setKind(QAV::PropertyKind::UInt8);
            for (int i = 0; i < 5; ++i) {
                v.payload.u8 = static_cast<std::uint8_t>(random() % 160);
                host.changeSetting(2, "Output", "Volume", &v);
                renderer->getVolume();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Device changes from the notification side and from the engine.
    threads.emplace_back([&] {
        int i = 0;
        while (!stop.load()) {
            if (++i % 2)
                enumerator->fireDefaultDeviceChanged(eRender, eMultimedia, u"beta");
            else
                audio->raiseCriticalError(AUDCLNT_E_DEVICE_INVALIDATED);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    for (auto& t : threads)
        t.join();
    audio->stopPacer();

    component()->destroy();
    created = false;
    renderer->release();
    renderer = nullptr;
    giveBackUntaken();
    EXPECT_GT(ledger.size(), 20u);
    EXPECT_GT(host.countCode(QAV::BUFFER_DONE), 0u) << "audio was played along the way";
    EXPECT_EQ(ledger.misuseFaults(), "");
    EXPECT_EQ(ledger.releaseFaults(), "");
    const auto counts = audio->counts();
    EXPECT_EQ(counts.callsOnDestroyedVoices, 0);
    EXPECT_EQ(counts.sourceVoicesAlive, 0);
    EXPECT_EQ(counts.enginesAlive, 0);
    EXPECT_EQ(counts.buffersQueued, 0u);
}

}  // namespace
}  // namespace sonvelt::testing
