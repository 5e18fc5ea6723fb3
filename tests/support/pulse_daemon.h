// A private PulseAudio daemon for tests: no user configuration, a private runtime
// directory, null sinks at 48 kHz ("alpha" and "beta" unless told otherwise), and
// PULSE_SERVER pointed at it for the whole test process. Also records what reaches a
// sink through its monitor. Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace sonvelt::testing {

class PipeWireSession;

class PulseDaemon {
public:
    explicit PulseDaemon(std::vector<std::string> sinks = {"alpha", "beta"}, unsigned rate = 48000);
    ~PulseDaemon();  // stops the daemon
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon and waits until it answers; false (with a reason in error())
    // when the pulseaudio binary is missing or does not come up.
    bool start();
    void stop();  // orderly shutdown, waits for the process
    void kill();  // SIGKILL, as a crashed server
    // SIGSTOP and SIGCONT: a server that keeps its connections but answers nothing.
    void suspend();
    void resume();
    bool restart()
    {
        stop();
        return start();
    }
    bool running() const { return pid_ > 0; }

    const std::string& error() const { return error_; }
    const std::string& serverAddress() const { return server_; }  // "unix:/.../native"
    const std::string& runtimeDir() const { return dir_; }

    // Runs pactl against this daemon; answers its exit status, output in *out.
    int pactl(const std::string& arguments, std::string* out = nullptr) const;
    bool setDefaultSink(const std::string& sink) const;
    std::string defaultSink() const;

private:
    std::vector<std::string> sinks_;
    unsigned rate_;
    std::string dir_;
    std::string server_;
    std::string error_;
    pid_t pid_ = -1;
    std::unique_ptr<PipeWireSession> pipewire_;  // instead of pulseaudio when the tests run on PipeWire
    bool suspended_ = false;
};

// Records float32 stereo (or `channels`) frames at `rate` from "<sink>.monitor" with
// parec until stop(). Start it before playing; stop() answers the samples.
class MonitorRecorder {
public:
    MonitorRecorder(const PulseDaemon& daemon, std::string sink, unsigned rate = 48000, unsigned channels = 2);
    ~MonitorRecorder();
    bool start();
    std::vector<float> stop();
    unsigned channels() const { return channels_; }
    unsigned rate() const { return rate_; }

private:
    const PulseDaemon& daemon_;
    std::string sink_;
    unsigned rate_;
    unsigned channels_;
    std::string file_;
    pid_t pid_ = -1;
};

// True when a pulseaudio binary is on PATH (with SONVELT_TEST_SERVER=pipewire: when
// PipeWire's are).
bool pulseAudioAvailable();

}  // namespace sonvelt::testing
