// The terminal and progress: the player's messages (unless --quiet), the "Playing"
// line once the device's name is known, the progress display (a bar on a terminal, a
// line a second otherwise), the stream title that follows the file that plays, and the
// summary at the end. Used by the control thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device_watch.h"
#include "host_objects.h"
#include "options.h"
#include "playlist.h"
#include "stream_feed.h"
#include "terminal.h"

namespace sonvelt::player {

// "m:ss", or "h:mm:ss" from an hour on.
std::string clockText(std::uint32_t ms);

class Progress {
public:
    Progress(const Options& options, Terminal& terminal, const Playlist& playlist, const DeviceWatch& watch,
             const SoundLedger& ledger, const StreamFeed& feed);

    Terminal& terminal() { return terminal_; }
    bool interactive() const { return terminal_.interactive(); }
    // A message unless --quiet.
    void say(const std::string& line);

    // What the display shows now: the file that plays, the position in it, the
    // stream's state in words, the volume.
    struct View {
        std::size_t file = 0;
        std::uint32_t at = 0;
        const char* state = "stopped";
        unsigned volume = 0;
    };
    // Redraws when the display is due (or `force`).
    void show(const View& view, bool force);

    // The summary line: `status` as the run ends; `userStopped` (a key or a scripted
    // quit) and `signalled` (a stop signal) say who ended it.
    void printSummary(int status, bool userStopped, bool signalled);

private:
    using Clock = std::chrono::steady_clock;
    const Options& options_;
    Terminal& terminal_;
    const Playlist& playlist_;
    const DeviceWatch& watch_;
    const SoundLedger& ledger_;
    const StreamFeed& feed_;
    std::size_t shownFile_ = static_cast<std::size_t>(-1);
    Clock::time_point lastProgress_{};
    std::string pendingPlaying_;  // a "Playing" line waiting for the device name
    Clock::time_point pendingPlayingSince_{};
};

}  // namespace sonvelt::player
