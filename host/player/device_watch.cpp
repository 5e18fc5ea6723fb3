#include "device_watch.h"

#include <algorithm>

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

// A device that exists but takes no audio: the run ends after this long without a
// finished buffer. A lost device (the renderer is rebuilding or cannot) is waited for
// as long as --server-wait says.
constexpr auto kStallTimeout = 3s;
// The renderer's engine is back once buffers flow again and this long has passed with
// no new sign of trouble; one change of device is counted then.
constexpr auto kSettleTime = 300ms;
constexpr auto kWaitingShownAfter = 300ms;

}  // namespace

DeviceWatch::DeviceWatch(StreamFeed& feed, PlayerClock& clock, SoundLedger& ledger, std::int64_t serverWaitMs)
    : feed_(feed), clock_(clock), ledger_(ledger), serverWaitMs_(serverWaitMs)
{
}

DeviceWatch::OwnDiscards::OwnDiscards(DeviceWatch& watch)
    : watch_(watch), count_(watch.feed_.discarded()), ms_(watch.feed_.discardedMs())
{
    // What the renderer lets go of from here on is meant to go: not fed again.
    watch.feed_.closeStretch();
}

DeviceWatch::OwnDiscards::~OwnDiscards()
{
    watch_.ownDiscards_ += watch_.feed_.discarded() - count_;
    watch_.ownDiscardMs_ += watch_.feed_.discardedMs() - ms_;
    watch_.seenDisturbances_ = watch_.disturbances();
}

void DeviceWatch::flowStarts()
{
    lastFlow_ = Clock::now();
    seenDone_ = ledger_.done();
}

bool DeviceWatch::takeName()
{
    unsigned finished = 0;
    const std::string name = names_.latest(&finished);
    if (finished == namesSeen_)
        return false;
    namesSeen_ = finished;
    if (firstDevice_.empty())
        firstDevice_ = name;
    device_ = name;
    if (!announcePending_)
        return false;
    announcePending_ = false;
    return true;
}

// While the stream plays, finished buffers keep coming. Buffers let go of unasked, or a
// time base that says the stream does not run, mean the renderer lost its device and is
// rebuilding its engine (a new default device, a server that went away): the player
// waits for it, as long as --server-wait allows, and counts one device change when
// sound flows steadily again. A renderer that says it runs while nothing finishes has a
// device that takes no audio: that ends the run after a short time.
void DeviceWatch::check(bool playing, bool drained, RunStatus& status)
{
    const auto now = Clock::now();
    const bool running = clock_.running();
    const std::uint64_t disturbances = this->disturbances();
    const std::uint64_t done = ledger_.done();
    const bool flowing = done != seenDone_;
    if (flowing) {
        seenDone_ = done;
        lastFlow_ = now;
    }
    const bool newDisturbances = disturbances != seenDisturbances_;
    seenDisturbances_ = disturbances;
    if (newDisturbances || (playing && !running)) {
        if (!disturbed_) {
            disturbed_ = true;
            disturbedSince_ = now;
        }
        lastDisturbance_ = now;
        flowedSinceDisturbance_ = false;
    } else if (disturbed_ && flowing) {
        flowedSinceDisturbance_ = true;
    }
    if (disturbed_ && (running || !playing) && (flowedSinceDisturbance_ || !playing) &&
        now - lastDisturbance_ >= kSettleTime) {
        disturbed_ = false;
        ++deviceChanges_;
        announcePending_ = true;
        names_.request();
    }

    const bool expecting = playing && !drained;
    if (!expecting) {
        lastFlow_ = now;
        waiting_ = false;
        return;
    }
    const auto still = now - lastFlow_;
    if (disturbed_ || !running) {
        // The wait for the server counts from when the device went away.
        const auto away = now - std::max(lastFlow_, disturbedSince_);
        waiting_ = away >= kWaitingShownAfter;
        if (away > std::chrono::milliseconds(serverWaitMs_))
            status.fail(kExitOutput, "the audio server did not come back within " +
                                         std::to_string(serverWaitMs_ / 1000) + " s (see --server-wait)");
    } else {
        waiting_ = false;
        if (still > kStallTimeout)
            status.fail(kExitPlayback, "playback stalled: the output device takes no audio");
    }
}

}  // namespace sonvelt::player
