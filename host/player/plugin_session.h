// The session with the plug-in: the host objects it is given (plug-in host, component
// host, clock, stream feed, ledger, stream descriptor), its component, output and port
// interfaces from bring-up to take-down in the framework's order, the output it plays
// into (the default device, a named one, or a file), and the port events that drive
// the stream. Used by the control thread; the host objects are also called by the
// renderer's threads, as their own comments say.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_names.h"
#include "framework/component_interface.h"
#include "framework/plugin.h"
#include "host_objects.h"
#include "options.h"
#include "output_file.h"
#include "playlist.h"
#include "run_status.h"
#include "stream_feed.h"

namespace sonvelt::player {

class PluginSession {
public:
    // `output`: the file to render into (--output), or the fall-back file
    // (--fallback-wav), or null; checked, not yet opened. `wake` is called when the
    // renderer has drawn the feed down (see StreamFeed).
    PluginSession(const Options& options, GetPluginFunction entry, OutputFile* output, std::size_t files,
                  RunStatus& status, const std::atomic<int>& signalled, void (*wake)(void*), void* wakeContext);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    StreamFeed& feed() { return feed_; }
    PlayerClock& clock() { return clock_; }
    SoundLedger& ledger() { return ledger_; }
    unsigned volume() const { return componentHost_.volume(); }
    void changeVolume(unsigned percent) { componentHost_.changeVolume(percent); }

    // Bring-up, in order; each answers false with the status saying why.
    // Creates the plug-in and finds its component and output interfaces.
    bool load();
    // Creates the component on its output: the file, or the device (the server's name
    // for it looked up through `names` meanwhile), or, when no server answers, the
    // fall-back file (`say` tells the user).
    bool openDevice(DeviceNames& names, const std::function<void(const std::string&)>& say);
    // Chooses the stream's sample representation (the playlist's, or the nearest the
    // plug-in takes), opens the input port, and attaches the feed with buffers of
    // `bufferMs`.
    bool openStream(Playlist& playlist, std::uint32_t bufferMs);

    // Port events on the stream.
    bool setFormat(const Playlist::Segment& segment, SampleType type, const std::string& firstPath);
    bool formatSet() const { return formatSet_; }
    bool prerolled() { return port_->query(QAV::QUERY_PREROLL, 0); }
    void start() { port_->sendEvent(QAV::EVENT_START, nullptr); }
    void pause() { port_->sendEvent(QAV::EVENT_PAUSE, nullptr); }
    void flush() { port_->sendEvent(QAV::EVENT_FLUSH, nullptr); }

    bool fileOutput() const { return fileOutput_; }
    // A file output that failed to write (a full disk) fails the status.
    void checkOutputFile();

    // The framework's order: stop, detach, close the port, destroy, last release.
    void takeDown();
    // With the engine gone, completes the file and puts it in place when the render
    // ended (`started` and no failure) or the user stopped it; on any failure the
    // temporary file goes and the target stays as it was.
    void finishOutput(bool started, bool userStopped);

    // Checks of the plug-in's manners at the end.
    bool pluginCreated() const { return pluginCreated_; }
    bool destroyedOnce() const { return pluginHost_.destroyedOnce(); }

private:
    bool createOutput(std::vector<QAV::MediaFormat>& formats);
    bool startFileOutput(DeviceNames& names);
    bool fallBackToFile(DeviceNames& names, const std::function<void(const std::string&)>& say);

    const Options& options_;
    GetPluginFunction entry_;
    OutputFile* output_;
    RunStatus& status_;
    const std::atomic<int>& signalled_;

    // Host objects; they outlive the plug-in, which is released in takeDown().
    StreamFeed feed_;
    PlayerClock clock_;
    SoundLedger ledger_;
    PlayerComponentHost componentHost_;
    PlayerPluginHost pluginHost_;
    PlayerStreamDescriptor descriptor_;

    QAV::Plugin* plugin_ = nullptr;
    QAV::ComponentInterface* component_ = nullptr;
    QAV::OutputInterface* outputFace_ = nullptr;
    QAV::PortInterface* port_ = nullptr;
    std::vector<QAV::MediaFormat> formats_;  // the port keeps a pointer into this
    QAV::MediaFormat chosenFormat_{};
    bool pluginCreated_ = false;
    bool created_ = false;
    bool attached_ = false;
    bool formatSet_ = false;
    bool fileOutput_ = false;  // rendering into output_ (chosen, or fallen back to)
};

}  // namespace sonvelt::player
