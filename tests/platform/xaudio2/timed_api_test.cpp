// The mainloop API that the engine's server connections run on: timers fire once, when
// due, in monotonic time from libpulse's wall-clock times; callbacks may free, restart
// and make timers while the pool dispatches; destroy callbacks come once; a pool that
// is used up lends from the heap and takes its slots back; deferred events run at each
// dispatch while enabled; and libpulse's own timers (a context on the API, no server
// needed) fire on time.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/pulse/timed_api.h"

namespace sonvelt::xaudio2::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = TimedApi::Clock;

struct timeval wallIn(std::chrono::microseconds from)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const long long usec = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec + from.count();
    tv.tv_sec = time_t(usec / 1000000);
    tv.tv_usec = suseconds_t(usec % 1000000);
    return tv;
}

// A plain mainloop with the pooled API on it, and a record of what its timers did.
struct Loop {
    Loop() : loop(pa_mainloop_new()), timers(std::make_unique<TimedApi>(loop)) {}
    ~Loop()
    {
        pa_mainloop_free(loop);
        timers.reset();
    }
    pa_mainloop_api* api() { return timers->api(); }

    // What a test timer's callback does, besides being counted.
    struct Probe {
        Loop* loop = nullptr;
        int fired = 0;
        int destroyed = 0;
        pa_time_event* self = nullptr;
        pa_time_event* alsoFree = nullptr;  // another timer to free from the callback
        bool freeSelf = false;
        bool restartSelf = false;
        bool makeAnother = false;
        pa_time_event* made = nullptr;
    };
    static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user)
    {
        auto* probe = static_cast<Probe*>(user);
        ++probe->fired;
        if (probe->alsoFree != nullptr) {
            api->time_free(probe->alsoFree);
            probe->alsoFree = nullptr;
        }
        if (probe->restartSelf) {
            probe->restartSelf = false;
            const struct timeval now = wallIn(0us);
            api->time_restart(event, &now);
        }
        if (probe->makeAnother) {
            probe->makeAnother = false;
            const struct timeval now = wallIn(0us);
            probe->made = api->time_new(api, &now, &Loop::onTimer, probe);
        }
        if (probe->freeSelf)
            api->time_free(event);
    }
    static void onDestroy(pa_mainloop_api*, pa_time_event*, void* user) { ++static_cast<Probe*>(user)->destroyed; }

    pa_time_event* add(Probe* probe, std::chrono::microseconds from)
    {
        const struct timeval due = wallIn(from);
        probe->loop = this;
        probe->self = api()->time_new(api(), &due, &Loop::onTimer, probe);
        api()->time_set_destroy(probe->self, &Loop::onDestroy);
        return probe->self;
    }

    pa_mainloop* loop;
    std::unique_ptr<TimedApi> timers;
};

TEST(TimedApi, TimersFireOnceWhenDueInMonotonicTime)
{
    Loop::Probe soon, later, disarmed;  // before the loop, whose end destroys the timers
    Loop loop;
    EXPECT_EQ(loop.timers->untilNext(Clock::now()), Clock::duration::max());
    loop.add(&soon, 0us);
    loop.add(&later, 10s);
    loop.api()->time_restart(loop.add(&disarmed, 0us), nullptr);  // a null time disarms

    const Clock::time_point now = Clock::now();
    EXPECT_EQ(loop.timers->untilNext(now), Clock::duration::zero());
    loop.timers->dispatch(now);
    loop.timers->dispatch(now);
    EXPECT_EQ(soon.fired, 1);
    EXPECT_EQ(later.fired, 0);
    EXPECT_EQ(disarmed.fired, 0);
    // The next one is ten seconds off (from a wall-clock time), not now and not never.
    const Clock::duration next = loop.timers->untilNext(Clock::now());
    EXPECT_GT(next, 9s);
    EXPECT_LE(next, 10s);
    loop.timers->dispatch(Clock::now() + 11s);
    EXPECT_EQ(later.fired, 1);
    EXPECT_EQ(loop.timers->untilNext(Clock::now()), Clock::duration::max());
    EXPECT_EQ(loop.timers->liveTimers(), 3u);  // fired timers stay until freed
}

TEST(TimedApi, CallbacksMayFreeRestartAndMakeTimers)
{
    Loop::Probe freesItself, freesTheOther, theOther, restarts, makes;
    Loop loop;
    freesItself.freeSelf = true;
    restarts.restartSelf = true;
    makes.makeAnother = true;
    // Newest first in the list: the one that frees `theOther` is walked before it.
    loop.add(&theOther, 0us);
    loop.add(&freesTheOther, 0us);
    freesTheOther.alsoFree = theOther.self;
    loop.add(&freesItself, 0us);
    loop.add(&restarts, 0us);
    loop.add(&makes, 0us);

    loop.timers->dispatch(Clock::now());
    EXPECT_EQ(freesItself.fired, 1);
    EXPECT_EQ(freesItself.destroyed, 1);  // reclaimed after the walk
    EXPECT_EQ(theOther.destroyed, 1);
    EXPECT_EQ(freesTheOther.fired, 1);
    EXPECT_EQ(restarts.fired, 1);  // restarted for now: the next dispatch, not this one
    EXPECT_EQ(makes.fired, 1);
    ASSERT_NE(makes.made, nullptr);

    loop.timers->dispatch(Clock::now());
    EXPECT_EQ(restarts.fired, 2);
    EXPECT_EQ(makes.fired, 2);  // the timer its callback made, due at once
    EXPECT_EQ(freesItself.fired, 1);
    EXPECT_EQ(freesItself.destroyed, 1);  // once only
    // `theOther` came after the timer that freed it in the walk (newest first): freed
    // before its turn, it never fired.
    EXPECT_EQ(theOther.fired, 0);
    EXPECT_EQ(loop.timers->liveTimers(), 4u);  // freesTheOther, restarts, makes and its new one
}

TEST(TimedApi, AFullPoolLendsFromTheHeapAndTakesItsSlotsBack)
{
    // The probes outlive the loop, whose end destroys the timers still there.
    std::vector<Loop::Probe> probes(TimedApi::kPooledTimers + 3);
    std::vector<Loop::Probe> again(TimedApi::kPooledTimers);
    Loop loop;
    for (Loop::Probe& probe : probes)
        loop.add(&probe, 1s);
    EXPECT_EQ(loop.timers->liveTimers(), probes.size());
    EXPECT_EQ(loop.timers->heapTimers(), 3u);
    for (Loop::Probe& probe : probes)
        loop.api()->time_free(probe.self);
    loop.timers->dispatch(Clock::now());
    EXPECT_EQ(loop.timers->liveTimers(), 0u);
    for (const Loop::Probe& probe : probes) {
        EXPECT_EQ(probe.fired, 0);
        EXPECT_EQ(probe.destroyed, 1);
    }
    // Every slot is free again: a pool's worth of new timers takes nothing from the heap.
    for (Loop::Probe& probe : again)
        loop.add(&probe, 1s);
    EXPECT_EQ(loop.timers->heapTimers(), 0u);
}

TEST(TimedApi, TimersLeftAtTheEndAreDestroyed)
{
    Loop::Probe armed, fired;
    {
        Loop loop;
        loop.add(&armed, 10s);
        loop.add(&fired, 0us);
        loop.timers->dispatch(Clock::now());
    }
    EXPECT_EQ(armed.destroyed, 1);
    EXPECT_EQ(fired.destroyed, 1);
    EXPECT_EQ(armed.fired, 0);
}

TEST(TimedApi, DeferredEventsRunAtEachDispatchWhileEnabled)
{
    struct Probe {
        int ran = 0;
        int destroyed = 0;
        int disableAfter = -1;  // runs, then disables itself
        bool freeSelf = false;
        bool makeAnother = false;
        pa_defer_event* made = nullptr;
        Probe* madeProbe = nullptr;
    };
    auto onDefer = [](pa_mainloop_api* api, pa_defer_event* event, void* user) {
        auto* probe = static_cast<Probe*>(user);
        ++probe->ran;
        if (probe->ran == probe->disableAfter)
            api->defer_enable(event, 0);
        if (probe->makeAnother) {
            probe->makeAnother = false;
            probe->made = api->defer_new(
                api, +[](pa_mainloop_api*, pa_defer_event*, void* u) { ++static_cast<Probe*>(u)->ran; },
                probe->madeProbe);
        }
        if (probe->freeSelf)
            api->defer_free(event);
    };
    auto onDestroy = [](pa_mainloop_api*, pa_defer_event*, void* user) { ++static_cast<Probe*>(user)->destroyed; };

    Probe twice, once, maker, made, idle;
    twice.disableAfter = 2;
    once.freeSelf = true;
    maker.makeAnother = true;
    maker.madeProbe = &made;
    maker.disableAfter = 1;
    {
        Loop loop;
        pa_mainloop_api* api = loop.api();
        for (Probe* probe : {&twice, &once, &maker, &idle}) {
            pa_defer_event* event = api->defer_new(api, onDefer, probe);
            api->defer_set_destroy(event, onDestroy);
            if (probe == &idle)
                api->defer_enable(event, 0);
        }
        EXPECT_EQ(loop.timers->untilNext(Clock::now()), Clock::duration::zero());
        for (int i = 0; i < 4; ++i)
            loop.timers->dispatch(Clock::now());
        EXPECT_EQ(twice.ran, 2);
        EXPECT_EQ(once.ran, 1);
        EXPECT_EQ(once.destroyed, 1);  // freed by its callback, reclaimed once
        EXPECT_EQ(maker.ran, 1);
        EXPECT_EQ(made.ran, 3);  // made enabled during the first dispatch: the next three
        EXPECT_EQ(idle.ran, 0);
        EXPECT_EQ(loop.timers->liveDeferred(), 4u);  // twice, maker, idle and the one made
        // Only the one made is still enabled.
        EXPECT_EQ(loop.timers->untilNext(Clock::now()), Clock::duration::zero());
        api->defer_enable(maker.made, 0);
        EXPECT_EQ(loop.timers->untilNext(Clock::now()), Clock::duration::max());
    }
    EXPECT_EQ(twice.destroyed, 1);
    EXPECT_EQ(idle.destroyed, 1);
    EXPECT_EQ(once.destroyed, 1);
}

// libpulse's own timers on the API: a context (not connected) sets one 30 ms ahead, as
// it does for the time-out of each reply. Iterated as the engine's connection does, it
// fires after its time, and soon after: a time libpulse had marked in its own way for
// its own mainloop would lie minutes off.
TEST(TimedApi, ALibpulseTimerFiresThroughThePoolOnTime)
{
    Loop loop;
    pa_context* context = pa_context_new(loop.api(), "timed api test");
    ASSERT_NE(context, nullptr);
    struct Fired {
        bool fired = false;
        Clock::time_point at;
    } fired;
    auto onTimer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* self = static_cast<Fired*>(user);
        self->fired = true;
        self->at = Clock::now();
    };
    const Clock::time_point start = Clock::now();
    pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + 30 * PA_USEC_PER_MSEC, onTimer, &fired);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(loop.timers->liveTimers(), 1u);
    while (!fired.fired && Clock::now() - start < 2s) {
        const Clock::duration wait = std::min<Clock::duration>(loop.timers->untilNext(Clock::now()), 100ms);
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        ASSERT_GE(pa_mainloop_prepare(loop.loop, int(usec)), 0);
        ASSERT_GE(pa_mainloop_poll(loop.loop), 0);
        ASSERT_GE(pa_mainloop_dispatch(loop.loop), 0);
        loop.timers->dispatch(Clock::now());
    }
    ASSERT_TRUE(fired.fired);
    EXPECT_GE(fired.at - start, 29ms);  // the clock may round a millisecond down
    EXPECT_LT(fired.at - start, 1s);
    loop.api()->time_free(timer);
    pa_context_unref(context);
}

}  // namespace
}  // namespace sonvelt::xaudio2::pulse
