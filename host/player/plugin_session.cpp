/*
 * Brings the plug-in up in steps that build on one another: load() fills plugin_, component_ and
 * outputFace_, openDevice() creates the component, and openStream() opens port_ and attaches
 * feed_, from which the renderer then draws. setFormat() needs that port. The flags created_,
 * attached_, formatSet_ and fileOutput_ record how far this got, so takeDown() undoes just those
 * steps after a failure at any point. finishOutput() follows takeDown() and decides whether the
 * rendered file is kept. Failures go into the shared status_, which holds on to the first.
 */
#include "plugin_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

// The renderer holds 10 buffers, the feed keeps up to 10 ready, 4 finished ones are
// kept to be fed again after a rebuild, and a few are being filled or finished: the
// pool never needs more.
constexpr std::size_t kPoolSize = 32;
// A draw that leaves three or fewer buffers queued calls `wake`, so refilling starts before the
// queue is empty.
constexpr std::size_t kLowWater = 3;

}  // namespace

// componentHost_ is built from feed_, clock_ and ledger_, so these must stay declared before it in
// the class: members are initialised in declaration order, whatever this list says.
PluginSession::PluginSession(const Options& options, GetPluginFunction entry, OutputFile* output, std::size_t files,
                             RunStatus& status, const std::atomic<int>& signalled, void (*wake)(void*),
                             void* wakeContext)
    : options_(options), entry_(entry), output_(output), status_(status), signalled_(signalled),
      feed_(kPoolSize, kLowWater, wake, wakeContext), ledger_(files),
      componentHost_(feed_, clock_, ledger_, options.volume, options.verbose)
{
}

// Runs before the members are destroyed, so the plug-in is released while the host objects still
// exist. After an explicit takeDown() the cleared pointers and flags make this second pass
// harmless.
PluginSession::~PluginSession() { takeDown(); }

bool PluginSession::load()
{
    entry_(&pluginHost_, &plugin_);
    // plugin_ starts out null, so an entry point that leaves it untouched is caught here too.
    if (plugin_ == nullptr) {
        status_.fail(kExitPlayback, "the plug-in could not be created");
        return false;
    }
    pluginCreated_ = true;
    void* face = nullptr;
    if (plugin_->getInterface(QAV::ComponentInterfaceId, &face) != QAV::INTERFACE_FOUND || face == nullptr) {
        status_.fail(kExitPlayback, "the plug-in has no component interface");
        return false;
    }
    component_ = static_cast<QAV::ComponentInterface*>(face);
    // Cleared so that the component's pointer from the first look-up cannot pass the null check of
    // the second.
    face = nullptr;
    if (plugin_->getInterface(QAV::OutputInterfaceId, &face) != QAV::INTERFACE_FOUND || face == nullptr) {
        status_.fail(kExitPlayback, "the plug-in has no output interface");
        return false;
    }
    outputFace_ = static_cast<QAV::OutputInterface*>(face);
    return true;
}

bool PluginSession::createOutput(std::vector<QAV::MediaFormat>& formats)
{
    // The fall-back path calls this a second time with the same vector, so the formats of the
    // device that failed must go first.
    formats.clear();
    if (!component_->getSupportedFormats(0, 2, 2, 1, &formats) || formats.empty())
        return false;
    created_ = true;  // a failed create stays registered until destroy
    return component_->create(&componentHost_);
}

// Selects the output file as the device: its temporary file (or the pipe or device
// itself) is opened only now, with the plug-in loaded and about to open its stream.
bool PluginSession::startFileOutput(DeviceNames& names)
{
    std::string error;
    const int fd = output_->open(error);
    if (fd < 0) {
        // An open cut short by a stop signal is reported as 128 plus the signal number, so SIGINT
        // (2) gives 130, as shells do; any other failure is an output error.
        status_.fail(signalled_.load() != 0 ? 128 + signalled_.load() : kExitOutput, error);
        return false;
    }
    char reason[256] = {0};
    if (!SonveltUseAudioFileDevice(fd, output_->path().c_str(), output_->container(), 0, 0, reason, sizeof(reason))) {
        status_.fail(kExitOutput,
                     "cannot write '" + output_->path() + "' as " + output_->containerName() + ": " + reason);
        output_->discard();
        return false;
    }
    // Set only once the file device is accepted. The failures above have cleaned up for
    // themselves, and finishOutput() then has nothing to do.
    fileOutput_ = true;
    names.request();
    return true;
}

// The default device could not be opened: with --fallback-wav, render into that file
// instead; otherwise say plainly that there is no audio server and how to do without.
bool PluginSession::fallBackToFile(DeviceNames& names, const std::function<void(const std::string&)>& say)
{
    // Read before startFileOutput() requests a new name, so the message below can still name the
    // device that failed.
    const std::string device = names.latest();
    // With fileOutput_ already set, it was the --output file that failed, and there is nothing
    // further to fall back to.
    if (!options_.fallback.empty() && !fileOutput_) {
        // The failed create is still registered with the component and has to be destroyed before
        // createOutput() tries again.
        if (created_) {
            component_->destroy();
            created_ = false;
        }
        if (!startFileOutput(names))
            return false;
        say("No audio server is reachable; playing into the file " + options_.fallback + " instead.");
        if (createOutput(formats_))
            return true;
    }
    if (fileOutput_)
        status_.fail(kExitOutput, "cannot open the file output '" + output_->path() + "'");
    else if (device == "none" || device.empty())
        status_.fail(kExitOutput, "no audio server is reachable, so there is no output device to play on. "
                                  "Use --output FILE.wav to render into a WAV file instead.");
    else
        status_.fail(kExitOutput, "cannot open the output device '" + device +
                                      "'. Use --output FILE.wav to render into a WAV file instead.");
    return false;
}

bool PluginSession::openDevice(DeviceNames& names, const std::function<void(const std::string&)>& say)
{
    // The file has to be selected as the device before createOutput(), which opens whatever device
    // is selected at that time.
    if (!options_.output.empty() && !startFileOutput(names))
        return false;
    const bool created = createOutput(formats_);
    // The name of the device: with the engine's device open, the platform has it at
    // hand; otherwise it asks the server, for the message that says which device failed.
    if (options_.output.empty())
        names.request();
    if (created)
        return true;
    // The name look-up answers "none" at once when no server listens; give it a moment.
    for (int i = 0; i < 50 && names.pending(); ++i)
        std::this_thread::sleep_for(10ms);
    // By now up to about half a second (50 sleeps of 10 ms) has gone into waiting for the name;
    // without one, the message speaks of a missing audio server.
    return fallBackToFile(names, say);
}

bool PluginSession::openStream(Playlist& playlist, std::uint32_t bufferMs)
{
    // The stream's sample representation, fixed for the whole stream: the port keeps
    // its sample type from openPort on.
    const SampleType wanted = playlist.sampleType();
    // Takes the first audio format in the plug-in's own order that carries the playlist's sample
    // type.
    auto offered = std::find_if(formats_.begin(), formats_.end(), [wanted](const QAV::MediaFormat& f) {
        return f.mediaType == QAV::MEDIA_TYPE_AUDIO && subtypeCarries(f.subtype, wanted);
    });
    // A format given in the options rules out substitution: the stream then fails instead of
    // changing its type. Otherwise float is tried first, then s32, then s16.
    if (offered == formats_.end() && !options_.format) {
        for (SampleType fallback : {SampleType::Float32, SampleType::Int32, SampleType::Int16}) {
            offered = std::find_if(formats_.begin(), formats_.end(), [fallback](const QAV::MediaFormat& f) {
                return f.mediaType == QAV::MEDIA_TYPE_AUDIO && subtypeCarries(f.subtype, fallback);
            });
            if (offered != formats_.end()) {
                // The playlist has to learn the new type before bufferBytes() is asked for the
                // buffer size below.
                playlist.setSampleType(fallback);
                break;
            }
        }
    }
    if (offered == formats_.end()) {
        status_.fail(kExitPlayback,
                     std::string("the plug-in does not take ") + sampleTypeName(playlist.sampleType()) + " samples");
        return false;
    }
    // Copied into a member because the port is given its address; like descriptor_, it outlives
    // the port, which takeDown() closes.
    chosenFormat_ = *offered;

    port_ = outputFace_->openPort(QAV::MEDIA_TYPE_AUDIO, &chosenFormat_, &descriptor_);
    if (port_ == nullptr) {
        status_.fail(kExitPlayback, "the plug-in refused to open its input port");
        return false;
    }
    QAV::PropertyValue maxChannels;
    // The limit is optional: if the port does not know the property, or answers with another kind
    // or a value of zero or less, channel counts go unchecked. All files are tested now, so one
    // with too many channels is refused before playback and not halfway through the list.
    if (port_->getProperty(QAV::PROPERTY_MAX_CHANNELS, &maxChannels) && maxChannels.is(QAV::PropertyKind::Int32) &&
        maxChannels.payload.i32 > 0) {
        for (const auto& file : playlist.files()) {
            if (file->channels() > static_cast<std::uint32_t>(maxChannels.payload.i32)) {
                status_.fail(kExitInput,
                             "cannot play '" + file->path() + "': it has " + std::to_string(file->channels()) +
                                 " channels and the output takes at most " + std::to_string(maxChannels.payload.i32));
                return false;
            }
        }
    }

    // Must come before the attach: configure() throws away the whole buffer pool, and once
    // attached the renderer may ask for buffers.
    feed_.configure(playlist.bufferBytes(bufferMs));
    QAV::PropertyValue client;
    client.payload.pointer = static_cast<QAV::PortInterface*>(&feed_);
    port_->sendEvent(QAV::EVENT_ATTACH, &client);
    attached_ = true;
    return true;
}

bool PluginSession::setFormat(const Playlist::Segment& segment, SampleType type, const std::string& firstPath)
{
    QAV::AudioProperties properties;
    properties.sampleRate = segment.rate;
    properties.channels = segment.channels;
    // 16 for s16, 32 for both s32 and float; the bit count alone does not tell those two apart,
    // the subtype chosen in openStream() does.
    properties.bitsPerSample = bitsPerSample(type);
    QAV::PropertyValue value;
    value.setKind(QAV::PropertyKind::PropertiesRef);
    value.payload.properties = &properties;
    if (!port_->setProperty(QAV::PROPERTY_AUDIO_FORMAT, &value)) {
        status_.fail(kExitPlayback, "the output refused the stream format of '" + firstPath + "' (" +
                                        std::to_string(segment.rate) + " Hz, " + std::to_string(segment.channels) +
                                        " channels, " + sampleTypeName(type) + ")");
        return false;
    }
    // From here on takeDown() pauses the port before detaching; a port that never got a format is
    // not sent the pause.
    formatSet_ = true;
    return true;
}

void PluginSession::checkOutputFile()
{
    // May be called repeatedly while playing: RunStatus::fail() ignores whatever follows the first
    // failure.
    if (!fileOutput_)
        return;
    char reason[256] = {0};
    if (SonveltAudioFileError(reason, sizeof(reason)) != 0)
        status_.fail(kExitOutput, "cannot write '" + output_->path() + "': " + reason);
}

void PluginSession::takeDown()
{
    // The feed is detached before the port closes, and the port closes before the component is
    // destroyed, since each rests on the next.
    if (port_ != nullptr) {
        if (formatSet_)
            port_->sendEvent(QAV::EVENT_PAUSE, nullptr);
        if (attached_)
            port_->sendEvent(QAV::EVENT_DETACH, nullptr);
        attached_ = false;
        formatSet_ = false;
        outputFace_->closePort(port_);
        port_ = nullptr;
    }
    // With the port closed, buffers still queued go back to the pool and are not counted as
    // discarded by the renderer.
    feed_.discardReady();
    if (created_) {
        component_->destroy();
        created_ = false;
    }
    // The interface pointers were obtained from this plug-in, so they are dropped before the
    // release that may end its life. plugin_ is cleared first as well, so a repeated call cannot
    // release twice.
    if (plugin_ != nullptr) {
        component_ = nullptr;
        outputFace_ = nullptr;
        QAV::Plugin* plugin = plugin_;
        plugin_ = nullptr;
        plugin->release();
    }
}

void PluginSession::finishOutput(bool started, bool userStopped)
{
    if (!fileOutput_)
        return;
    fileOutput_ = false;
    char reason[256] = {0};
    // Finishing comes before the verdict below: an error here fails the status, so the file is
    // discarded and not committed.
    if (SonveltFinishAudioFile(reason, sizeof(reason)) != 0)
        status_.fail(kExitOutput, "cannot write '" + output_->path() + "': " + reason);
    const bool complete = status_.ok() && started;
    // A stopped run may carry a non-zero status without an error text; the empty text is what
    // tells it from a failure. A stop before the stream started still discards the file.
    const bool stoppedByUser = (signalled_.load() != 0 || userStopped) && status_.error.empty() && started;
    if (complete || stoppedByUser) {
        std::string error;
        if (!output_->commit(error))
            status_.fail(kExitOutput, error);
    } else {
        output_->discard();
    }
}

}  // namespace sonvelt::player
