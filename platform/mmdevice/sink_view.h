// The device watcher's view of the server's sinks and its default sink: what is
// there, and which differences concern the clients (a new default, a sink added or
// removed, the server's return). It knows no connection: the server connection feeds
// it what the server answers and acts on what it asks for (a later look at an old
// default sink); what changed goes to the client notifier.
//
// Threads: only the watcher's pulse mainloop thread, or a thread holding that
// mainloop lock, which guards every field here. It records into the notifier with
// the mainloop lock held (lock order: the mainloop lock, then the notifier's lock).
#pragma once

#include <pulse/introspect.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "../pulse/routing.h"
#include "client_notifier.h"

namespace sonvelt::mmdevice {

// The default sink an answer names; none for none, and for PipeWire's placeholder
// "@DEFAULT_SINK@" (no default chosen yet).
std::optional<std::string> defaultSinkOf(const pa_server_info* info);

class SinkView {
public:
    explicit SinkView(ClientNotifier& notes) : notes_(notes) {}
    SinkView(const SinkView&) = delete;
    SinkView& operator=(const SinkView&) = delete;

    // ---- a connection's first view, while it is being read ----
    void beginView() { viewSinks_.clear(); }
    void viewDefault(std::optional<std::string> sink) { viewDefault_ = std::move(sink); }
    void viewSinkAdded(std::uint32_t index, const std::string& name) { viewSinks_[index] = name; }
    void viewSinkRemoved(std::uint32_t index) { viewSinks_.erase(index); }
    // The view is in and becomes what is known. With `report` (after an outage or a
    // stall, or a server that was not there at creation) the differences are recorded
    // and so is the server's return (`contactTally`: the device-open tally as it
    // answered); otherwise the view is only the baseline.
    void completeView(bool report, const xaudio2::pulse::OpenTally& contactTally);

    // ---- changes while connected ----
    void sinkAdded(std::uint32_t index, const std::string& name);
    void sinkRemoved(std::uint32_t index);
    // The server's current default sink, from any answer that carries it. Answers the
    // old default when the server may have named the new one before removing the old:
    // the connection asks a little later whether the old one is still there, and calls
    // defaultChanged if it is.
    std::optional<std::string> defaultSeen(std::optional<std::string> now);
    // A default change that concerns the clients: recorded unless the host pinned its
    // streams to a sink that is still there.
    void defaultChanged(const std::optional<std::string>& now);
    // The server answers again after a stall (`before`: the tally when it last answered).
    void serverBack(const xaudio2::pulse::OpenTally& before);

    // The server came back without naming a default: its return is still to be reported.
    bool waitingForDefault() const { return backWithoutDefault_.has_value(); }
    const std::optional<std::string>& defaultSink() const { return defaultSink_; }

private:
    bool hasSink(const std::string& name) const;

    ClientNotifier& notes_;
    std::map<std::uint32_t, std::string> sinks_, viewSinks_;       // index -> name
    std::set<std::string> removedSinks_;                           // removed while connected, not back since
    std::set<std::string> rescueTargets_;                          // sinks present when a removed default left none
    std::optional<xaudio2::pulse::OpenTally> backWithoutDefault_;  // back, to be reported with the first default
    std::optional<std::string> defaultSink_, viewDefault_;
};

}  // namespace sonvelt::mmdevice
