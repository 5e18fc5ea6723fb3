// When a device that plays into a sound server runs the engine's passes: one every
// pass time on the engine's own clock, from the first fill of a start, instead of
// whenever the server asks. The renderer's clock counts what its passes handed over
// plus the time since the last pass, so passes that follow the server's requests
// (late after a late request, then two back to back) make that clock stray from the
// time heard by up to a pass; passes on a schedule keep it to its tick.
//
// The server's requests still bound the schedule, as `asked` (what it has asked for
// and not been given, in bytes) at each due pass. On time, it has asked for about a
// pass. Nothing asked at kDryDuesBeforeFollowing due passes in a row: its sink takes
// less than the schedule gives (it reads in large blocks, runs slower, or stalled),
// and the device follows the server's requests again until it asks (`following`),
// when the schedule starts afresh. Three passes or more asked: the sink runs ahead of
// the schedule (a faster clock), so the schedule catches up and starts afresh. Either
// way the stream's buffer stays within a few passes of where the server wants it.
//
// Threads: the thread that serves the device, alone; no lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace sonvelt::xaudio2 {

class PassSchedule {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kDryDuesBeforeFollowing = 3;

    // `pass`: one pass's time; `passBytes`: its size in the device's bytes; at most
    // `most` passes at once (a thread that came very late starts afresh instead).
    PassSchedule(Clock::duration pass, std::size_t passBytes, std::size_t most)
        : pass_(pass), passBytes_(passBytes), most_(most)
    {
    }

    // The first fill of a start has just been written at `now`: the next pass is due
    // one pass later.
    void start(Clock::time_point now)
    {
        running_ = true;
        due_ = now + pass_;
        dryDues_ = 0;
    }
    // Corked, flushed, or following the server's requests until it asks again.
    void stop() { running_ = false; }
    bool running() const { return running_; }
    std::size_t passBytes() const { return passBytes_; }
    Clock::time_point due() const { return due_; }

    struct Decision {
        std::size_t passes = 0;  // to run now; 0 while not yet due, or when following
        bool late = false;       // a pass's time or more behind: the thread came late
        bool following = false;  // the server asked for nothing for a while: follow it
    };

    Decision at(Clock::time_point now, std::size_t asked)
    {
        Decision decision;
        if (!running_ || now < due_)
            return decision;
        if (asked == 0) {
            if (++dryDues_ >= kDryDuesBeforeFollowing) {
                running_ = false;
                decision.following = true;
                return decision;
            }
        } else {
            dryDues_ = 0;
        }
        const auto behind = std::size_t((now - due_) / pass_);
        decision.late = behind >= 1;
        std::size_t passes = 1 + behind;
        const std::size_t askedPasses = passBytes_ == 0 ? 0 : (asked + passBytes_ / 2) / passBytes_;
        if (askedPasses >= 3) {
            passes = std::max(passes, askedPasses - 1);
            due_ = now;
        }
        passes = std::min(passes, most_);
        due_ += pass_ * long(passes);
        if (now > due_ + pass_)
            due_ = now + pass_;
        decision.passes = passes;
        return decision;
    }

private:
    const Clock::duration pass_;
    const std::size_t passBytes_;
    const std::size_t most_;
    bool running_ = false;
    Clock::time_point due_{};
    unsigned dryDues_ = 0;
};

}  // namespace sonvelt::xaudio2
