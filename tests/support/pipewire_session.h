// A private PipeWire session for the daemon-backed tests: its own runtime directory
// and D-Bus session bus, pipewire with null sinks from a drop-in configuration,
// WirePlumber for the policy (default sink, following it, moves), and pipewire-pulse
// serving the pulse protocol at "<runtime directory>/native", so that libpulse and
// pactl reach it exactly as they reach the private PulseAudio daemon. Chosen for a
// test process by SONVELT_TEST_SERVER=pipewire, or when PipeWire is there and
// pulseaudio is not (see PulseDaemon). Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sonvelt::testing {

class PulseDaemon;

class PipeWireSession {
public:
    // `daemon` lends its runtime directory and its pactl.
    PipeWireSession(const PulseDaemon& daemon, std::vector<std::string> sinks, unsigned rate);
    ~PipeWireSession();  // stops the session
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Starts the session with the environment the daemon set (PULSE_SERVER, HOME,
    // XDG_*) and waits until the pulse server answers, has every sink and the first
    // one as its default. False with a reason in *error otherwise.
    bool start(std::string* error);
    void stop();  // orderly shutdown of every process, waits for them
    void kill();  // SIGKILL, as a crashed session

private:
    const PulseDaemon& daemon_;
    std::vector<std::string> sinks_;
    unsigned rate_;
    std::vector<pid_t> pids_;  // in start order: bus, pipewire, wireplumber, pipewire-pulse
};

// Moves sink input `index` to the sink called `sink` through the pulse server at
// `server` ("unix:..."), as a mixer that stays open (pavucontrol) does: it stays
// connected for `linger` after the server's answer. Against pipewire-pulse 0.3.65 with
// WirePlumber 0.4.13, pactl's move answers success and leaves the stream where it was
// in about one move in six, whichever client's stream it is (pacat's too): the pulse
// server logs the move as done, but no new target for the stream reaches PipeWire's
// metadata, so the session manager never moves it. The same request sent from this
// libpulse client has been carried out every time. False when no server answered or it
// refused the move. Works on PulseAudio alike.
bool moveSinkInputAndStay(const std::string& server, std::uint32_t index, const std::string& sink,
                          std::chrono::milliseconds linger);

// True when pipewire, wireplumber, pipewire-pulse and dbus-daemon are on PATH.
bool pipeWireAvailable();
// True when this test process runs its daemon-backed tests on PipeWire:
// SONVELT_TEST_SERVER=pipewire, or unset with PipeWire there and pulseaudio not.
bool pipeWireRequested();

}  // namespace sonvelt::testing
