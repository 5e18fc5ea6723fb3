/*
 * Turns the player's state into terminal text. The control thread calls show() with a fresh View
 * as often as it likes; the function itself notices a change of file, holds the "Playing" line
 * back until the device can be named, and limits how often the status is redrawn. printSummary()
 * reads the totals from the ledger, the device watch and the feed once the run is over.
 */
#include "progress.h"

#include <cinttypes>
#include <cstdio>

#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

// How long the "Playing" line waits for the device's name.
constexpr auto kNameWait = 1s;

}  // namespace

std::string clockText(std::uint32_t ms)
{
    // Fractions of a second are cut off, not rounded: 65999 ms gives 1:05, and 3725000 ms gives
    // 1:02:05.
    const std::uint32_t s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%u:%02u", s / 60, s % 60);
    return text;
}

Progress::Progress(const Options& options, Terminal& terminal, const Playlist& playlist, const DeviceWatch& watch,
                   const SoundLedger& ledger, const StreamFeed& feed)
    : options_(options), terminal_(terminal), playlist_(playlist), watch_(watch), ledger_(ledger), feed_(feed)
{
}

void Progress::say(const std::string& line)
{
    if (!options_.quiet)
        terminal_.message(line);
}

void Progress::show(const View& view, bool force)
{
    const auto now = Clock::now();
    const AudioFile& file = playlist_.file(view.file);
    // shownFile_ starts at the largest size_t, which is no file's index, so the first view counts
    // as a change. A single file played for several rounds is announced once.
    if (view.file != shownFile_) {
        shownFile_ = view.file;
        SonveltSetStreamTitle(file.title().c_str());
        pendingPlaying_ = "Playing " + file.path() + " (" + file.describe() + ") as " +
                          sampleTypeName(playlist_.sampleType());
        pendingPlayingSince_ = now;
    }
    const std::string& device = watch_.device();
    // Whichever comes first releases the line: the name is known, more than a second has passed,
    // or the caller forces a redraw.
    if (!pendingPlaying_.empty() && (watch_.nameKnown() || now - pendingPlayingSince_ > kNameWait || force)) {
        say(pendingPlaying_ + " on " + (device.empty() ? std::string("the default device") : device));
        pendingPlaying_.clear();
    }
    // Ten redraws a second on a terminal, one line a second elsewhere, so that logs stay short.
    const auto interval = terminal_.interactive() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (!force && now - lastProgress_ < interval)
        return;
    // Tested this late because the stream title above must follow the file even under --quiet.
    if (options_.quiet)
        return;
    lastProgress_ = now;
    const std::uint32_t duration = playlist_.fileDuration(view.file);
    // Without a frame count the total shows as "?" and the bar stays empty.
    const bool known = file.frames() > 0;
    const char* state = watch_.waiting() ? "waiting for the audio server" : view.state;
    std::string line = clockText(view.at) + " / " + (known ? clockText(duration) : std::string("?"));
    if (terminal_.interactive()) {
        constexpr int kBar = 30;
        // Widened to 64 bits because position times 30 would overflow 32 bits after about 39
        // hours. One minute into four gives 60000 * 30 / 240000 = 7 marks.
        const int filled = known && duration > 0 ? static_cast<int>(std::uint64_t(view.at) * kBar / duration) : 0;
        line = "  " + line + " [" + std::string(std::size_t(filled), '#') +
               std::string(std::size_t(kBar - filled), '-') + "] " + state + "  vol " + std::to_string(view.volume) +
               "%  " + device;
    } else {
        line += std::string(" ") + state + " on " + device;
    }
    terminal_.showStatus(line);
}

void Progress::printSummary(int status, bool userStopped, bool signalled)
{
    const double seconds = static_cast<double>(ledger_.playedMs()) / 1000.0;
    const std::uint64_t discarded = watch_.unaskedDiscards();
    const std::uint64_t discardedMs = watch_.unaskedDiscardMs();
    // Discontinuities count as losses even when no buffer was dropped, so the summary can report
    // losses of 0 ms.
    const bool losses = ledger_.dropped() > 0 || discarded > 0 || ledger_.breaks() > 0;
    const std::size_t files = playlist_.size();
    std::string line = "sonvelt-play: ";
    // A user's stop with a good status reads "stopped"; a failure that nobody asked for reads
    // "ended".
    if (status == kExitOk && !userStopped)
        line += losses ? "finished with losses" : "finished";
    else if (signalled || userStopped)
        line += "stopped";
    else
        line += "ended";
    char text[320];
    std::snprintf(text, sizeof(text), ": played %.1f s from %zu of %zu file%s", seconds, ledger_.filesStarted(), files,
                  files == 1 ? "" : "s");
    line += text;
    if (playlist_.rounds() > 1)
        line += " (" + std::to_string(playlist_.rounds()) + " rounds)";
    std::snprintf(text, sizeof(text),
                  "; buffers %" PRIu64 " done, %" PRIu64 " dropped, %" PRIu64 " discarded; discontinuities %" PRIu64
                  "; device changes followed %u",
                  ledger_.done(), ledger_.dropped(), discarded, ledger_.breaks(), watch_.deviceChanges());
    line += text;
    if (watch_.deviceChanges() > 0)
        line += " (" + watch_.firstDevice() + " -> " + watch_.device() + ")";
    if (feed_.refed() > 0) {
        std::snprintf(text, sizeof(text),
                      "; %" PRIu64 " buffers (%" PRIu64 " ms) fed again after the renderer let go of them",
                      feed_.refed(), feed_.refedMs());
        line += text;
    }
    if (losses) {
        // The total is the sum of the two parts that follow: 40 ms late and 60 ms discarded read
        // as 100 ms lost.
        std::snprintf(text, sizeof(text),
                      "; lost %" PRIu64 " ms of audio: %" PRIu64 " ms dropped as late, %" PRIu64
                      " ms discarded by the renderer",
                      ledger_.droppedMs() + discardedMs, ledger_.droppedMs(), discardedMs);
        line += text;
    }
    // Goes straight to the terminal and not through say(), so the summary appears even under
    // --quiet.
    terminal_.message(line);
}

}  // namespace sonvelt::player
