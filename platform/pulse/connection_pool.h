// Server connections of closed devices, kept a short while for the next device that
// opens, so that the engine a host creates right after a probe engine (or a name
// look-up right after either) skips the connection set-up: the socket, the client
// configuration and cookie, the authentication and the client name, two round trips
// and a fair share of the process's start-up CPU.
//
// A parked link is a plain mainloop and a ready context on it with nobody iterating
// it, no stream on it and no callback of its last owner left on it. It goes only to
// the server a new connection would reach now (the same PULSE_SERVER and runtime
// directories) and only while its context is still ready once the events that came in
// while it waited are dispatched (a server that went away or restarted has closed
// its socket by then). A link idle for longer than kLinkIdle is closed by whoever next
// comes by the pool (a take, a park, a sweep: the device watcher sweeps on its health
// tick); no thread wakes for it. What is left at exit is closed as the library's
// static objects are destroyed; a link parked after that is closed at once.
//
// Threads: any. The pool's mutex guards the parked links and is taken alone: links are
// closed outside it, and nothing takes another lock while holding it.
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "timed_api.h"

namespace sonvelt::xaudio2::pulse {

// How long a parked link waits for its next user before it is closed.
constexpr auto kLinkIdle = std::chrono::seconds(2);
// How many links the pool keeps at most (a probe's and a look-up's that overlap).
constexpr unsigned kMaxParkedLinks = 2;

// A plain mainloop and a context on it, made on the mainloop's API with pooled timers
// (`timers`, made with the loop): owned by one user at a time (a device's connection,
// then the pool, then the next device's). Closing disconnects the context and frees
// the three.
struct ServerLink {
    ServerLink() = default;
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    pa_mainloop* loop = nullptr;
    std::unique_ptr<TimedApi> timers;  // the context's API; its owner dispatches the timers
    pa_context* context = nullptr;
    std::string server;  // serverKey() when it connected
    pid_t pid = 0;       // the process that made it (a forked child does not use it)
    std::chrono::steady_clock::time_point parkedAt;
};

// Which server a new connection reaches: the environment libpulse reads for it.
std::string serverKey();

// Keeps `link` for the next user, or closes it when the pool is full or closing or the
// link is not ready. The caller guarantees the rest: no stream on it, nobody iterating
// it, the poll function reset. Null is ignored.
void parkLink(std::unique_ptr<ServerLink> link);
// A parked link to the server of serverKey(), ready, the freshest first; null when
// there is none. Stale and expired links met on the way are closed.
std::unique_ptr<ServerLink> takeLink();
// Closes the links that have been idle longer than kLinkIdle; answers how long until the
// next of those still parked is (duration::max() when none is).
std::chrono::steady_clock::duration sweepLinks();
// How many links are parked now (tests).
unsigned parkedLinks();

}  // namespace sonvelt::xaudio2::pulse
