// The watch over the output device: whether the renderer's finished buffers keep
// flowing while the stream plays, what it lets go of unasked, when it has lost its
// device or moved to another one (one device change counted each time sound flows
// steadily again), and the device's name as the server gives it. Also tells the
// player's own discards (flushes, format changes, take-down) from losses.
// Used by the control thread only; the feed, clock and ledger it reads are the
// player's host objects (their own comments say which threads write them).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device_names.h"
#include "host_objects.h"
#include "run_status.h"
#include "stream_feed.h"

namespace sonvelt::player {

class DeviceWatch {
public:
    // `serverWaitMs`: how long a lost device is waited for (--server-wait).
    DeviceWatch(StreamFeed& feed, PlayerClock& clock, SoundLedger& ledger, std::int64_t serverWaitMs);

    // Counts what the renderer lets go of during one of the player's own flushes,
    // resets, format changes and the take-down as the player's, not as losses; from its
    // construction on, nothing let go of is fed again (until the next stretch opens).
    class OwnDiscards {
    public:
        explicit OwnDiscards(DeviceWatch& watch);
        ~OwnDiscards();
        OwnDiscards(const OwnDiscards&) = delete;
        OwnDiscards& operator=(const OwnDiscards&) = delete;

    private:
        DeviceWatch& watch_;
        std::uint64_t count_;
        std::uint64_t ms_;
    };

    // Buffers the renderer let go of unasked and that were not fed again: losses.
    std::uint64_t unaskedDiscards() const { return feed_.discarded() - ownDiscards_; }
    std::uint64_t unaskedDiscardMs() const { return feed_.discardedMs() - ownDiscardMs_; }

    // The stream (re)starts: finished buffers are expected from now on.
    void flowStarts();
    // One look at the output. `playing`: the stream is started; `drained`: the player
    // has handed over everything and has it all back. A device lost for longer than the
    // server wait, or one that takes no audio, fails `status`.
    void check(bool playing, bool drained, RunStatus& status);
    // Shown as "waiting for the audio server".
    bool waiting() const { return waiting_; }

    // Device names.
    DeviceNames& names() { return names_; }
    // Takes in the newest name the look-up found; true when it is the name of a device
    // the renderer has just moved to (to be announced).
    bool takeName();
    bool nameKnown() const { return namesSeen_ > 0; }
    const std::string& device() const { return device_; }
    const std::string& firstDevice() const { return firstDevice_; }
    unsigned deviceChanges() const { return deviceChanges_; }

private:
    using Clock = std::chrono::steady_clock;
    // A rebuild shows as buffers fed again (or, outside a stretch, as discards).
    std::uint64_t disturbances() const { return unaskedDiscards() + feed_.refed(); }

    StreamFeed& feed_;
    PlayerClock& clock_;
    SoundLedger& ledger_;
    const std::int64_t serverWaitMs_;
    DeviceNames names_;

    std::uint64_t ownDiscards_ = 0;
    std::uint64_t ownDiscardMs_ = 0;
    std::uint64_t seenDone_ = 0;
    std::uint64_t seenDisturbances_ = 0;
    Clock::time_point lastFlow_{};
    Clock::time_point lastDisturbance_{};
    Clock::time_point disturbedSince_{};
    bool disturbed_ = false;  // the renderer lost its device or is rebuilding
    bool flowedSinceDisturbance_ = false;
    bool waiting_ = false;

    // Device names: the first, the newest, and how many rebuilds were followed.
    std::string device_;
    std::string firstDevice_;
    unsigned namesSeen_ = 0;
    bool announcePending_ = false;  // a "now on" line once the new name is known
    unsigned deviceChanges_ = 0;
};

}  // namespace sonvelt::player
