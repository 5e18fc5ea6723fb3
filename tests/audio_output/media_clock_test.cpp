// The media clock: bytes handed to the engine converted at the stream's byte rate, plus
// the time since the last pass, read through the tick count's test seam.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/audio_output/fixture.h"

namespace sonvelt::testing {
namespace {

class MediaClock : public AudioOutputTest {
protected:
    // Sets the clock state as the render pass leaves it and reads the clock at `tick`.
    std::uint32_t readAt(std::uint32_t tick, std::uint32_t bytesPerSecond, std::uint64_t bytesSubmitted,
                         std::uint64_t lastPassTick)
    {
        renderer->bytesPerSecond.store(bytesPerSecond);
        {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->clockLock);
            renderer->bytesSubmitted = bytesSubmitted;
            renderer->lastPassTick = lastPassTick;
        }
        SonveltSetTickCountForTesting(tick);
        return timeBase()->getMediaTime();
    }
};

constexpr std::uint32_t kRate = 48000 * 2 * 2;  // 48 kHz, stereo, 16 bits

TEST_F(MediaClock, FormulaEdgeCases)
{
    struct Case {
        const char* why;
        std::uint32_t tick;
        std::uint32_t bytesPerSecond;
        std::uint64_t bytesSubmitted;
        std::uint64_t lastPassTick;
        std::uint32_t expected;
    } cases[] = {
        {"nothing rendered yet", 5000, kRate, 0, 0, 0},
        {"ten seconds of bytes, no pass tick", 777, kRate, 10ull * kRate, 0, 10000},
        {"less than a millisecond of bytes truncates to 0", 777, kRate, kRate / 1000 - 1, 0, 0},
        {"exactly one millisecond", 777, kRate, kRate / 1000, 0, 1},
        {"time since the last pass adds on", 1300, kRate, 10ull * kRate, 1000, 10300},
        {"a reading in the pass's own millisecond", 1000, kRate, 10ull * kRate, 1000, 10000},
        {"tick counter wrapped since the last pass", 256, kRate, 0, 0x100000000ull - 256, 512},
        {"wrapped, with bytes", 256, kRate, 10ull * kRate, 0x100000000ull - 256, 10512},
        // 5,000,000 bytes x 1000 does not fit in 32 bits: the product must be 64-bit.
        {"64-bit product", 0, kRate, 5000000, 0, 26041},
        // 2^40 bytes: 5726623061 ms, of which the low 32 bits are returned.
        {"low 32 bits of a long run", 0, kRate, 1ull << 40, 0, 1431655765u},
        {"no byte rate yet: byte term 0", 0, 0, 1000000, 0, 0},
        {"no byte rate yet: elapsed still counts", 1030, 0, 1000000, 1000, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readAt(c.tick, c.bytesPerSecond, c.bytesSubmitted, c.lastPassTick), c.expected);
    }
}

TEST_F(MediaClock, APassOfOneHundredthOfTheRateMovesExactlyTenMilliseconds)
{
    struct Case {
        std::uint32_t bytesPerSecond;
        std::uint64_t before;
    } cases[] = {
        {8000, 0}, {8000, 7}, {44100 * 4, 123457}, {kRate, 191}, {96000 * 8 * 4, 3000000001ull}, {200000 * 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytesPerSecond << " B/s after " << c.before << " bytes");
        const std::uint32_t t0 = readAt(0, c.bytesPerSecond, c.before, 0);
        const std::uint32_t t1 = readAt(0, c.bytesPerSecond, c.before + c.bytesPerSecond / 100, 0);
        EXPECT_EQ(t1 - t0, 10u);
    }
}

TEST_F(MediaClock, TheByteCountIsReadWithThePassTickFromTheSamePass)
{
    // The render pass adds its bytes and renews its tick together under clockLock; a host
    // thread reading meanwhile never sees one without the other, so the readings never
    // go backwards. The tick stays fixed: each pass's tick equals the reading's.
    SonveltSetTickCountForTesting(50000);
    renderer->bytesPerSecond.store(kRate);
    std::atomic<bool> done{false};
    std::thread pass([&] {
        for (int i = 0; i < 20000; ++i) {
            boost::lock_guard<boost::recursive_mutex> lock(renderer->clockLock);
            renderer->bytesSubmitted += kRate / 100;
            renderer->lastPassTick = 50000;
        }
        done.store(true);
    });
    std::uint32_t previous = 0;
    int backwards = 0;
    while (!done.load()) {
        const std::uint32_t now = timeBase()->getMediaTime();
        backwards += now < previous ? 1 : 0;
        previous = now;
    }
    pass.join();
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(timeBase()->getMediaTime(), 200000u);
}

TEST_F(MediaClock, TheTemplateClockDoesNotRunAndAnswers100)
{
    renderer->playing.store(true);
    EXPECT_FALSE(timeBase()->isRunning());
    EXPECT_EQ(timeBase()->getTimeBaseValue(), 100);
}

}  // namespace
}  // namespace sonvelt::testing
