// A mainloop API with pooled timer events (timed_api.h).
#include "timed_api.h"

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace sonvelt::xaudio2::pulse {
namespace {

// A Timer's address doubles as the opaque pa_time_event pointer libpulse holds. This works because
// libpulse never looks inside the pointer and only hands it back to the functions of the same API.
TimedApi::Timer* timerOf(pa_time_event* event) { return reinterpret_cast<TimedApi::Timer*>(event); }
pa_time_event* eventOf(TimedApi::Timer* timer) { return reinterpret_cast<pa_time_event*>(timer); }

// A wall-clock time from libpulse as a point on the monotonic clock: as far from now.
TimedApi::Clock::time_point monotonicFrom(const struct timeval& tv)
{
    // Only the distance to now is carried over, and the sum is signed, so the microseconds may
    // borrow from the seconds. With tv at 100 s 200000 us and the wall clock at 99 s 900000 us,
    // 1000000 - 700000 gives 300000, a point 300 ms from now.
    struct timeval wallNow {};
    gettimeofday(&wallNow, nullptr);
    const TimedApi::Clock::time_point now = TimedApi::Clock::now();
    const long long usec = (static_cast<long long>(tv.tv_sec) - wallNow.tv_sec) * 1000000LL +
                           (tv.tv_usec - wallNow.tv_usec);
    // A time already past becomes now, so the timer is due at once instead of lying behind the
    // clock.
    return usec <= 0 ? now : now + std::chrono::microseconds(usec);
}

}  // namespace

// An I/O or deferred event of the plain mainloop as libpulse sees it: made, called
// and destroyed with this API, while the plain mainloop's own event does the work.
struct TimedApi::IoEvent {
    // Both trampolines receive the wrapper as userdata and reach the API through owner, so
    // libpulse's callbacks see the API they registered with, not the plain mainloop's.
    TimedApi* owner;
    pa_io_event* inner = nullptr;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;

    static void called(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t events, void* user)
    {
        auto* self = static_cast<IoEvent*>(user);
        self->callback(&self->owner->api_, reinterpret_cast<pa_io_event*>(self), fd, events, self->userdata);
    }
    static void destroyed(pa_mainloop_api*, pa_io_event*, void* user)
    {
        auto* self = static_cast<IoEvent*>(user);
        // The caller's destroy callback runs while the wrapper is still whole, since it is passed
        // the wrapper's address; the wrapper is deleted only afterwards.
        if (self->destroy != nullptr)
            self->destroy(&self->owner->api_, reinterpret_cast<pa_io_event*>(self), self->userdata);
        delete self;
    }
};

struct TimedApi::DeferEvent {
    DeferEvent* next = nullptr;  // the owner's list
    bool enabled = true;         // as the plain mainloop makes them
    bool freed = false;          // defer_free was called; reclaimed at the next dispatch
    pa_defer_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_defer_event_destroy_cb_t destroy = nullptr;
};

// Each entry of the API table points to a static function that finds its object again through the
// API pointer or through the event's owner.
TimedApi::TimedApi(pa_mainloop* loop) : loopApi_(pa_mainloop_get_api(loop))
{
    static_assert(std::is_standard_layout_v<TimedApi>, "libpulse's API pointer must be the object's address");
    api_.userdata = loopApi_->userdata;
    // An API whose I/O function is not the plain mainloop's makes a context hand its
    // timers in wall-clock time, which is what timeNew expects.
    api_.io_new = &TimedApi::ioNew;
    api_.io_enable = &TimedApi::ioEnable;
    api_.io_free = &TimedApi::ioFree;
    api_.io_set_destroy = &TimedApi::ioSetDestroy;
    api_.time_new = &TimedApi::timeNew;
    api_.time_restart = &TimedApi::timeRestart;
    api_.time_free = &TimedApi::timeFree;
    api_.time_set_destroy = &TimedApi::timeSetDestroy;
    api_.defer_new = &TimedApi::deferNew;
    api_.defer_enable = &TimedApi::deferEnable;
    api_.defer_free = &TimedApi::deferFree;
    api_.defer_set_destroy = &TimedApi::deferSetDestroy;
    api_.quit = &TimedApi::quit;
    // Chains the slots into the spare list. Each goes in front of the one before, so the last slot
    // of the array is the first to be handed out.
    for (Timer& slot : slots_) {
        slot.pooled = true;
        slot.next = spare_;
        spare_ = &slot;
    }
}

// Both lists are emptied whatever the events' flags, so an event freed since the last dispatch
// still gets its destroy callback here, once. Each is unlinked before its callback runs.
TimedApi::~TimedApi()
{
    while (deferred_ != nullptr) {
        DeferEvent* event = deferred_;
        deferred_ = event->next;
        if (event->destroy != nullptr)
            event->destroy(&api_, reinterpret_cast<pa_defer_event*>(event), event->userdata);
        delete event;
    }
    while (live_ != nullptr) {
        Timer* timer = live_;
        live_ = timer->next;
        if (timer->destroy != nullptr)
            timer->destroy(&api_, eventOf(timer), timer->userdata);
        // Pooled timers live in slots_ and go with the object; only those from the heap may be
        // deleted.
        if (!timer->pooled)
            delete timer;
    }
}

TimedApi& TimedApi::of(pa_mainloop_api* api)
{
    static_assert(offsetof(TimedApi, api_) == 0, "libpulse's API pointer must be the object's address");
    return *reinterpret_cast<TimedApi*>(api);
}

pa_io_event* TimedApi::ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                             void* userdata)
{
    TimedApi& self = of(api);
    auto* event = new (std::nothrow) IoEvent{&self, nullptr, cb, userdata};
    if (event == nullptr)
        return nullptr;
    pa_mainloop_api* loop = self.loopApi_;
    event->inner = loop->io_new(loop, fd, events, &IoEvent::called, event);
    // Ties the wrapper's life to the plain event: whichever way that event ends, through ioFree or
    // with its mainloop, destroyed() deletes the wrapper.
    loop->io_set_destroy(event->inner, &IoEvent::destroyed);
    return reinterpret_cast<pa_io_event*>(event);
}

void TimedApi::ioEnable(pa_io_event* event, pa_io_event_flags_t events)
{
    auto* self = reinterpret_cast<IoEvent*>(event);
    self->owner->loopApi_->io_enable(self->inner, events);
}

void TimedApi::ioFree(pa_io_event* event)
{
    auto* self = reinterpret_cast<IoEvent*>(event);
    self->owner->loopApi_->io_free(self->inner);  // the wrapper goes with the plain event
}

void TimedApi::ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t cb)
{
    reinterpret_cast<IoEvent*>(event)->destroy = cb;
}

pa_defer_event* TimedApi::deferNew(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata)
{
    TimedApi& self = of(api);
    auto* event = new (std::nothrow) DeferEvent{};
    if (event == nullptr)
        return nullptr;
    event->callback = cb;
    event->userdata = userdata;
    // A new event is enabled from the start, so untilNext answers zero until a dispatch has called
    // it and someone has disabled or freed it.
    event->next = self.deferred_;
    self.deferred_ = event;
    return reinterpret_cast<pa_defer_event*>(event);
}

void TimedApi::deferEnable(pa_defer_event* event, int enable)
{
    auto* self = reinterpret_cast<DeferEvent*>(event);
    // Only the flag changes; nothing is woken. A freed event stays in the list until reclaim(),
    // and must not come back to life in the meantime.
    self->enabled = enable != 0 && !self->freed;
}

void TimedApi::deferFree(pa_defer_event* event)
{
    auto* self = reinterpret_cast<DeferEvent*>(event);
    // Only marks the event, because the call may come from the event's own callback while
    // dispatch() still needs its next pointer. The destroy callback follows in reclaim().
    self->freed = true;
    self->enabled = false;
}

void TimedApi::deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t cb)
{
    reinterpret_cast<DeferEvent*>(event)->destroy = cb;
}

void TimedApi::quit(pa_mainloop_api* api, int retval)
{
    // The plain mainloop must be given its own API here, not the one libpulse passed in.
    pa_mainloop_api* loop = of(api).loopApi_;
    loop->quit(loop, retval);
}

TimedApi::Timer* TimedApi::make()
{
    Timer* timer = spare_;
    if (timer != nullptr) {
        spare_ = timer->next;
        *timer = Timer{};
        // The reset has wiped the flag along with the last use's callbacks. Without setting it
        // again, reclaim() would delete a slot that is part of this object.
        timer->pooled = true;
    } else {
        timer = new Timer{};  // the pool is used up: libpulse's own mainloop allocates every time
    }
    timer->owner = this;
    timer->next = live_;
    live_ = timer;
    return timer;
}

void TimedApi::arm(Timer* timer, const struct timeval* tv)
{
    // A null time leaves the timer in the list but unarmed, so it never fires until a restart
    // gives it a time.
    timer->armed = tv != nullptr;
    if (tv != nullptr)
        timer->due = monotonicFrom(*tv);
}

pa_time_event* TimedApi::timeNew(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t cb, void* userdata)
{
    TimedApi& self = of(api);
    Timer* timer = self.make();
    timer->callback = cb;
    timer->userdata = userdata;
    self.arm(timer, tv);
    return eventOf(timer);
}

void TimedApi::timeRestart(pa_time_event* event, const struct timeval* tv)
{
    Timer* timer = timerOf(event);
    // A freed timer remains listed until reclaim(); arming it would let its callback run after the
    // free.
    if (!timer->freed)
        timer->owner->arm(timer, tv);
}

void TimedApi::timeFree(pa_time_event* event)
{
    Timer* timer = timerOf(event);
    timer->freed = true;
    timer->armed = false;
}

void TimedApi::timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t cb) { timerOf(event)->destroy = cb; }

TimedApi::Clock::duration TimedApi::untilNext(Clock::time_point now) const
{
    for (const DeferEvent* event = deferred_; event != nullptr; event = event->next)
        if (event->enabled)
            return Clock::duration::zero();
    // The maximum stands for no armed timer, and must not be added to a time point, which would
    // overflow. With now at 10 s and timers due at 10.5 s and 12 s, the answer is 500 ms.
    Clock::duration next = Clock::duration::max();
    for (const Timer* timer = live_; timer != nullptr; timer = timer->next) {
        if (!timer->armed)
            continue;
        if (timer->due <= now)
            return Clock::duration::zero();
        next = std::min(next, timer->due - now);
    }
    return next;
}

void TimedApi::dispatch(Clock::time_point now)
{
    // Nothing leaves a list during its walk (freed events wait for reclaim()), and
    // events made by a callback go in front of it, before where the walk began.
    for (Timer* timer = live_; timer != nullptr; timer = timer->next) {
        if (!timer->armed || timer->due > now)
            continue;
        // Disarming has to come before the callback, or it would undo a restart made inside it.
        timer->armed = false;  // a timer fires once; its callback may restart it
        struct timeval tv {};
        // The callback is told the current wall-clock time, not the time the timer was set for.
        gettimeofday(&tv, nullptr);
        timer->callback(&api_, eventOf(timer), &tv, timer->userdata);
    }
    // Unlike a timer, a deferred event stays enabled after its call and runs at each dispatch
    // until disabled or freed. This walk starts after the timers, so it also calls events their
    // callbacks have just enabled.
    for (DeferEvent* event = deferred_; event != nullptr; event = event->next)
        if (event->enabled)
            event->callback(&api_, reinterpret_cast<pa_defer_event*>(event), event->userdata);
    reclaim();
}

void TimedApi::reclaim()
{
    // link is the address of the pointer that leads to the current event, so the head and a middle
    // element are unlinked alike. Unlinking precedes the destroy callback, which may therefore put
    // new events in front.
    for (DeferEvent** link = &deferred_; *link != nullptr;) {
        DeferEvent* event = *link;
        if (!event->freed) {
            link = &event->next;
            continue;
        }
        *link = event->next;
        if (event->destroy != nullptr)
            event->destroy(&api_, reinterpret_cast<pa_defer_event*>(event), event->userdata);
        delete event;
    }
    Timer** link = &live_;
    while (*link != nullptr) {
        Timer* timer = *link;
        if (!timer->freed) {
            link = &timer->next;
            continue;
        }
        *link = timer->next;
        if (timer->destroy != nullptr)
            timer->destroy(&api_, eventOf(timer), timer->userdata);
        // The next pointer now serves the spare list, which is possible only because the timer has
        // already left the live list.
        if (timer->pooled) {
            timer->next = spare_;
            spare_ = timer;
        } else {
            delete timer;
        }
    }
}

std::size_t TimedApi::liveTimers() const
{
    std::size_t count = 0;
    for (const Timer* timer = live_; timer != nullptr; timer = timer->next)
        count += timer->freed ? 0 : 1;
    return count;
}

std::size_t TimedApi::heapTimers() const
{
    std::size_t count = 0;
    // A timer keeps its origin for life: with 17 made at once, freeing and reclaiming a pooled one
    // leaves 16 live, one of them still from the heap.
    for (const Timer* timer = live_; timer != nullptr; timer = timer->next)
        count += !timer->freed && !timer->pooled ? 1 : 0;
    return count;
}

std::size_t TimedApi::liveDeferred() const
{
    std::size_t count = 0;
    for (const DeferEvent* event = deferred_; event != nullptr; event = event->next)
        count += event->freed ? 0 : 1;
    return count;
}

}  // namespace sonvelt::xaudio2::pulse
