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

// Buffers of 10 ms: the renderer holds up to 10 and discards them on a flush or an
// engine rebuild, so short buffers keep a device switch short.
constexpr std::uint32_t kBufferMs = 10;
// The renderer holds 10, the feed keeps up to 8 ready, and a few are being filled or
// finished: the pool never needs more.
constexpr std::size_t kPoolSize = 24;
constexpr std::size_t kReadyTarget = 8;
constexpr std::size_t kLowWater = 4;
constexpr auto kPrerollTimeout = 3s;
constexpr std::size_t kPrerollBuffers = 8;
// The last buffer of a format is in the engine's mix once the clock is this far past it.
constexpr std::int32_t kDrainMarginMs = 20;
// What a sound server still holds when the clock has passed the end.
constexpr auto kDeviceTail = 200ms;
constexpr auto kStallTimeout = 3s;
// Each look asks the sound server afresh, so the player looks when the renderer has
// discarded buffers it did not flush (it rebuilds its engine on a new device), and
// otherwise seldom.
constexpr auto kDeviceWatchInterval = 5s;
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

std::string describeDevice()
{
    char name[256];
    SonveltDescribeOutputDevice(name, sizeof(name));
    return name;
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

Player::Player(const Options& options, std::vector<std::unique_ptr<AudioFile>> files, GetPluginFunction entry,
               Terminal& terminal, const Wakeup& wakeup, const std::atomic<int>& signalled)
    : options_(options), files_(std::move(files)), entry_(entry), terminal_(terminal), wakeup_(wakeup),
      signalled_(signalled), feed_(kPoolSize, kLowWater, &Player::wakeFromFeed, this),
      componentHost_(feed_, clock_, options.volume, options.verbose), entryFrame_(files_.size(), 0)
{
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (segments_.empty() || segments_.back().rate != files_[i]->rate() ||
            segments_.back().channels != files_[i]->channels())
            segments_.push_back({i, i + 1, files_[i]->rate(), files_[i]->channels(), 0});
        else
            segments_.back().end = i + 1;
    }
    sampleType_ = options_.format ? *options_.format : files_.front()->naturalType();
    wavOutput_ = !options_.outputWav.empty();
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

int Player::run()
{
    int status = bringUp();
    if (status == kExitOk)
        status = loop();
    takeDown();
    terminal_.restore();
    terminal_.finishStatus();
    if (!error_.empty())
        std::fprintf(stderr, "sonvelt-play: %s\n", error_.c_str());
    if (pluginCreated_ && !pluginHost_.destroyedOnce())
        std::fprintf(stderr, "sonvelt-play: warning: the plug-in did not report its destruction\n");
    if (!feed_.allReturned())
        std::fprintf(stderr, "sonvelt-play: warning: the plug-in kept audio buffers after the stream ended\n");
    if (started_)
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

// The default device could not be opened: with --fallback-wav, render into that file
// instead; otherwise say plainly that there is no audio server and how to do without.
bool Player::fallBackToWav()
{
    const std::string device = describeDevice();
    if (!options_.fallbackWav.empty() && !wavOutput_) {
        if (created_) {
            component_->destroy();
            created_ = false;
        }
        if (!SonveltUseWavFileDevice(options_.fallbackWav.c_str(), 0, 0)) {
            fail(kExitInput, "cannot create the WAV file '" + options_.fallbackWav + "'");
            return false;
        }
        wavOutput_ = true;
        terminal_.message("No audio server is reachable; playing into the WAV file " + options_.fallbackWav +
                          " instead.");
        if (openOutput(formats_))
            return true;
    }
    if (wavOutput_)
        fail(kExitNoDevice, "cannot open the WAV output '" + describeDevice() + "'");
    else if (device == "none" || device.empty())
        fail(kExitNoDevice, "no audio server is reachable, so there is no output device to play on. "
                            "Use --output FILE.wav to render into a WAV file instead.");
    else
        fail(kExitNoDevice,
             "cannot open the output device '" + device + "'. Use --output FILE.wav to render into a WAV file instead.");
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
    output_ = static_cast<QAV::OutputInterface*>(face);

    if (!openOutput(formats_) && !fallBackToWav())
        return status_;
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

    port_ = output_->openPort(QAV::MEDIA_TYPE_AUDIO, &chosenFormat_, &descriptor_);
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

    device_ = firstDevice_ = describeDevice();
    lastDeviceCheck_ = Clock::now();
    clock_.holdAt(0);
    if (!enterSegment(0, 0, 0))
        return status_;
    startedAt_ = Clock::now();
    started_ = true;
    return status_;
}

void Player::takeDown()
{
    // The framework's order: stop, detach, close the port, destroy, last release.
    if (port_ != nullptr) {
        if (formatSet_)
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
        if (attached_)
            port_->sendEvent(QAV::EVENT_DETACH, nullptr);
        attached_ = false;
        formatSet_ = false;
        state_ = State::Stopped;
        output_->closePort(port_);
        port_ = nullptr;
    }
    feed_.discardReady();
    if (created_) {
        component_->destroy();
        created_ = false;
    }
    if (plugin_ != nullptr) {
        component_ = nullptr;
        output_ = nullptr;
        QAV::Plugin* plugin = plugin_;
        plugin_ = nullptr;
        plugin->release();
    }
    if (wavOutput_)
        SonveltUseDefaultDevice();  // completes the WAV file's header
}

void Player::printSummary(int status)
{
    const double seconds = static_cast<double>(componentHost_.playedMs()) / 1000.0;
    std::string line = "sonvelt-play: ";
    line += status == kExitOk ? "finished" : (signalled_.load() ? "stopped" : "ended");
    char text[256];
    std::snprintf(text, sizeof(text), ": played %.1f s from %zu of %zu file%s; buffers %" PRIu64 " done, %" PRIu64
                  " dropped, %" PRIu64 " discarded; discontinuities %" PRIu64 "; device changes followed %u",
                  seconds, started_ ? maxFileReached_ + 1 : 0, files_.size(), files_.size() == 1 ? "" : "s",
                  componentHost_.buffersDone(), componentHost_.buffersDropped(), feed_.discarded(),
                  componentHost_.gapDetector().gaps(), deviceChanges_);
    line += text;
    if (deviceChanges_ > 0)
        line += " (" + firstDevice_ + " -> " + device_ + ")";
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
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

std::size_t Player::currentFile()
{
    const Segment& s = segments_[segment_];
    const std::uint32_t now = clock_.getCurrentTime();
    std::size_t file = s.first;
    for (std::size_t i = s.first + 1; i <= enteredUpTo_ && i < s.end; ++i)
        if (static_cast<std::int32_t>(now - fileStart(i)) >= 0)
            file = i;
    return file;
}

std::uint32_t Player::positionInFile(std::size_t file)
{
    const std::int32_t pos = static_cast<std::int32_t>(clock_.getCurrentTime() - fileStart(file));
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(pos, 0)), fileDuration(file));
}

// ---- decoding into the feed ------------------------------------------------------------

bool Player::decodeInto(PcmBuffer& buffer)
{
    const Segment& s = segments_[segment_];
    const std::uint32_t frameBytes = s.channels * bytesPerSample(sampleType_);
    const std::uint64_t frames = std::min<std::uint64_t>(std::max(1u, s.rate * kBufferMs / 1000),
                                                         buffer.capacityBytes() / frameBytes);
    while (decodeFile_ < s.end) {
        const std::uint64_t got = files_[decodeFile_]->read(sampleType_, buffer.data(), frames);
        if (got == 0) {
            if (++decodeFile_ < s.end) {
                entryFrame_[decodeFile_] = decodeFrame_;
                enteredUpTo_ = decodeFile_;
                files_[decodeFile_]->seek(0);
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
    if (state_ == State::Playing)
        port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
    feed_.discardReady();
    // A new segment starts where the clock stands, so media time never runs back.
    const std::uint32_t base = formatSet_ ? clock_.getCurrentTime() : 0;
    if (!applyFormat(segment, base))
        return false;
    segment_ = segment;
    segments_[segment].baseMs = base;
    entryFrame_[file] = 0;
    enteredUpTo_ = file;
    decodeFile_ = file;
    files_[file]->seek(frame);
    decodeFrame_ = frame;
    decodeDone_ = false;
    refeedFrom(file);
    if (!resume)
        return true;
    return startPlayback();
}

// After a flush: re-bases the clock at the decode position's media time and feeds
// from there; the next start prerolls again.
void Player::refeedFrom(std::size_t file)
{
    maxFileReached_ = std::max(maxFileReached_, file);
    advanceScriptTime();
    clock_.followFrom(mediaTime(decodeFrame_));
    syncScriptTime();
    componentHost_.gapDetector().reset();
    fillReady();
    needsPreroll_ = true;
    knownDiscards_ = feed_.discarded();
}

// Moves within the current segment: flush, re-base the clock at the new position's
// media time, feed from there, start again (when playing).
void Player::seekTo(std::size_t file, std::uint64_t frame)
{
    const bool resume = state_ == State::Playing;
    if (resume)
        port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
    port_->sendEvent(QAV::EVENT_FLUSH, nullptr);
    feed_.discardReady();
    settleFlush();
    if (file > enteredUpTo_) {
        entryFrame_[file] = entryFrame_[file - 1] + files_[file - 1]->frames();
        enteredUpTo_ = file;
    }
    decodeFile_ = file;
    enteredUpTo_ = file;
    files_[file]->seek(frame);
    decodeFrame_ = entryFrame_[file] + frame;
    decodeDone_ = false;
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
    if (!files_[file]->seekable() && positionMs != 0) {
        terminal_.message("Cannot seek in '" + files_[file]->path() + "'");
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
    if (!terminal_.interactive() && !options_.quiet)
        terminal_.message("Seek to " + clockText(positionMs) + " in " + baseName(files_[file]->path()));
}

// A seek past the end of a file goes to the start of the next one, or ends the
// playlist after the last; before the start it goes to the start.
void Player::seekWithin(std::size_t file, std::int64_t targetMs)
{
    targetMs = std::max<std::int64_t>(targetMs, 0);
    if (targetMs >= fileDuration(file)) {
        if (file + 1 < files_.size())
            goTo(file + 1, 0);
        else
            quitRequested_ = true;
        return;
    }
    goTo(file, static_cast<std::uint32_t>(targetMs));
}

bool Player::startPlayback()
{
    // The renderer answers ready with three buffers queued; a voice that resamples
    // asks for more than that in its first pass, so the start waits until the
    // renderer holds most of its queue (or the content is all there is).
    const auto deadline = Clock::now() + kPrerollTimeout;
    bool ready = false;
    while (true) {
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
    lastClock_ = clock_.getCurrentTime();
    lastClockMove_ = Clock::now();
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
    terminal_.message("Paused at " + clockText(positionInFile(currentFile())));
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
        lastClockMove_ = Clock::now();
        syncScriptTime();
    }
    if (state_ == State::Playing && !terminal_.interactive() && !options_.quiet)
        terminal_.message("Resumed");
}

void Player::changeVolume(int percent)
{
    percent = std::clamp(percent, 0, 100);
    componentHost_.changeVolume(static_cast<unsigned>(percent));
    if (!terminal_.interactive() && !options_.quiet)
        terminal_.message("Volume " + std::to_string(percent) + "%");
}

// ---- the control loop ------------------------------------------------------------------

// The scripted controls run on playing time: the stream's clock while it plays (so a
// device that is slow to start does not shift them against the audio), the wall clock
// while paused.
void Player::advanceScriptTime()
{
    const auto now = Clock::now();
    if (state_ == State::Playing) {
        const std::uint32_t reading = clock_.getCurrentTime();
        const auto delta = static_cast<std::int32_t>(reading - scriptClockRef_);
        if (delta > 0)
            scriptMs_ += static_cast<std::uint64_t>(delta);
        scriptClockRef_ = reading;
    } else if (state_ == State::Paused) {
        scriptMs_ += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - scriptWallRef_).count());
    }
    scriptWallRef_ = now;
}

void Player::syncScriptTime()
{
    scriptClockRef_ = clock_.getCurrentTime();
    scriptWallRef_ = Clock::now();
}

bool Player::advanceIfDrained()
{
    if (state_ != State::Playing || !decodeDone_ || feed_.readyCount() != 0 || !feed_.allReturned())
        return false;
    const std::uint32_t end = mediaTime(decodeFrame_);
    if (static_cast<std::int32_t>(clock_.getCurrentTime() - end) < kDrainMarginMs)
        return false;
    if (segment_ + 1 >= segments_.size())
        return true;
    enterSegment(segment_ + 1, segments_[segment_ + 1].first, 0);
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
    case Key::Quit: quitRequested_ = true; break;
    }
}

void Player::runScript()
{
    advanceScriptTime();
    const double elapsed = double(scriptMs_) / 1000.0;
    while (status_ == kExitOk && !quitRequested_ && nextAction_ < options_.script.size() &&
           options_.script[nextAction_].at <= elapsed) {
        const ScriptedAction& action = options_.script[nextAction_++];
        switch (action.kind) {
        case ScriptedAction::Kind::Pause: pause(); break;
        case ScriptedAction::Kind::Resume: resume(); break;
        case ScriptedAction::Kind::Seek:
            seekWithin(currentFile(), static_cast<std::int64_t>(action.argument * 1000.0));
            break;
        case ScriptedAction::Kind::Volume: changeVolume(static_cast<int>(action.argument + 0.5)); break;
        case ScriptedAction::Kind::Quit: quitRequested_ = true; break;
        }
    }
}

void Player::watchDevice()
{
    const auto now = Clock::now();
    const std::uint64_t discarded = feed_.discarded();
    if (discarded == knownDiscards_ && now - lastDeviceCheck_ < kDeviceWatchInterval)
        return;
    knownDiscards_ = discarded;
    lastDeviceCheck_ = now;
    const std::string device = describeDevice();
    if (device == device_)
        return;
    // The renderer follows a new default device by itself; the host only notices.
    ++deviceChanges_;
    device_ = device;
    componentHost_.gapDetector().reset();
    if (!options_.quiet || terminal_.interactive())
        terminal_.message("Output device is now " + device);
}

void Player::checkStall()
{
    if (state_ != State::Playing)
        return;
    const auto now = Clock::now();
    const std::uint32_t reading = clock_.getCurrentTime();
    if (reading != lastClock_) {
        lastClock_ = reading;
        lastClockMove_ = now;
    } else if (now - lastClockMove_ > kStallTimeout) {
        fail(kExitPlayback, "playback stalled: the output device stopped taking audio (did the audio server go away?)");
    }
}

void Player::showProgress(bool force)
{
    const std::size_t file = currentFile();
    if (file != shownFile_) {
        shownFile_ = file;
        if (!options_.quiet || terminal_.interactive())
            terminal_.message("Playing " + files_[file]->path() + " (" + files_[file]->describe() + ") as " +
                              sampleTypeName(sampleType_) + " on " + device_);
    }
    const auto now = Clock::now();
    const auto interval = terminal_.interactive() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (!force && now - lastProgress_ < interval)
        return;
    if (options_.quiet && !terminal_.interactive())
        return;
    lastProgress_ = now;
    const std::uint32_t position = positionInFile(file);
    const std::uint32_t duration = fileDuration(file);
    const char* state = state_ == State::Playing ? "playing" : state_ == State::Paused ? "paused" : "stopped";
    std::string line = clockText(position) + " / " + clockText(duration);
    if (terminal_.interactive()) {
        constexpr int kBar = 30;
        const int filled = duration > 0 ? static_cast<int>(std::uint64_t(position) * kBar / duration) : kBar;
        line = "  " + line + " [" + std::string(std::size_t(filled), '#') + std::string(std::size_t(kBar - filled), '-') +
               "] " + state + "  vol " + std::to_string(componentHost_.volume()) + "%  " + device_;
    } else {
        line += std::string(" ") + state + " on " + device_;
    }
    terminal_.showStatus(line);
}

int Player::loop()
{
    if (terminal_.interactive())
        terminal_.enterRawMode();
    bool keysOpen = terminal_.interactive();
    bool finished = false;
    std::vector<Key> keys;
    while (status_ == kExitOk && !quitRequested_ && signalled_.load() == 0) {
        pollfd fds[2] = {{wakeup_.fd, POLLIN, 0}, {0, POLLIN, 0}};
        const int count = keysOpen ? 2 : 1;
        // The feed wakes this thread when the renderer has drawn it down; the timeout
        // only paces the display and the scripted controls.
        const int timeout = terminal_.interactive() || nextAction_ < options_.script.size() ? 20 : 100;
        if (::poll(fds, static_cast<nfds_t>(count), timeout) > 0) {
            if (fds[0].revents & POLLIN)
                wakeup_.drain();
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
                keys.clear();
                keysOpen = terminal_.readKeys(keys);
                for (Key key : keys)
                    if (status_ == kExitOk && !quitRequested_)
                        handleKey(key);
            }
        }
        if (signalled_.load() != 0 || quitRequested_ || status_ != kExitOk)
            break;
        runScript();
        fillReady();
        if (advanceIfDrained()) {
            finished = true;
            break;
        }
        watchDevice();
        checkStall();
        showProgress(false);
    }
    if (status_ == kExitOk)
        showProgress(true);
    // Let the sound server play what it still holds before the stream goes.
    if (finished && !wavOutput_)
        std::this_thread::sleep_for(kDeviceTail);
    if (status_ == kExitOk && signalled_.load() != 0)
        status_ = 128 + signalled_.load();
    return status_;
}

}  // namespace sonvelt::player
