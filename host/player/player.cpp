#include "player.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

// Buffers of 20 ms: half the pulls, notifications and wake-ups of 10 ms ones at no cost
// in latency (the device sets that); the renderer holds up to 10, and discards what it
// holds on a flush or an engine rebuild, so they stay short enough for a device
// switch to lose little.
constexpr std::uint32_t kBufferMs = 20;
// The renderer holds 10, the feed keeps up to 6 ready, and a few are being filled or
// finished: the pool never needs more.
constexpr std::size_t kPoolSize = 24;
constexpr std::size_t kReadyTarget = 6;
constexpr std::size_t kLowWater = 3;
constexpr auto kPrerollTimeout = 3s;
constexpr std::size_t kPrerollBuffers = 8;
// The end has been heard once the clock is this far past the last sample: the
// renderer's clock counts what it handed to the engine, the engine writes it within a
// pass, and the sound server plays what it holds (its 30 ms target) after that. A file
// is written within the pass.
constexpr std::int32_t kDrainDeviceMs = 50;
constexpr std::int32_t kDrainFileMs = 20;
// A device that exists but takes no audio: the run ends after this long without a
// finished buffer. A lost device (the renderer is rebuilding or cannot) is waited for
// as long as --server-wait says.
constexpr auto kStallTimeout = 3s;
// The renderer's engine is back once buffers flow again and this long has passed with
// no new sign of trouble; one change of device is counted then.
constexpr auto kSettleTime = 300ms;
constexpr auto kWaitingShownAfter = 300ms;
// How long the "Playing" line waits for the device's name.
constexpr auto kNameWait = 1s;
constexpr std::int64_t kSeekStepMs = 5000;
constexpr int kVolumeStep = 10;

std::string clockText(std::uint32_t ms)
{
    const std::uint32_t s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%u:%02u", s / 60, s % 60);
    return text;
}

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

Player::OwnDiscards::OwnDiscards(Player& player)
    : player_(player), count_(player.feed_.discarded()), ms_(player.feed_.discardedMs())
{
    // What the renderer lets go of from here on is meant to go: not fed again.
    player.feed_.closeStretch();
}

Player::OwnDiscards::~OwnDiscards()
{
    player_.ownDiscards_ += player_.feed_.discarded() - count_;
    player_.ownDiscardMs_ += player_.feed_.discardedMs() - ms_;
    player_.seenDiscards_ = player_.unaskedDiscards() + player_.feed_.refed();
}

Player::Player(const Options& options, std::vector<std::unique_ptr<AudioFile>> files, GetPluginFunction entry,
               OutputFile* output, Terminal& terminal, const Wakeup& wakeup, const std::atomic<int>& signalled)
    : options_(options), files_(std::move(files)), entry_(entry), output_(output), terminal_(terminal), wakeup_(wakeup),
      signalled_(signalled), feed_(kPoolSize, kLowWater, &Player::wakeFromFeed, this), ledger_(files_.size()),
      componentHost_(feed_, clock_, ledger_, options.volume, options.verbose), entryFrame_(files_.size(), 0),
      warned_(files_.size(), false)
{
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (segments_.empty() || segments_.back().rate != files_[i]->rate() ||
            segments_.back().channels != files_[i]->channels())
            segments_.push_back({i, i + 1, files_[i]->rate(), files_[i]->channels(), 0});
        else
            segments_.back().end = i + 1;
    }
    sampleType_ = options_.format ? *options_.format : files_.front()->naturalType();
}

Player::~Player() { takeDown(); }

void Player::wakeFromFeed(void* context) { static_cast<Player*>(context)->wakeup_.notify(); }

void Player::fail(int status, const std::string& message)
{
    if (status_ == kExitOk) {
        status_ = status;
        error_ = message;
    }
}

void Player::say(const std::string& line)
{
    if (!options_.quiet)
        terminal_.message(line);
}

int Player::run()
{
    int status = bringUp();
    if (status == kExitOk)
        status = loop();
    takeDown();
    finishOutput();
    status = status_ != kExitOk ? status_ : status;
    terminal_.restore();
    terminal_.finishStatus();
    if (!error_.empty())
        terminal_.warning("sonvelt-play: " + error_);
    if (pluginCreated_ && !pluginHost_.destroyedOnce())
        terminal_.warning("sonvelt-play: warning: the plug-in did not report its destruction");
    if (!feed_.allReturned())
        terminal_.warning("sonvelt-play: warning: the plug-in kept audio buffers after the stream ended");
    if (started_ && !options_.quiet)
        printSummary(status);
    return status;
}

// ---- bring-up and take-down ------------------------------------------------------

bool Player::openOutput(std::vector<QAV::MediaFormat>& formats)
{
    formats.clear();
    if (!component_->getSupportedFormats(0, 2, 2, 1, &formats) || formats.empty())
        return false;
    created_ = true;  // a failed create stays registered until destroy
    return component_->create(&componentHost_);
}

// Selects the output file as the device: its temporary file (or the pipe or device
// itself) is opened only now, with the plug-in loaded and about to open its stream.
bool Player::startFileOutput()
{
    std::string error;
    const int fd = output_->open(error);
    if (fd < 0) {
        fail(signalled_.load() != 0 ? 128 + signalled_.load() : kExitOutput, error);
        return false;
    }
    char reason[256] = {0};
    if (!SonveltUseAudioFileDevice(fd, output_->path().c_str(), output_->container(), 0, 0, reason, sizeof(reason))) {
        fail(kExitOutput, "cannot write '" + output_->path() + "' as " + output_->containerName() + ": " + reason);
        output_->discard();
        return false;
    }
    fileOutput_ = true;
    names_.request();
    return true;
}

// The default device could not be opened: with --fallback-wav, render into that file
// instead; otherwise say plainly that there is no audio server and how to do without.
bool Player::fallBackToFile()
{
    const std::string device = names_.latest();
    if (!options_.fallback.empty() && !fileOutput_) {
        if (created_) {
            component_->destroy();
            created_ = false;
        }
        if (!startFileOutput())
            return false;
        say("No audio server is reachable; playing into the file " + options_.fallback + " instead.");
        if (openOutput(formats_))
            return true;
    }
    if (fileOutput_)
        fail(kExitOutput, "cannot open the file output '" + output_->path() + "'");
    else if (device == "none" || device.empty())
        fail(kExitOutput, "no audio server is reachable, so there is no output device to play on. "
                          "Use --output FILE.wav to render into a WAV file instead.");
    else
        fail(kExitOutput, "cannot open the output device '" + device +
                              "'. Use --output FILE.wav to render into a WAV file instead.");
    return false;
}

int Player::bringUp()
{
    entry_(&pluginHost_, &plugin_);
    if (plugin_ == nullptr) {
        fail(kExitPlayback, "the plug-in could not be created");
        return status_;
    }
    pluginCreated_ = true;
    void* face = nullptr;
    if (plugin_->getInterface(QAV::ComponentInterfaceId, &face) != QAV::INTERFACE_FOUND || face == nullptr) {
        fail(kExitPlayback, "the plug-in has no component interface");
        return status_;
    }
    component_ = static_cast<QAV::ComponentInterface*>(face);
    face = nullptr;
    if (plugin_->getInterface(QAV::OutputInterfaceId, &face) != QAV::INTERFACE_FOUND || face == nullptr) {
        fail(kExitPlayback, "the plug-in has no output interface");
        return status_;
    }
    output_face_ = static_cast<QAV::OutputInterface*>(face);

    if (!options_.output.empty()) {
        if (!startFileOutput())
            return status_;
    } else {
        names_.request();  // the server's name for the default device, while the stream opens
    }
    if (!openOutput(formats_)) {
        // The name look-up answers "none" at once when no server listens; give it a
        // moment so the message can say which device failed.
        for (int i = 0; i < 50 && names_.pending(); ++i)
            std::this_thread::sleep_for(10ms);
        if (!fallBackToFile())
            return status_;
    }
    if (options_.verbose) {
        for (const auto& file : files_)
            if (file->converted())
                terminal_.warning("sonvelt-play: '" + file->path() + "' is " + std::to_string(file->sourceRate()) +
                                  " Hz; the player converts it to " + std::to_string(file->rate()) +
                                  " Hz (the output plays 1000 to 200000 Hz)");
    }
    // The stream's sample representation, fixed for the whole stream: the port keeps
    // its sample type from openPort on.
    auto offered = std::find_if(formats_.begin(), formats_.end(), [this](const QAV::MediaFormat& f) {
        return f.mediaType == QAV::MEDIA_TYPE_AUDIO && subtypeCarries(f.subtype, sampleType_);
    });
    if (offered == formats_.end() && !options_.format) {
        for (SampleType fallback : {SampleType::Float32, SampleType::Int32, SampleType::Int16}) {
            offered = std::find_if(formats_.begin(), formats_.end(), [fallback](const QAV::MediaFormat& f) {
                return f.mediaType == QAV::MEDIA_TYPE_AUDIO && subtypeCarries(f.subtype, fallback);
            });
            if (offered != formats_.end()) {
                sampleType_ = fallback;
                break;
            }
        }
    }
    if (offered == formats_.end()) {
        fail(kExitPlayback, std::string("the plug-in does not take ") + sampleTypeName(sampleType_) + " samples");
        return status_;
    }
    chosenFormat_ = *offered;

    port_ = output_face_->openPort(QAV::MEDIA_TYPE_AUDIO, &chosenFormat_, &descriptor_);
    if (port_ == nullptr) {
        fail(kExitPlayback, "the plug-in refused to open its input port");
        return status_;
    }
    QAV::PropertyValue maxChannels;
    if (port_->getProperty(QAV::PROPERTY_MAX_CHANNELS, &maxChannels) && maxChannels.is(QAV::PropertyKind::Int32) &&
        maxChannels.payload.i32 > 0) {
        for (const auto& file : files_) {
            if (file->channels() > static_cast<std::uint32_t>(maxChannels.payload.i32)) {
                fail(kExitInput, "cannot play '" + file->path() + "': it has " + std::to_string(file->channels()) +
                                     " channels and the output takes at most " +
                                     std::to_string(maxChannels.payload.i32));
                return status_;
            }
        }
    }

    std::size_t capacity = 0;
    for (const auto& segment : segments_)
        capacity = std::max<std::size_t>(capacity, std::size_t(std::max(1u, segment.rate * kBufferMs / 1000)) *
                                                       segment.channels * bytesPerSample(sampleType_));
    feed_.configure(capacity);

    QAV::PropertyValue client;
    client.payload.pointer = static_cast<QAV::PortInterface*>(&feed_);
    port_->sendEvent(QAV::EVENT_ATTACH, &client);
    attached_ = true;

    clock_.holdAt(0);
    const std::uint64_t startFrame = std::uint64_t(options_.startMs) * files_[0]->rate() / 1000;
    if (!enterSegment(0, 0, startFrame))
        return status_;
    started_ = true;
    return status_;
}

void Player::takeDown()
{
    OwnDiscards own(*this);
    // The framework's order: stop, detach, close the port, destroy, last release.
    if (port_ != nullptr) {
        if (formatSet_)
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
        if (attached_)
            port_->sendEvent(QAV::EVENT_DETACH, nullptr);
        attached_ = false;
        formatSet_ = false;
        state_ = State::Stopped;
        output_face_->closePort(port_);
        port_ = nullptr;
    }
    feed_.discardReady();
    if (created_) {
        component_->destroy();
        created_ = false;
    }
    if (plugin_ != nullptr) {
        component_ = nullptr;
        output_face_ = nullptr;
        QAV::Plugin* plugin = plugin_;
        plugin_ = nullptr;
        plugin->release();
    }
}

// With the engine gone, completes the file and puts it in place when the render ended
// or the user stopped it; on any failure the temporary file goes and the target stays
// as it was.
void Player::finishOutput()
{
    if (!fileOutput_)
        return;
    fileOutput_ = false;
    char reason[256] = {0};
    if (SonveltFinishAudioFile(reason, sizeof(reason)) != 0)
        fail(kExitOutput, "cannot write '" + output_->path() + "': " + reason);
    const bool complete = status_ == kExitOk && started_;
    const bool stoppedByUser = (signalled_.load() != 0 || userStopped_) && error_.empty() && started_;
    if (complete || stoppedByUser) {
        std::string error;
        if (!output_->commit(error))
            fail(kExitOutput, error);
    } else {
        output_->discard();
    }
}

void Player::printSummary(int status)
{
    const double seconds = static_cast<double>(ledger_.playedMs()) / 1000.0;
    const std::uint64_t discarded = unaskedDiscards();
    const bool losses = ledger_.dropped() > 0 || discarded > 0 || ledger_.breaks() > 0;
    std::string line = "sonvelt-play: ";
    if (status == kExitOk && !userStopped_)
        line += losses ? "finished with losses" : "finished";
    else if (signalled_.load() != 0 || userStopped_)
        line += "stopped";
    else
        line += "ended";
    char text[320];
    std::snprintf(text, sizeof(text), ": played %.1f s from %zu of %zu file%s", seconds, ledger_.filesStarted(),
                  files_.size(), files_.size() == 1 ? "" : "s");
    line += text;
    if (rounds_ > 1)
        line += " (" + std::to_string(rounds_) + " rounds)";
    std::snprintf(text, sizeof(text),
                  "; buffers %" PRIu64 " done, %" PRIu64 " dropped, %" PRIu64 " discarded; discontinuities %" PRIu64
                  "; device changes followed %u",
                  ledger_.done(), ledger_.dropped(), discarded, ledger_.breaks(), deviceChanges_);
    line += text;
    if (deviceChanges_ > 0)
        line += " (" + firstDevice_ + " -> " + device_ + ")";
    if (feed_.refed() > 0) {
        std::snprintf(text, sizeof(text),
                      "; %" PRIu64 " buffers (%" PRIu64 " ms) fed again after the renderer let go of them",
                      feed_.refed(), feed_.refedMs());
        line += text;
    }
    if (losses) {
        std::snprintf(text, sizeof(text),
                      "; lost %" PRIu64 " ms of audio: %" PRIu64 " ms dropped as late, %" PRIu64
                      " ms discarded by the renderer",
                      ledger_.droppedMs() + unaskedDiscardMs(), ledger_.droppedMs(), unaskedDiscardMs());
        line += text;
    }
    terminal_.message(line);
}

// ---- the timeline --------------------------------------------------------------------

std::uint32_t Player::mediaTime(std::uint64_t frame) const
{
    const Segment& s = segments_[segment_];
    return s.baseMs + static_cast<std::uint32_t>(frame * 1000 / s.rate);
}

std::uint32_t Player::fileStart(std::size_t file) const { return mediaTime(entryFrame_[file]); }

std::uint32_t Player::fileDuration(std::size_t file) const
{
    return static_cast<std::uint32_t>(files_[file]->frames() * 1000 / files_[file]->rate());
}

// The clock as the display and the scripted controls see it: it never runs back within
// a stretch (the renderer's time base falls back when its engine goes away and stands
// still until it is rebuilt).
std::uint32_t Player::position()
{
    const std::uint32_t reading = clock_.getCurrentTime();
    if (static_cast<std::int32_t>(reading - shownPosition_) > 0)
        shownPosition_ = reading;
    return shownPosition_;
}

std::size_t Player::currentFile()
{
    const Segment& s = segments_[segment_];
    const std::uint32_t now = position();
    std::size_t file = std::max(s.first, std::min(decodeFile_, s.end - 1));
    while (file > s.first && static_cast<std::int32_t>(now - fileStart(file)) < 0)
        --file;
    return file;
}

std::uint32_t Player::positionInFile(std::size_t file)
{
    const std::int32_t pos = static_cast<std::int32_t>(position() - fileStart(file));
    const std::uint32_t at = static_cast<std::uint32_t>(std::max(pos, 0));
    return files_[file]->frames() > 0 ? std::min(at, fileDuration(file)) : at;
}

// ---- decoding into the feed ------------------------------------------------------------

// Opens `file` for decoding, closing the one open before, so a playlist holds one
// descriptor however long it is.
bool Player::openForDecoding(std::size_t file)
{
    if (openFile_ != file && openFile_ < files_.size())
        files_[openFile_]->close();
    openFile_ = file;
    std::string error;
    if (!files_[file]->open(error)) {
        fail(kExitInput, error);
        decodeDone_ = true;
        return false;
    }
    return true;
}

bool Player::decodeInto(PcmBuffer& buffer)
{
    const Segment& s = segments_[segment_];
    const std::uint32_t frameBytes = s.channels * bytesPerSample(sampleType_);
    const std::uint64_t frames = std::min<std::uint64_t>(std::max(1u, s.rate * kBufferMs / 1000),
                                                         buffer.capacityBytes() / frameBytes);
    while (decodeFile_ < s.end && status_ == kExitOk) {
        const std::uint64_t got = files_[decodeFile_]->read(sampleType_, buffer.data(), frames);
        if (got == 0) {
            const std::string shortfall = files_[decodeFile_]->shortfall();
            if (!shortfall.empty() && !warned_[decodeFile_]) {
                warned_[decodeFile_] = true;
                terminal_.warning("sonvelt-play: warning: " + shortfall);
            }
            if (++decodeFile_ < s.end) {
                entryFrame_[decodeFile_] = decodeFrame_;
                enteredUpTo_ = decodeFile_;
                if (!openForDecoding(decodeFile_))
                    return false;
            }
            continue;
        }
        // Timestamps come from the frame count, so consecutive buffers meet exactly.
        const std::uint32_t start = mediaTime(decodeFrame_);
        decodeFrame_ += got;
        buffer.auxWord = 0;
        buffer.length = static_cast<std::uint32_t>(got * frameBytes);
        buffer.timestamp = start;
        buffer.duration = mediaTime(decodeFrame_) - start;
        buffer.file = decodeFile_;
        buffer.stretch = stretch_;
        return true;
    }
    decodeDone_ = true;
    return false;
}

void Player::fillReady()
{
    while (!decodeDone_ && feed_.readyCount() < kReadyTarget) {
        PcmBuffer* buffer = feed_.acquire();
        if (buffer == nullptr)
            return;
        if (!decodeInto(*buffer)) {
            buffer->markSettled();
            buffer->release();
            return;
        }
        feed_.publish(buffer);
    }
}

// ---- stream control -----------------------------------------------------------------------

bool Player::applyFormat(std::size_t segment, std::uint32_t baseMs)
{
    const Segment& s = segments_[segment];
    QAV::AudioProperties properties;
    properties.sampleRate = s.rate;
    properties.channels = s.channels;
    properties.bitsPerSample = bitsPerSample(sampleType_);
    QAV::PropertyValue value;
    value.setKind(QAV::PropertyKind::PropertiesRef);
    value.payload.properties = &properties;
    // The clock stands still while the renderer's time base changes its divisor.
    clock_.holdAt(baseMs);
    OwnDiscards own(*this);
    if (!port_->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value)) {
        fail(kExitPlayback, "the output refused the stream format of '" + files_[s.first]->path() + "' (" +
                                std::to_string(s.rate) + " Hz, " + std::to_string(s.channels) + " channels, " +
                                sampleTypeName(sampleType_) + ")");
        return false;
    }
    formatSet_ = true;
    return true;
}

// Starts `segment` at `frame` of `file` (a file of that segment) with its stream
// format. The voice is stopped across the change, so the clock is re-based while the
// renderer's time base stands still and the first pass lines up exactly.
bool Player::enterSegment(std::size_t segment, std::size_t file, std::uint64_t frame)
{
    const bool resume = state_ != State::Paused;
    if (state_ == State::Playing) {
        OwnDiscards own(*this);
        port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
    }
    feed_.discardReady();
    // A new segment starts where the clock stands, so media time never runs back.
    const std::uint32_t base = formatSet_ ? position() : 0;
    if (!applyFormat(segment, base))
        return false;
    segment_ = segment;
    segments_[segment].baseMs = base;
    entryFrame_[file] = 0;
    enteredUpTo_ = file;
    decodeFile_ = file;
    decodeDone_ = false;
    if (!openForDecoding(file))
        return false;
    if (frame != 0 && !files_[file]->seek(frame)) {
        fail(kExitInput, "cannot seek in '" + files_[file]->path() + "'");
        return false;
    }
    decodeFrame_ = frame;
    refeedFrom(file);
    if (!resume)
        return true;
    return startPlayback();
}

// After a flush: re-bases the clock at the decode position's media time and feeds
// from there, as a new stretch; the next start prerolls again.
void Player::refeedFrom(std::size_t)
{
    advanceScriptTime();
    ++stretch_;
    feed_.openStretch(stretch_);
    shownPosition_ = mediaTime(decodeFrame_);
    clock_.followFrom(shownPosition_);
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
        OwnDiscards own(*this);
        if (resume)
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
        port_->sendEvent(QAV::EVENT_FLUSH, nullptr);
        feed_.discardReady();
        settleFlush();
    }
    for (std::size_t f = enteredUpTo_ + 1; f <= file; ++f)
        entryFrame_[f] = entryFrame_[f - 1] + files_[f - 1]->frames();
    decodeFile_ = file;
    enteredUpTo_ = file;
    decodeDone_ = false;
    if (!openForDecoding(file))
        return;
    if (!files_[file]->seek(frame)) {
        fail(kExitInput, "cannot seek in '" + files_[file]->path() + "'");
        return;
    }
    decodeFrame_ = entryFrame_[file] + frame;
    refeedFrom(file);
    if (resume)
        startPlayback();
}

// After a flush the renderer should hold none of the stream's buffers. Should one still
// be out (a renderer that fetched around the flush), wait for it to be put down and
// flush once more, so nothing from before the seek plays after it.
void Player::settleFlush()
{
    const auto deadline = Clock::now() + 50ms;
    while (feed_.heldElsewhere() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (feed_.heldElsewhere() != 0)
        port_->sendEvent(QAV::EVENT_FLUSH, nullptr);
}

void Player::goTo(std::size_t file, std::uint32_t positionMs)
{
    if (!files_[file]->seekable() && (positionMs != 0 || !files_[file]->reopenable())) {
        say("Cannot seek in '" + files_[file]->path() + "'");
        return;
    }
    const std::uint64_t frame = std::uint64_t(positionMs) * files_[file]->rate() / 1000;
    const Segment& s = segments_[segment_];
    if (file >= s.first && file < s.end) {
        seekTo(file, frame);
    } else {
        std::size_t segment = 0;
        while (file >= segments_[segment].end)
            ++segment;
        enterSegment(segment, file, frame);
    }
    if (!terminal_.interactive())
        say("Seek to " + clockText(positionMs) + " in " + baseName(files_[file]->path()));
}

// A seek past the end of a file goes to the start of the next one, or ends the
// playlist after the last; before the start it goes to the start.
void Player::seekWithin(std::size_t file, std::int64_t targetMs)
{
    targetMs = std::max<std::int64_t>(targetMs, 0);
    if (files_[file]->frames() > 0 && targetMs >= fileDuration(file)) {
        if (file + 1 < files_.size())
            goTo(file + 1, 0);
        else
            quitRequested_ = true;
        return;
    }
    goTo(file, static_cast<std::uint32_t>(std::min<std::int64_t>(targetMs, kMaxOptionMs)));
}

bool Player::startPlayback()
{
    // The renderer answers ready with three buffers queued; a voice that resamples
    // asks for more than that in its first pass, so the start waits until the
    // renderer holds most of its queue (or the content is all there is).
    const auto deadline = Clock::now() + kPrerollTimeout;
    bool ready = false;
    while (signalled_.load() == 0) {
        ready = ready || port_->query(QAV::QUERY_PREROLL, 0);
        fillReady();
        const bool allTaken = decodeDone_ && feed_.readyCount() == 0;
        if (allTaken || (ready && feed_.heldElsewhere() >= kPrerollBuffers))
            break;
        if (Clock::now() > deadline) {
            if (ready)
                break;
            fail(kExitPlayback, "the output did not become ready to play");
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    port_->sendEvent(QAV::EVENT_START, nullptr);
    state_ = State::Playing;
    needsPreroll_ = false;
    lastFlow_ = Clock::now();
    seenDone_ = ledger_.done();
    syncScriptTime();
    return true;
}

void Player::pause()
{
    if (state_ != State::Playing)
        return;
    advanceScriptTime();
    port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
    state_ = State::Paused;
    syncScriptTime();
    say("Paused at " + clockText(positionInFile(currentFile())));
}

void Player::resume()
{
    if (state_ != State::Paused)
        return;
    if (needsPreroll_) {
        startPlayback();
    } else {
        advanceScriptTime();
        port_->sendEvent(QAV::EVENT_START, nullptr);
        state_ = State::Playing;
        lastFlow_ = Clock::now();
        seenDone_ = ledger_.done();
        syncScriptTime();
    }
    if (state_ == State::Playing && !terminal_.interactive())
        say("Resumed");
}

void Player::changeVolume(int percent)
{
    percent = std::clamp(percent, 0, 100);
    componentHost_.changeVolume(static_cast<unsigned>(percent));
    if (!terminal_.interactive())
        say("Volume " + std::to_string(percent) + "%");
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

bool Player::advanceIfDrained()
{
    if (state_ != State::Playing || !decodeDone_ || feed_.readyCount() != 0 || !feed_.allReturned())
        return false;
    const std::uint32_t end = mediaTime(decodeFrame_);
    const std::int32_t margin = fileOutput_ ? kDrainFileMs : kDrainDeviceMs;
    if (static_cast<std::int32_t>(clock_.getCurrentTime() - end) < margin)
        return false;
    if (segment_ + 1 < segments_.size()) {
        enterSegment(segment_ + 1, segments_[segment_ + 1].first, 0);
        return false;
    }
    if (!options_.loop)
        return true;
    ++rounds_;
    if (segments_.size() == 1)
        seekTo(0, 0);
    else
        enterSegment(0, 0, 0);
    return false;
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
    case Key::Plus: changeVolume(int(componentHost_.volume()) + kVolumeStep); break;
    case Key::Minus: changeVolume(int(componentHost_.volume()) - kVolumeStep); break;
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
    while (status_ == kExitOk && !quitRequested_ && nextAction_ < options_.script.size() &&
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

// Takes in the newest device name the look-up thread found.
void Player::noteDeviceName()
{
    unsigned finished = 0;
    const std::string name = names_.latest(&finished);
    if (finished == namesSeen_)
        return;
    namesSeen_ = finished;
    if (firstDevice_.empty())
        firstDevice_ = name;
    device_ = name;
    if (announcePending_) {
        announcePending_ = false;
        if (!options_.quiet || terminal_.interactive())
            say("Output device is now " + device_);
    }
}

// The watch over the output, from what the renderer reports. While the stream plays,
// finished buffers keep coming. Buffers let go of unasked, or a time base that says the
// stream does not run, mean the renderer lost its device and is rebuilding its engine
// (a new default device, a server that went away): the player waits for it, as long as
// --server-wait allows, and counts one device change when sound flows steadily again. A
// renderer that says it runs while nothing finishes has a device that takes no audio:
// that ends the run after a short time.
void Player::watchOutput()
{
    const auto now = Clock::now();
    const bool running = clock_.running();
    // A rebuild shows as buffers fed again (or, outside a stretch, as discards).
    const std::uint64_t discards = unaskedDiscards() + feed_.refed();
    const std::uint64_t done = ledger_.done();
    const bool flowing = done != seenDone_;
    if (flowing) {
        seenDone_ = done;
        lastFlow_ = now;
    }
    const bool playing = state_ == State::Playing;
    const bool newDiscards = discards != seenDiscards_;
    seenDiscards_ = discards;
    if (newDiscards || (playing && !running)) {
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

    const bool expecting = playing && !(decodeDone_ && feed_.readyCount() == 0 && feed_.allReturned());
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
        if (away > std::chrono::milliseconds(options_.serverWaitMs))
            fail(kExitOutput, "the audio server did not come back within " +
                                  std::to_string(options_.serverWaitMs / 1000) + " s (see --server-wait)");
    } else {
        waiting_ = false;
        if (still > kStallTimeout)
            fail(kExitPlayback, "playback stalled: the output device takes no audio");
    }
}

// A file output that failed to write (a full disk) ends the run.
void Player::checkOutputFile()
{
    if (!fileOutput_)
        return;
    char reason[256] = {0};
    if (SonveltAudioFileError(reason, sizeof(reason)) != 0)
        fail(kExitOutput, "cannot write '" + output_->path() + "': " + reason);
}

void Player::showProgress(bool force)
{
    const auto now = Clock::now();
    const std::size_t file = currentFile();
    if (file != shownFile_) {
        shownFile_ = file;
        SonveltSetStreamTitle(files_[file]->title().c_str());
        pendingPlaying_ = "Playing " + files_[file]->path() + " (" + files_[file]->describe() + ") as " +
                          sampleTypeName(sampleType_);
        pendingPlayingSince_ = now;
    }
    if (!pendingPlaying_.empty() && (namesSeen_ > 0 || now - pendingPlayingSince_ > kNameWait || force)) {
        say(pendingPlaying_ + " on " + (device_.empty() ? std::string("the default device") : device_));
        pendingPlaying_.clear();
    }
    const auto interval = terminal_.interactive() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (!force && now - lastProgress_ < interval)
        return;
    if (options_.quiet)
        return;
    lastProgress_ = now;
    const std::uint32_t at = positionInFile(file);
    const std::uint32_t duration = fileDuration(file);
    const bool known = files_[file]->frames() > 0;
    const char* state = waiting_                   ? "waiting for the audio server"
                        : state_ == State::Playing ? "playing"
                        : state_ == State::Paused  ? "paused"
                                                   : "stopped";
    std::string line = clockText(at) + " / " + (known ? clockText(duration) : std::string("?"));
    if (terminal_.interactive()) {
        constexpr int kBar = 30;
        const int filled = known && duration > 0 ? static_cast<int>(std::uint64_t(at) * kBar / duration) : 0;
        line = "  " + line + " [" + std::string(std::size_t(filled), '#') +
               std::string(std::size_t(kBar - filled), '-') + "] " + state + "  vol " +
               std::to_string(componentHost_.volume()) + "%  " + device_;
    } else {
        line += std::string(" ") + state + " on " + device_;
    }
    terminal_.showStatus(line);
}

int Player::loop()
{
    bool keysOpen = terminal_.interactive();
    std::vector<Key> keys;
    while (status_ == kExitOk && !quitRequested_ && signalled_.load() == 0) {
        const bool keysNow = keysOpen && terminal_.follow();
        pollfd fds[2] = {{wakeup_.fd, POLLIN, 0}, {0, POLLIN, 0}};
        const int count = keysNow ? 2 : 1;
        // The feed wakes this thread when the renderer has drawn it down; the timeout
        // paces the display, the scripted controls and the watch over the output.
        int timeout = terminal_.interactive() || nextAction_ < options_.script.size() ? 20 : 100;
        const int escape = terminal_.escapeTimeoutMs();
        if (escape >= 0)
            timeout = std::min(timeout, escape);
        keys.clear();
        if (::poll(fds, static_cast<nfds_t>(count), timeout) > 0) {
            if (fds[0].revents & POLLIN)
                wakeup_.drain();
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP)))
                keysOpen = terminal_.readKeys(keys);
        }
        terminal_.expireEscape(keys);
        for (Key key : keys)
            if (status_ == kExitOk && !quitRequested_)
                handleKey(key);
        if (signalled_.load() != 0 || quitRequested_ || status_ != kExitOk)
            break;
        runScript();
        fillReady();
        checkOutputFile();
        if (status_ == kExitOk && advanceIfDrained())
            break;  // played out: the device has played what was written
        noteDeviceName();
        watchOutput();
        showProgress(false);
    }
    noteDeviceName();
    if (status_ == kExitOk)
        showProgress(true);
    if (status_ == kExitOk && signalled_.load() != 0)
        status_ = 128 + signalled_.load();
    return status_;
}

}  // namespace sonvelt::player
