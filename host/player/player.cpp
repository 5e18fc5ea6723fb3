#include "player.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

// Buffers of 40 ms: a quarter of the pulls, buffer notifications, releases and
// wake-ups of 10 ms ones at no cost in latency (the device sets that; a pause stops the
// voice and a seek flushes the queue, however much it holds); the renderer holds up to
// 10 (400 ms), and what a rebuild lets go of is fed again.
constexpr std::uint32_t kBufferMs = 40;
// The renderer pulls what its queue has room for in one go (about six buffers four
// times a second); with as many ready, one wake-up of its feeder takes them all, and
// this thread decodes the next ones in one go too.
constexpr std::size_t kReadyTarget = 10;
constexpr auto kPrerollTimeout = 3s;
// The start waits for 160 ms of audio in the renderer (more than a resampling voice's
// first pass asks for).
constexpr std::uint32_t kPrerollMs = 160;
constexpr std::size_t kPrerollBuffers = kPrerollMs / kBufferMs;
// The end has been heard once the clock is past the last sample by the output's
// latency: the renderer's clock counts what it handed to the engine, the engine writes
// it within a pass, and the sound server plays what it holds after that, as it reports
// for the stream (SonveltOutputLatencyUsec: about 35 ms on PulseAudio at our 30 ms
// target; PipeWire's pulse server, which holds up to about 90 ms, reports only its
// buffer, and the platform adds its graph's share). What the clock has run
// past the end less what the server holds is what has been heard since the end, which
// grows with the wall clock; the figure is taken when the stream's buffer is at its
// fullest, so it errs long by up to a pass. The margin covers the clock's whole
// milliseconds and the figure's rounding (a millisecond each), the answer's age (the
// server mixes on between the figure and the next write) and, after the engine was
// rebuilt for a new device, the clock running up to two passes further ahead of the
// sound than the new stream's figure says (with a 5 ms margin, one play in about
// twenty that switched sinks lost its last 15 ms); the cap keeps a wrong figure
// (a sink idling at seconds of latency) from holding the exit, and still covers a
// Bluetooth sink's few hundred milliseconds. Without a figure (a stream that has not
// answered yet), the fixed wait. A file is written within the pass.
constexpr std::int32_t kDrainMarginMs = 25;
constexpr std::int32_t kDrainMaxMs = 500;
constexpr std::int32_t kDrainDeviceMs = 100;
constexpr std::int32_t kDrainFileMs = 20;
constexpr std::int32_t kDrainRecheckMs = 10;  // a pass
constexpr std::int64_t kSeekStepMs = 5000;
constexpr int kVolumeStep = 10;

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Wakeup::notify() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
}

void Wakeup::drain() const
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof(count));
}

Player::Player(const Options& options, std::vector<std::unique_ptr<AudioFile>> files, GetPluginFunction entry,
               OutputFile* output, Terminal& terminal, const Wakeup& wakeup, const std::atomic<int>& signalled)
    : options_(options), wakeup_(wakeup), signalled_(signalled),
      session_(options, entry, output, files.size(), status_, signalled, &Player::wakeFromFeed, this),
      watch_(session_.feed(), session_.clock(), session_.ledger(), options.serverWaitMs),
      playlist_(std::move(files), options.format, status_,
                [&terminal](const std::string& line) { terminal.warning(line); }),
      progress_(options, terminal, playlist_, watch_, session_.ledger(), session_.feed())
{
}

Player::~Player() { takeDown(); }

void Player::wakeFromFeed(void* context) { static_cast<Player*>(context)->wakeup_.notify(); }

int Player::run()
{
    int status = bringUp();
    if (status == kExitOk)
        status = loop();
    takeDown();
    session_.finishOutput(started_, userStopped_);
    status = !status_.ok() ? status_.status : status;
    Terminal& terminal = progress_.terminal();
    terminal.restore();
    terminal.finishStatus();
    if (!status_.error.empty())
        terminal.warning("sonvelt-play: " + status_.error);
    if (session_.pluginCreated() && !session_.destroyedOnce())
        terminal.warning("sonvelt-play: warning: the plug-in did not report its destruction");
    if (!session_.feed().allReturned())
        terminal.warning("sonvelt-play: warning: the plug-in kept audio buffers after the stream ended");
    if (started_ && !options_.quiet)
        progress_.printSummary(status, userStopped_, signalled_.load() != 0);
    return status;
}

// ---- bring-up and take-down ------------------------------------------------------

int Player::bringUp()
{
    if (!session_.load() || !session_.openDevice(watch_.names(), [this](const std::string& l) { progress_.say(l); }))
        return status_.status;
    if (options_.verbose) {
        for (const auto& file : playlist_.files())
            if (file->converted())
                progress_.terminal().warning("sonvelt-play: '" + file->path() + "' is " +
                                             std::to_string(file->sourceRate()) + " Hz; the player converts it to " +
                                             std::to_string(file->rate()) + " Hz (the output plays 1000 to 200000 Hz)");
    }
    if (!session_.openStream(playlist_, kBufferMs))
        return status_.status;
    session_.clock().holdAt(0);
    const std::uint64_t startFrame = std::uint64_t(options_.startMs) * playlist_.file(0).rate() / 1000;
    if (!enterSegment(0, 0, startFrame))
        return status_.status;
    started_ = true;
    return status_.status;
}

void Player::takeDown()
{
    DeviceWatch::OwnDiscards own(watch_);
    session_.takeDown();
    state_ = State::Stopped;
}

// ---- the timeline --------------------------------------------------------------------

// The renderer's time base falls back when its engine goes away and stands still until
// it is rebuilt: the reading shown never runs back within a stretch.
std::uint32_t Player::position()
{
    const std::uint32_t reading = session_.clock().getCurrentTime();
    if (static_cast<std::int32_t>(reading - shownPosition_) > 0)
        shownPosition_ = reading;
    return shownPosition_;
}

void Player::fillReady()
{
    playlist_.fill(session_.feed(), kReadyTarget, kBufferMs);
    session_.feed().setMoreToCome(!playlist_.decodeDone());
}

// ---- stream control -----------------------------------------------------------------------

bool Player::applyFormat(std::size_t segment, std::uint32_t baseMs)
{
    const Playlist::Segment& s = playlist_.segments()[segment];
    // The clock stands still while the renderer's time base changes its divisor.
    session_.clock().holdAt(baseMs);
    DeviceWatch::OwnDiscards own(watch_);
    return session_.setFormat(s, playlist_.sampleType(), playlist_.file(s.first).path());
}

// Starts `segment` at `frame` of `file` (a file of that segment) with its stream
// format. The voice is stopped across the change, so the clock is re-based while the
// renderer's time base stands still and the first pass lines up exactly.
bool Player::enterSegment(std::size_t segment, std::size_t file, std::uint64_t frame)
{
    const bool resume = state_ != State::Paused;
    if (state_ == State::Playing) {
        DeviceWatch::OwnDiscards own(watch_);
        session_.pause();
    }
    session_.feed().discardReady();
    // A new segment starts where the clock stands, so media time never runs back.
    const std::uint32_t base = session_.formatSet() ? position() : 0;
    if (!applyFormat(segment, base))
        return false;
    if (!playlist_.enter(segment, file, frame, base))
        return false;
    refeed();
    if (!resume)
        return true;
    return startPlayback();
}

// After a flush: re-bases the clock at the decode position's media time and feeds
// from there, as a new stretch; the next start prerolls again.
void Player::refeed()
{
    advanceScriptTime();
    session_.feed().openStretch(playlist_.nextStretch());
    shownPosition_ = playlist_.decodeTime();
    session_.clock().followFrom(shownPosition_);
    syncScriptTime();
    fillReady();
    needsPreroll_ = true;
}

// Moves within the current segment: flush, re-base the clock at the new position's
// media time, feed from there, start again (when playing).
void Player::seekTo(std::size_t file, std::uint64_t frame)
{
    const bool resume = state_ == State::Playing;
    {
        DeviceWatch::OwnDiscards own(watch_);
        if (resume)
            session_.pause();
        session_.flush();
        session_.feed().discardReady();
        settleFlush();
    }
    if (!playlist_.seekWithin(file, frame))
        return;
    refeed();
    if (resume)
        startPlayback();
}

// After a flush the renderer should hold none of the stream's buffers. Should one still
// be out (a renderer that fetched around the flush), wait for it to be put down and
// flush once more, so nothing from before the seek plays after it.
void Player::settleFlush()
{
    const auto deadline = Clock::now() + 50ms;
    while (session_.feed().heldElsewhere() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (session_.feed().heldElsewhere() != 0)
        session_.flush();
}

void Player::goTo(std::size_t file, std::uint32_t positionMs)
{
    AudioFile& target = playlist_.file(file);
    if (!target.seekable() && (positionMs != 0 || !target.reopenable())) {
        progress_.say("Cannot seek in '" + target.path() + "'");
        return;
    }
    const std::uint64_t frame = std::uint64_t(positionMs) * target.rate() / 1000;
    const Playlist::Segment& s = playlist_.current();
    if (file >= s.first && file < s.end)
        seekTo(file, frame);
    else
        enterSegment(playlist_.segmentOf(file), file, frame);
    if (!progress_.interactive())
        progress_.say("Seek to " + clockText(positionMs) + " in " + baseName(target.path()));
}

// A seek past the end of a file goes to the start of the next one, or ends the
// playlist after the last; before the start it goes to the start.
void Player::seekWithin(std::size_t file, std::int64_t targetMs)
{
    targetMs = std::max<std::int64_t>(targetMs, 0);
    if (playlist_.file(file).frames() > 0 && targetMs >= playlist_.fileDuration(file)) {
        if (file + 1 < playlist_.size())
            goTo(file + 1, 0);
        else
            quitRequested_ = true;
        return;
    }
    goTo(file, static_cast<std::uint32_t>(std::min<std::int64_t>(targetMs, kMaxOptionMs)));
}

void Player::flowStarts()
{
    state_ = State::Playing;
    watch_.flowStarts();
    syncScriptTime();
}

bool Player::startPlayback()
{
    // The renderer answers ready with three buffers queued; a voice that resamples
    // may ask for more than that in its first pass, so the start waits until the
    // renderer holds kPrerollMs of audio (or the content is all there is).
    const auto deadline = Clock::now() + kPrerollTimeout;
    StreamFeed& feed = session_.feed();
    bool ready = false;
    while (signalled_.load() == 0) {
        ready = ready || session_.prerolled();
        fillReady();
        const bool allTaken = playlist_.decodeDone() && feed.readyCount() == 0;
        if (allTaken || (ready && feed.heldElsewhere() >= kPrerollBuffers))
            break;
        if (Clock::now() > deadline) {
            if (ready)
                break;
            status_.fail(kExitPlayback, "the output did not become ready to play");
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    session_.start();
    needsPreroll_ = false;
    flowStarts();
    return true;
}

void Player::pause()
{
    if (state_ != State::Playing)
        return;
    advanceScriptTime();
    session_.pause();
    state_ = State::Paused;
    syncScriptTime();
    progress_.say("Paused at " + clockText(positionInFile(currentFile())));
}

void Player::resume()
{
    if (state_ != State::Paused)
        return;
    if (needsPreroll_) {
        startPlayback();
    } else {
        advanceScriptTime();
        session_.start();
        flowStarts();
    }
    if (state_ == State::Playing && !progress_.interactive())
        progress_.say("Resumed");
}

void Player::changeVolume(int percent)
{
    percent = std::clamp(percent, 0, 100);
    session_.changeVolume(static_cast<unsigned>(percent));
    if (!progress_.interactive())
        progress_.say("Volume " + std::to_string(percent) + "%");
}

std::int32_t Player::drainMs(bool* measured) const
{
    *measured = true;
    if (session_.fileOutput())
        return kDrainFileMs;
    const unsigned usec = SonveltOutputLatencyUsec();
    *measured = usec != 0;
    if (usec == 0)
        return kDrainDeviceMs;
    return std::min(static_cast<std::int32_t>((usec + 999) / 1000) + kDrainMarginMs, kDrainMaxMs);
}

bool Player::advanceIfDrained()
{
    StreamFeed& feed = session_.feed();
    drainLeftMs_ = 0;
    if (state_ != State::Playing || !playlist_.decodeDone() || feed.readyCount() != 0)
        return false;
    // Playing out the end. Nothing wakes the loop now (the feed has nothing left to
    // give), so it comes back when the clock should be far enough, every pass while the
    // output has no figure yet (its first may come meanwhile), and a pass on while the
    // renderer still holds a buffer (it returns the last within a pass or two); a
    // renderer that keeps one long after the end is left to the loop's own pace.
    bool measured = false;
    const std::uint32_t end = playlist_.decodeTime();
    const std::int32_t left = drainMs(&measured) - static_cast<std::int32_t>(session_.clock().getCurrentTime() - end);
    if (left > 0 || !feed.allReturned()) {
        if (left > 0)
            drainLeftMs_ = measured ? left : std::min(left, kDrainRecheckMs);
        else
            drainLeftMs_ = left > -kDrainMaxMs ? kDrainRecheckMs : 0;
        return false;
    }
    const std::size_t next = playlist_.segment() + 1;
    if (next < playlist_.segments().size()) {
        enterSegment(next, playlist_.segments()[next].first, 0);
        return false;
    }
    if (!options_.loop)
        return true;
    playlist_.beginRound();
    if (playlist_.segments().size() == 1)
        seekTo(0, 0);
    else
        enterSegment(0, 0, 0);
    return false;
}

// ---- the control loop ------------------------------------------------------------------

// The scripted controls run on playing time: the stream's clock while it plays (so a
// device that is slow to start does not shift them against the audio), the wall clock
// while paused.
void Player::advanceScriptTime()
{
    const auto now = Clock::now();
    if (state_ == State::Playing) {
        const std::uint32_t reading = position();
        const auto delta = static_cast<std::int32_t>(reading - scriptClockRef_);
        if (delta > 0) {
            scriptMs_ += static_cast<std::uint64_t>(delta);
            scriptClockRef_ = reading;
        }
    } else if (state_ == State::Paused) {
        scriptMs_ += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - scriptWallRef_).count());
    }
    scriptWallRef_ = now;
}

void Player::syncScriptTime()
{
    scriptClockRef_ = position();
    scriptWallRef_ = Clock::now();
}

void Player::handleKey(Key key)
{
    switch (key) {
    case Key::Space:
        if (state_ == State::Playing)
            pause();
        else
            resume();
        break;
    case Key::Left:
    case Key::Right: {
        const std::size_t file = currentFile();
        seekWithin(file, std::int64_t(positionInFile(file)) + (key == Key::Right ? kSeekStepMs : -kSeekStepMs));
        break;
    }
    case Key::Plus: changeVolume(int(session_.volume()) + kVolumeStep); break;
    case Key::Minus: changeVolume(int(session_.volume()) - kVolumeStep); break;
    case Key::Quit:
    case Key::Escape:
        quitRequested_ = true;
        userStopped_ = true;
        break;
    }
}

void Player::runScript()
{
    advanceScriptTime();
    while (status_.ok() && !quitRequested_ && nextAction_ < options_.script.size() &&
           std::uint64_t(options_.script[nextAction_].atMs) <= scriptMs_) {
        const ScriptedAction& action = options_.script[nextAction_++];
        switch (action.kind) {
        case ScriptedAction::Kind::Pause: pause(); break;
        case ScriptedAction::Kind::Resume: resume(); break;
        case ScriptedAction::Kind::Seek: seekWithin(currentFile(), action.argument); break;
        case ScriptedAction::Kind::Volume: changeVolume(static_cast<int>(action.argument)); break;
        case ScriptedAction::Kind::Quit:
            quitRequested_ = true;
            userStopped_ = true;
            break;
        }
    }
}

void Player::noteDeviceName()
{
    if (watch_.takeName() && (!options_.quiet || progress_.interactive()))
        progress_.say("Output device is now " + watch_.device());
}

void Player::watchOutput()
{
    const StreamFeed& feed = session_.feed();
    const bool drained = playlist_.decodeDone() && feed.readyCount() == 0 && feed.allReturned();
    watch_.check(state_ == State::Playing, drained, status_);
}

void Player::showProgress(bool force)
{
    Progress::View view;
    view.file = currentFile();
    view.at = positionInFile(view.file);
    view.state = state_ == State::Playing ? "playing" : state_ == State::Paused ? "paused" : "stopped";
    view.volume = session_.volume();
    progress_.show(view, force);
}

int Player::loop()
{
    Terminal& terminal = progress_.terminal();
    bool keysOpen = terminal.interactive();
    std::vector<Key> keys;
    while (status_.ok() && !quitRequested_ && signalled_.load() == 0) {
        const bool keysNow = keysOpen && terminal.follow();
        pollfd fds[2] = {{wakeup_.fd, POLLIN, 0}, {0, POLLIN, 0}};
        const int count = keysNow ? 2 : 1;
        // The feed wakes this thread when the renderer has drawn it down; the timeout
        // paces the scripted controls (to 20 ms), the display (a tenth of a second is
        // finer than it shows) and the watch over the output (its shortest time is
        // 300 ms).
        int timeout = nextAction_ < options_.script.size() ? 20 : terminal.interactive() ? 100 : 250;
        // Playing out the end: back when the clock should have run past it, or a pass on.
        if (drainLeftMs_ > 0)
            timeout = std::min(timeout, drainLeftMs_);
        const int escape = terminal.escapeTimeoutMs();
        if (escape >= 0)
            timeout = std::min(timeout, escape);
        keys.clear();
        if (::poll(fds, static_cast<nfds_t>(count), timeout) > 0) {
            if (fds[0].revents & POLLIN)
                wakeup_.drain();
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP)))
                keysOpen = terminal.readKeys(keys);
        }
        terminal.expireEscape(keys);
        for (Key key : keys)
            if (status_.ok() && !quitRequested_)
                handleKey(key);
        if (signalled_.load() != 0 || quitRequested_ || !status_.ok())
            break;
        runScript();
        fillReady();
        session_.checkOutputFile();
        if (status_.ok() && advanceIfDrained())
            break;  // played out: the device has played what was written
        noteDeviceName();
        watchOutput();
        showProgress(false);
    }
    noteDeviceName();
    if (status_.ok())
        showProgress(true);
    if (status_.ok() && signalled_.load() != 0)
        status_.status = 128 + signalled_.load();
    return status_.status;
}

}  // namespace sonvelt::player
