// The PulseAudio layer shared by the engine's device (xaudio2/) and the device watcher
// (mmdevice/): what both must agree on about the server.
//
// Where and as what the platform's PulseAudio streams play:
// - the sink the host chose (platform_audio.h), else none, so that libpulse and the
//   server route the stream (PULSE_SINK, the server's routing and default sink);
// - the stream's properties (application name, icon, media role, title), on every
//   stream created from now on and on the streams playing now;
// - the server's sinks, for a host that lists them;
// - a tally of device opens, which the device watcher reads to tell whether a server
//   that answers again still has an engine waiting for it (mmdevice/).
//
// Threads: host threads set the choice and the properties; devices are opened on the
// threads that create mastering voices; the tally is read on the device watcher's
// threads. Each piece says which lock guards it (routing.cpp).
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonvelt::xaudio2::pulse {

// The sink the host chose ("" for none).
std::string chosenSink();
void chooseSink(const std::string& name);

// Validates and stores the stream's properties ("" leaves one out). False when a
// value is not valid UTF-8; nothing changes then. Streams playing now get the new
// properties too.
bool setIdentity(const std::string& application, const std::string& icon, const std::string& role);
bool setTitle(const std::string& title);

// How other threads enter a device's mainloop and how its own thread waits on it:
// lock() and unlock() from any thread; wait() by the thread that holds the lock on the
// mainloop's own behalf (it lets events run, then returns with the lock held again);
// signal() from the mainloop's callbacks.
class LoopAccess {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void wait() = 0;
    virtual void signal() = 0;
    virtual pa_mainloop_api* api() = 0;

protected:
    ~LoopAccess() = default;
};

// One playback stream of a device: connects it where it belongs and keeps it up to
// date with the properties. Owned by the device, declared after its connection so
// that it goes first (the stream's mainloop still runs while it unregisters).
class RoutedStream {
public:
    RoutedStream();
    ~RoutedStream();
    RoutedStream(const RoutedStream&) = delete;
    RoutedStream& operator=(const RoutedStream&) = delete;

    // A new stream on `context` carrying the current properties (its media.name the
    // title). Mainloop lock held.
    pa_stream* create(pa_context* context, const pa_sample_spec* spec, const pa_channel_map* map);

    // Connects `stream` for playback: to the sink the host chose while the server has
    // it, otherwise with no sink, so that PULSE_SINK and the server's routing apply.
    // The stream may be moved (by the user, by the server's rescue of a removed sink);
    // a move signals `loop`. Mainloop lock held; the answer is pa_stream_connect_playback's.
    int connect(pa_stream* stream, LoopAccess* loop, const pa_buffer_attr* attr, pa_stream_flags_t flags);

    // The stream has become ready: gives it the properties set since create(), which a
    // host's update could not reach while the stream was still connecting. On the
    // thread that iterates the stream's mainloop, mainloop lock held.
    void ready();

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
    std::uint64_t createdWith_ = 0;  // the properties' generation create() used; the device's thread only
};

// The server's sinks, in the server's order.
struct SinkInfo {
    std::string name;
    std::string description;
    bool isDefault = false;
};
// False when no server answered within `timeout`.
bool listSinks(std::vector<SinkInfo>* sinks, std::chrono::milliseconds timeout);

// Device opens: how many have succeeded and failed so far and how many are under way.
struct OpenTally {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    unsigned inProgress = 0;
    bool operator==(const OpenTally&) const = default;
};
OpenTally openTally();
// Counts one open from construction to finish().
class OpenAttempt {
public:
    OpenAttempt();
    ~OpenAttempt();  // an attempt never finished counts as failed
    OpenAttempt(const OpenAttempt&) = delete;
    OpenAttempt& operator=(const OpenAttempt&) = delete;
    void finish(bool succeeded);

private:
    bool finished_ = false;
};
// Waits until no open is under way, at most `timeout` and no longer than `cancel`
// stays false; answers the tally then.
OpenTally waitForOpens(std::chrono::milliseconds timeout, const std::atomic<bool>& cancel);
// Waits until the tally differs from `seen` (an open began or ended), at most `timeout`
// and no longer than `cancel` stays false; answers the tally then.
OpenTally waitForOpenChange(const OpenTally& seen, std::chrono::milliseconds timeout, const std::atomic<bool>& cancel);

}  // namespace sonvelt::xaudio2::pulse
