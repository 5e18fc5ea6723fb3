// What a sound server's stream holds unplayed, as the device estimates it from the
// server's latency figure and the writes since: the estimate a rebuild uses to play
// that audio again on the next device.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/xaudio2/audio_device.h"

namespace sonvelt::xaudio2 {
namespace {

using namespace std::chrono_literals;
using Clock = UnheardEstimate::Clock;

constexpr unsigned kRate = 48000;
constexpr std::uint64_t kPass = 480;  // frames: 10 ms at kRate

// One figure, then writes, then a look some time after the figure: the figure and the
// writes since, less what the server played in the meantime, never below 0.
TEST(UnheardEstimate, CountsTheFigureAndLaterWritesLessTheTimeSince)
{
    struct Case {
        const char* name;
        std::uint64_t figureUsec;
        std::uint64_t passesSince;
        std::chrono::microseconds lookedAfter;
        unsigned expectedUsec;
    } cases[] = {
        {"at the figure", 30000, 0, 0us, 30000},
        {"figure ages", 30000, 0, 12000us, 18000},
        {"writes since add", 30000, 2, 20000us, 30000},
        {"played out", 30000, 0, 45000us, 0},
        {"writes outrun by time", 20000, 1, 40000us, 0},
        {"a look before the figure", 25000, 1, -5000us, 35000},  // no more than figure and writes
    };
    const Clock::time_point measured = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnheardEstimate estimate(kRate);
        estimate.measured(c.figureUsec, 0, measured);
        for (std::uint64_t i = 0; i < c.passesSince; ++i)
            estimate.wrote(kPass, measured + 1ms);
        EXPECT_EQ(estimate.unheardUsec(measured + c.lookedAfter, false), c.expectedUsec);
    }
}

// A new figure replaces the old one and the writes counted before it (it holds them).
TEST(UnheardEstimate, ANewFigureStartsTheCountAfresh)
{
    UnheardEstimate estimate(kRate);
    const Clock::time_point t0 = Clock::now();
    estimate.measured(30000, 0, t0);
    estimate.wrote(3 * kPass, t0 + 5ms);
    EXPECT_EQ(estimate.unheardUsec(t0 + 10ms, false), 50000u);
    estimate.measured(28000, 0, t0 + 10ms);
    EXPECT_EQ(estimate.unheardUsec(t0 + 10ms, false), 28000u);
    estimate.wrote(kPass, t0 + 12ms);
    EXPECT_EQ(estimate.unheardUsec(t0 + 20ms, false), 28000u);
}

// Before the first figure the first write is the starting point (nothing of it heard
// yet); a stopped (corked, flushed) stream holds nothing, and the next write starts
// over; without a rate the device has no format and nothing was written.
TEST(UnheardEstimate, StartsAtTheFirstWriteAndHoldsNothingOnceStopped)
{
    const Clock::time_point t0 = Clock::now();
    UnheardEstimate estimate(kRate);
    EXPECT_EQ(estimate.unheardUsec(t0, false), 0u);
    estimate.wrote(2 * kPass, t0);
    EXPECT_EQ(estimate.unheardUsec(t0 + 5ms, false), 15000u);
    estimate.stopped();
    EXPECT_EQ(estimate.unheardUsec(t0 + 5ms, false), 0u);
    estimate.wrote(kPass, t0 + 100ms);
    EXPECT_EQ(estimate.unheardUsec(t0 + 104ms, false), 6000u);

    UnheardEstimate noFormat;
    noFormat.wrote(kPass, t0);
    EXPECT_EQ(noFormat.unheardUsec(t0, false), 0u);
    noFormat.setRate(kRate);
    EXPECT_EQ(noFormat.unheardUsec(t0, false), 10000u);
}

// Audio a server holds beyond its figure (in flight in its graph) is gone with a lost
// server, but a stream closed while the server plays on still sounds it.
TEST(UnheardEstimate, WhatTheServerLeavesOutCountsOnlyForALostDevice)
{
    UnheardEstimate estimate(kRate);
    const Clock::time_point t0 = Clock::now();
    estimate.measured(25000, 50000, t0);
    estimate.wrote(kPass, t0 + 1ms);
    EXPECT_EQ(estimate.unheardUsec(t0 + 5ms, false), 30000u);
    EXPECT_EQ(estimate.unheardUsec(t0 + 5ms, true), 80000u);
    EXPECT_EQ(estimate.unheardUsec(t0 + 100ms, true), 0u);
}

}  // namespace
}  // namespace sonvelt::xaudio2
