// A mainloop API for a libpulse context over a plain mainloop, which keeps only the
// I/O events: timers and deferred events are this object's own.
// - Timers come from a fixed pool. libpulse keeps the time-out of every reply it waits
//   for (each latency query of a playing stream, once a second) in a timer; the plain
//   mainloop allocates one for each and frees it on the thread that iterates the loop,
//   so a playing stream's processing thread allocated and freed once a second.
// - Deferred events run after the iteration's I/O. The plain mainloop wakes itself
//   through its pipe whenever one is enabled, even by its own thread: each block sent
//   to the server (which the stream's connection sends from a deferred event) cost the
//   processing thread a write and two reads of that pipe. Another thread that enables
//   one does so under the owner's lock, whose release wakes the loop.
// - The I/O events are wrapped, not passed through: the plain mainloop's functions
//   insist on being called with its own API, and libpulse insists that the callbacks it
//   gets name the API it made the event on.
// Wrappers and deferred events are allocated when they are made (when a connection
// and its streams are set up), never per use.
//
// libpulse hands a mainloop that is not its own its timers in wall-clock time (the
// plain mainloop's it marks as monotonic, by a convention of its own); they are kept
// here in monotonic time, counted from the moment they are set, so a step of the wall
// clock moves none.
//
// The owner iterates the plain mainloop as before, with a timeout no longer than
// untilNext(), and calls dispatch() after each iteration. The plain mainloop is freed
// before this object (it calls the wrappers' destroy callbacks as it goes).
//
// Threads: the API's calls and dispatch() come under whatever lock the owner serialises
// libpulse with (a connection's gate): libpulse calls the API on the thread that holds
// it, and the owner dispatches on the thread that iterates the loop, lock held. Nothing
// here locks.
#pragma once

#include <pulse/pulseaudio.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace sonvelt::xaudio2::pulse {

class TimedApi {
public:
    using Clock = std::chrono::steady_clock;

    // Timers the pool holds; beyond them a timer is allocated (a start that waits for
    // many answers at once), never in the steady state of a stream.
    static constexpr std::size_t kPooledTimers = 16;

    explicit TimedApi(pa_mainloop* loop);
    // Destroys every timer still there (destroy callbacks called), as the plain
    // mainloop does when it is freed. The context that used the API is gone by then.
    ~TimedApi();
    TimedApi(const TimedApi&) = delete;
    TimedApi& operator=(const TimedApi&) = delete;

    // What a context is created on.
    pa_mainloop_api* api() { return &api_; }

    // How long from `now` until there is something to dispatch: zero when a timer is
    // due or a deferred event enabled, duration::max() when nothing will be.
    Clock::duration untilNext(Clock::time_point now) const;
    // Calls each timer that is due at `now`, once, then each enabled deferred event,
    // and reclaims the events freed. The callbacks may make, change and free events,
    // their own among them; a timer made or restarted by one, or a deferred event it
    // made, is called at the next dispatch at the earliest.
    void dispatch(Clock::time_point now);

    // Timers made and not yet freed, and how many of them came from the heap; deferred
    // events made and not yet freed (tests).
    std::size_t liveTimers() const;
    std::size_t heapTimers() const;
    std::size_t liveDeferred() const;

    // One timer event (what libpulse holds as a pa_time_event).
    struct Timer {
        TimedApi* owner = nullptr;
        Timer* next = nullptr;  // the owner's list of timers made and not yet reclaimed
        Clock::time_point due;
        bool armed = false;
        bool freed = false;   // time_free was called; reclaimed at the next dispatch
        bool pooled = false;  // one of the owner's slots, not from the heap
        pa_time_event_cb_t callback = nullptr;
        void* userdata = nullptr;
        pa_time_event_destroy_cb_t destroy = nullptr;
    };

    struct IoEvent;
    struct DeferEvent;

private:
    static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                              void* userdata);
    static void ioEnable(pa_io_event* event, pa_io_event_flags_t events);
    static void ioFree(pa_io_event* event);
    static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t cb);
    static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata);
    static void deferEnable(pa_defer_event* event, int enable);
    static void deferFree(pa_defer_event* event);
    static void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t cb);
    static void quit(pa_mainloop_api* api, int retval);
    static pa_time_event* timeNew(pa_mainloop_api* api, const struct timeval* tv, pa_time_event_cb_t cb,
                                  void* userdata);
    static void timeRestart(pa_time_event* event, const struct timeval* tv);
    static void timeFree(pa_time_event* event);
    static void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t cb);

    static TimedApi& of(pa_mainloop_api* api);
    void arm(Timer* timer, const struct timeval* tv);
    Timer* make();
    void reclaim();

    pa_mainloop_api api_{};           // first member: the API pointer libpulse holds is this object
    pa_mainloop_api* loopApi_;        // the plain mainloop's, which the I/O events are on
    Timer* live_ = nullptr;           // timers made and not yet reclaimed, newest first
    DeferEvent* deferred_ = nullptr;  // deferred events made and not yet reclaimed, newest first
    Timer* spare_ = nullptr;          // unused slots of the pool, linked through `next`
    std::array<Timer, kPooledTimers> slots_;
};

}  // namespace sonvelt::xaudio2::pulse
