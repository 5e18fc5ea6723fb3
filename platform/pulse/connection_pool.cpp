// The pool of idle server connections (connection_pool.h).
#include "connection_pool.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace sonvelt::xaudio2::pulse {
namespace {

using Clock = std::chrono::steady_clock;

struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<ServerLink>> links;  // oldest first; mutex
    bool closing = false;                            // the library is going; mutex
};
Pool& pool()
{
    static auto* state = new Pool();  // lives to process end: devices may close during exit
    return *state;
}

// Closes what is parked when the library's static objects go (process exit, unload);
// later parks close their link at once.
struct CloseAtExit {
    ~CloseAtExit()
    {
        std::vector<std::unique_ptr<ServerLink>> gone;
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.closing = true;
        gone.swap(p.links);
        // `gone` closes the links after the lock is let go (declared first, destroyed last).
    }
} closeAtExit;

bool expired(const ServerLink& link, Clock::time_point now) { return now - link.parkedAt >= kLinkIdle; }

// Dispatches what the server sent while the link waited (nothing, or the end of a
// socket the server closed), without blocking, and answers whether it is still ready.
bool stillReady(ServerLink& link)
{
    for (int i = 0; i < 8; ++i)
        if (pa_mainloop_iterate(link.loop, 0, nullptr) <= 0)
            break;
    if (link.timers != nullptr)
        link.timers->dispatch(Clock::now());
    return pa_context_get_state(link.context) == PA_CONTEXT_READY;
}

// Moves the expired links of `p` (mutex held) to `gone`.
void collectExpiredLocked(Pool& p, Clock::time_point now, std::vector<std::unique_ptr<ServerLink>>* gone)
{
    for (auto it = p.links.begin(); it != p.links.end();) {
        if (expired(**it, now)) {
            gone->push_back(std::move(*it));
            it = p.links.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

ServerLink::~ServerLink()
{
    if (pid != 0 && pid != getpid()) {
        // A copy inherited by a forked child: its socket belongs to the parent's
        // conversation with the server, and libpulse refuses calls made after a fork.
        // Left alone, the mainloop API too (its end would call libpulse's destroy
        // callbacks); the memory goes with the child.
        (void)timers.release();
        return;
    }
    if (context != nullptr) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    if (loop != nullptr)
        pa_mainloop_free(loop);  // before the API whose wrapped events it destroys
    timers.reset();
}

std::string serverKey()
{
    std::string key;
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG",
                             "PULSE_COOKIE", "HOME", "XDG_CONFIG_HOME"}) {
        if (const char* value = std::getenv(name))
            key += value;
        key += '\0';
    }
    return key;
}

void parkLink(std::unique_ptr<ServerLink> link)
{
    if (link == nullptr)
        return;
    std::vector<std::unique_ptr<ServerLink>> gone;  // closed after the lock is let go
    if (link->loop == nullptr || link->context == nullptr || link->pid != getpid() ||
        pa_context_get_state(link->context) != PA_CONTEXT_READY) {
        gone.push_back(std::move(link));
        return;
    }
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    const Clock::time_point now = Clock::now();
    collectExpiredLocked(p, now, &gone);
    if (p.closing) {
        gone.push_back(std::move(link));
        return;
    }
    if (p.links.size() >= kMaxParkedLinks) {
        gone.push_back(std::move(p.links.front()));  // the oldest makes room
        p.links.erase(p.links.begin());
    }
    link->parkedAt = now;
    p.links.push_back(std::move(link));
}

std::unique_ptr<ServerLink> takeLink()
{
    const std::string server = serverKey();
    const pid_t self = getpid();
    for (;;) {
        std::unique_ptr<ServerLink> candidate;
        std::vector<std::unique_ptr<ServerLink>> gone;
        {
            Pool& p = pool();
            std::lock_guard<std::mutex> lock(p.mutex);
            collectExpiredLocked(p, Clock::now(), &gone);
            for (auto it = p.links.rbegin(); it != p.links.rend(); ++it) {
                if ((*it)->server == server && (*it)->pid == self) {
                    candidate = std::move(*it);
                    p.links.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (candidate == nullptr)
            return nullptr;
        if (stillReady(*candidate))
            return candidate;
        // Gone stale while parked (the server went away or restarted): closed, and the
        // next one is looked at.
    }
}

Clock::duration sweepLinks()
{
    std::vector<std::unique_ptr<ServerLink>> gone;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    const Clock::time_point now = Clock::now();
    collectExpiredLocked(p, now, &gone);
    Clock::duration next = Clock::duration::max();
    for (const auto& link : p.links)
        next = std::min(next, link->parkedAt + kLinkIdle - now);
    return next;
}

unsigned parkedLinks()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return unsigned(p.links.size());
}

}  // namespace sonvelt::xaudio2::pulse
