// The schedule a sound-server device runs its passes on: due times, catching up,
// and the server's requests as its bound.
#include "platform/xaudio2/pass_schedule.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using sonvelt::xaudio2::PassSchedule;
using Clock = PassSchedule::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kPassBytes = 3840;  // 10 ms of 48 kHz stereo float
// Caps a late wake-up: 200 ms late makes 21 passes due, yet a single decision gives 8.
constexpr std::size_t kMost = 8;

// googletest builds a new fixture for each test, so `schedule` always begins unstarted. Times are
// passed in as offsets from a made-up `t0`, so nothing here sleeps or reads a clock.
class PassScheduleTest : public ::testing::Test {
protected:
    PassSchedule schedule{10ms, kPassBytes, kMost};
    const Clock::time_point t0 = Clock::time_point() + 1h;
};

TEST_F(PassScheduleTest, OnePassEveryPassTimeFromTheFirstFillAndNoneBefore)
{
    EXPECT_EQ(schedule.at(t0, kPassBytes).passes, 0u) << "not started: the device follows the server";
    schedule.start(t0);
    EXPECT_EQ(schedule.due(), t0 + 10ms);
    EXPECT_EQ(schedule.at(t0 + 9ms, kPassBytes).passes, 0u);
    for (int k = 1; k <= 50; ++k) {
        // Woken a little after each due time, with about a pass asked for.
        const PassSchedule::Decision d = schedule.at(t0 + k * 10ms + 300us, kPassBytes);
        ASSERT_EQ(d.passes, 1u) << "pass " << k;
        EXPECT_FALSE(d.late);
        // For k = 1 the wake is at 10.3 ms and the next due time 20 ms, not 20.3: counting from
        // the wake would add 300 us of drift per pass.
        EXPECT_EQ(schedule.due(), t0 + (k + 1) * 10ms) << "the schedule keeps its own time, not the wake's";
    }
}

TEST_F(PassScheduleTest, AThreadThatCameLateCatchesUpOrStartsAfreshWhenVeryLate)
{
    struct Case {
        const char* what;
        Clock::duration wokenAfterDue;
        std::size_t passes;
        bool late;
        // Measured from the wake, not from the missed due time: woken at 35 ms, passes 10, 20 and
        // 30 are due, and the next at 40 is 5 ms off.
        Clock::duration nextDueAfterWake;
    } cases[] = {
        {"on time", 0ms, 1, false, 10ms},
        {"most of a pass late", 9ms, 1, false, 1ms},
        {"two passes late", 25ms, 3, true, 5ms},
        {"beyond what runs at once: afresh", 200ms, kMost, true, 10ms},
    };
    for (const Case& c : cases) {
        PassSchedule s{10ms, kPassBytes, kMost};
        s.start(t0);
        const Clock::time_point woken = t0 + 10ms + c.wokenAfterDue;
        // Two passes asked for stays below the three that restart the schedule, so lateness alone
        // decides: 25 ms late still runs 3.
        const PassSchedule::Decision d = s.at(woken, 2 * kPassBytes);
        EXPECT_EQ(d.passes, c.passes) << c.what;
        EXPECT_EQ(d.late, c.late) << c.what;
        EXPECT_EQ(s.due() - woken, c.nextDueAfterWake) << c.what;
    }
}

TEST_F(PassScheduleTest, AServerThatAsksForNothingIsFollowedAfterThreeDuePasses)
{
    schedule.start(t0);
    // Two due passes with nothing asked still run: the server's request may come just
    // after the pass.
    EXPECT_EQ(schedule.at(t0 + 10ms, 0).passes, 1u);
    EXPECT_EQ(schedule.at(t0 + 20ms, 0).passes, 1u);
    const PassSchedule::Decision third = schedule.at(t0 + 30ms, 0);
    EXPECT_TRUE(third.following);
    EXPECT_EQ(third.passes, 0u);
    // Giving up on a silent server also stops the schedule, without a call to stop().
    EXPECT_FALSE(schedule.running());

    // Asked for something in between, the count starts again.
    PassSchedule s{10ms, kPassBytes, kMost};
    s.start(t0);
    EXPECT_EQ(s.at(t0 + 10ms, 0).passes, 1u);
    EXPECT_EQ(s.at(t0 + 20ms, 0).passes, 1u);
    // Half a pass is enough to reset the count, so 40 and 50 ms are the first and second empty
    // ones and 60 ms the third.
    EXPECT_EQ(s.at(t0 + 30ms, kPassBytes / 2).passes, 1u);
    EXPECT_EQ(s.at(t0 + 40ms, 0).passes, 1u);
    EXPECT_EQ(s.at(t0 + 50ms, 0).passes, 1u);
    EXPECT_TRUE(s.at(t0 + 60ms, 0).following);
}

TEST_F(PassScheduleTest, AServerThatAsksForThreePassesOrMoreIsCaughtUpWithAndTheScheduleStartsAfresh)
{
    schedule.start(t0);
    const Clock::time_point woken = t0 + 10ms + 2ms;
    const PassSchedule::Decision d = schedule.at(woken, 4 * kPassBytes);
    EXPECT_EQ(d.passes, 3u) << "what it asked for less the pass it asks for on time";
    // Three passes of 10 ms cover 30 ms from the wake at 12 ms, so the next is due at 42 ms, not
    // on the old grid at 20.
    EXPECT_EQ(schedule.due(), woken + 30ms);
    EXPECT_EQ(schedule.at(woken + 30ms, kPassBytes).passes, 1u);
    EXPECT_EQ(schedule.due(), woken + 40ms);
}

TEST_F(PassScheduleTest, AStoppedScheduleRunsNothingUntilStartedAgain)
{
    schedule.start(t0);
    schedule.stop();
    EXPECT_FALSE(schedule.running());
    EXPECT_EQ(schedule.at(t0 + 50ms, kPassBytes).passes, 0u);
    schedule.start(t0 + 100ms);
    // Counted from the restart at 100 ms, one pass is due; the stopped time leaves no backlog.
    EXPECT_EQ(schedule.at(t0 + 110ms, kPassBytes).passes, 1u);
}

}  // namespace
