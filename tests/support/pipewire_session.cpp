/*
 * Runs the processes of a PipeWire session as children inside the directory a PulseDaemon lends,
 * and moves streams between sinks as a libpulse client. start() writes drop-in configuration, sets
 * the environment, launches the bus before its users, then polls through the daemon's pactl until
 * the sinks and the default are in place. pids_ ties the methods together: start() fills it,
 * stop() and kill() empty it, and an empty list means that no session runs and start() may begin
 * one. moveSinkInputAndStay() shares none of this and drives its own main loop on the calling
 * thread.
 */
#include "pipewire_session.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "pulse_daemon.h"

namespace sonvelt::testing {
namespace {

bool onPath(const char* program)
{
    // The name is pasted into a shell command, so it has to be a plain word, as the literals
    // passed in this file are.
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

bool writeFile(const std::string& path, const std::string& text)
{
    // Opening truncates, so a repeated start replaces the drop-in instead of adding to it.
    std::ofstream out(path);
    out << text;
    return bool(out);
}

// pactl ends its answer with a line end: "alpha\n" has to become "alpha" before it can equal a
// sink name.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

bool pipeWireAvailable()
{
    return onPath("pipewire") && onPath("wireplumber") && onPath("pipewire-pulse") && onPath("dbus-daemon");
}

bool pipeWireRequested()
{
    // Asked for by name, or the only server there is (a PipeWire desktop, where the
    // set-up installs no PulseAudio daemon).
    const char* server = std::getenv("SONVELT_TEST_SERVER");
    // A non-empty value decides alone: anything but "pipewire" answers false, even where PipeWire
    // is the only server installed. An empty value counts as unset.
    if (server != nullptr && *server != '\0')
        return std::string(server) == "pipewire";
    return !onPath("pulseaudio") && pipeWireAvailable();
}

PipeWireSession::PipeWireSession(const PulseDaemon& daemon, std::vector<std::string> sinks, unsigned rate)
    : daemon_(daemon), sinks_(std::move(sinks)), rate_(rate)
{
}

PipeWireSession::~PipeWireSession() { stop(); }

bool PipeWireSession::start(std::string* error)
{
    if (!pids_.empty())
        return true;
    const std::string dir = daemon_.runtimeDir();
    // Configuration: the system's files, plus drop-ins in the private XDG_CONFIG_HOME
    // (the daemon pointed it at its directory): the null sinks and the pulse socket.
    const std::string config = dir + "/pipewire";
    // The results are ignored because the directories may remain from an earlier start; if one is
    // really missing, writeFile() below fails.
    mkdir(config.c_str(), 0700);
    mkdir((config + "/pipewire.conf.d").c_str(), 0700);
    mkdir((config + "/pipewire-pulse.conf.d").c_str(), 0700);
    std::string objects = "context.objects = [\n";
    // One adapter object per sink. The name goes between quotes unescaped, so it must not contain
    // a quote itself; pactl later finds the sink by this node.name.
    for (const auto& sink : sinks_)
        objects += "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = \"" + sink +
                   "\" node.description = \"" + sink +
                   "\" media.class = \"Audio/Sink\" audio.rate = " + std::to_string(rate_) +
                   " audio.channels = 2 audio.format = \"F32\" audio.position = [ FL FR ] } }\n";
    objects += "]\n";
    // The graph runs at the sinks' rate, so that a 48 kHz stream plays unresampled, in
    // quanta of at least 1024 frames: a loaded test machine without real-time priority
    // keeps up with those, where the small quanta a low-latency stream asks for drop out.
    objects += "context.properties = { default.clock.rate = " + std::to_string(rate_) +
               " default.clock.min-quantum = 1024 }\n";
    if (!writeFile(config + "/pipewire.conf.d/50-sonvelt-test.conf", objects) ||
        !writeFile(config + "/pipewire-pulse.conf.d/50-sonvelt-test.conf",
                   "pulse.properties = { server.address = [ \"unix:" + dir + "/native\" ] }\n")) {
        *error = "cannot write the PipeWire configuration";
        return false;
    }
    // These change the whole test process and stay set after stop(). They have to precede the
    // startChild() calls.
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);  // WirePlumber's memory stays private
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    const std::string bus = "unix:path=" + dir + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);

    const std::string log = dir + "/pipewire.log";
    // --nofork keeps the bus in the child itself, so the stored pid is the one to watch and
    // signal.
    pids_.push_back(startChild({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
                               {log, {}, true}));
    // The bus first: WirePlumber and pipewire-pulse look for it when they start.
    const std::string socket = dir + "/bus";
    // Waits about 2 s at most (200 polls of 10 ms). Running out is no error here: the loop below
    // reports a bus that exited, and its own deadline covers the rest.
    for (int i = 0; i < 200; ++i) {
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pids_.push_back(startChild({"pipewire"}, {log, {}, true}));
    pids_.push_back(startChild({"wireplumber"}, {log, {}, true}));
    pids_.push_back(startChild({"pipewire-pulse"}, {log, {}, true}));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t pid : pids_)
            if (childExited(pid)) {
                std::ifstream in(log);
                *error = "a PipeWire process exited: " + std::string(std::istreambuf_iterator<char>(in), {});
                // The exited process leaves the list first, so that kill() neither signals nor
                // waits for it. Erasing invalidates the iterators of the surrounding loop, which
                // is why this branch must return.
                pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
                kill();
                return false;
            }
        std::string sinks;
        if (daemon_.pactl("list short sinks", &sinks) == 0) {
            bool all = true;
            // The tabs around the name match a whole column: a row for "alpha2" does not count as
            // "alpha".
            for (const auto& sink : sinks_)
                all = all && sinks.find("\t" + sink + "\t") != std::string::npos;
            if (all) {
                if (sinks_.empty())
                    return true;
                // The default goes through WirePlumber: wait until it is in place.
                daemon_.pactl("set-default-sink " + sinks_.front());
                daemon_.pactl("set-default-source " + sinks_.front() + ".monitor");
                // The default is read back rather than taken from the exit status of the set
                // command; until it matches, each round sends both settings again.
                std::string current;
                if (daemon_.pactl("get-default-sink", &current) == 0 && trimmed(current) == sinks_.front())
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "the PipeWire session did not come up within 15 s";
    kill();
    return false;
}

// Each process gets its own five-second limit, one after the other. With an empty list, as after
// kill(), only the socket path is removed, so the destructor can call this at any point.
void PipeWireSession::stop()
{
    // The pulse server first, the bus last: each goes before what it depends on.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
        endChild(*it, SIGTERM, std::chrono::seconds(5));
    pids_.clear();
    ::unlink((daemon_.runtimeDir() + "/native").c_str());
}

// Connecting and the server's answer share one five-second deadline; `linger` comes on top of it,
// and only after a successful move.
bool moveSinkInputAndStay(const std::string& server, std::uint32_t index, const std::string& sink,
                          std::chrono::milliseconds linger)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "sonvelt-test-mixer");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Iterates without blocking and sleeps 1 ms between rounds, so the time limit is noticed even
    // when the server stays silent. A negative result from the loop ends the wait as a failure.
    auto iterateUntil = [&](auto done, std::chrono::steady_clock::time_point until) {
        while (!done() && std::chrono::steady_clock::now() < until)
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    // The wait also ends when the context fails or terminates, so the state is compared with READY
    // once more afterwards.
    bool ok = context != nullptr && pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
              iterateUntil(
                  [&] {
                      return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                             pa_context_get_state(context) == PA_CONTEXT_READY;
                  },
                  deadline) &&
              pa_context_get_state(context) == PA_CONTEXT_READY;
    int answer = -1;  // -1 while waiting, then the server's success flag
    pa_operation* op = nullptr;
    if (ok) {
        // Captures nothing, because libpulse takes a plain function pointer; `answer` travels
        // through the user pointer instead.
        auto onDone = [](pa_context*, int success, void* user) { *static_cast<int*>(user) = success; };
        op = pa_context_move_sink_input_by_name(context, index, sink.c_str(), onDone, &answer);
        ok = op != nullptr && iterateUntil([&] { return answer != -1; }, deadline) && answer == 1;
    }
    // The condition never holds, so this keeps serving the connection for the whole linger time.
    // Its result does not affect the answer.
    if (ok)
        iterateUntil([] { return false; }, std::chrono::steady_clock::now() + linger);
    if (op != nullptr) {
        // After a timeout the operation may still hold a pointer to the local `answer`; cancelling
        // keeps the callback from being called.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    // The context uses the loop's API, so it goes before the loop is freed.
    if (context != nullptr) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return ok;
}

// Signals every process before waiting for one, so none gets time for an orderly exit. Killed
// servers leave their sockets behind, and an old bus socket would end the wait in start() before
// the new bus listens.
void PipeWireSession::kill()
{
    for (pid_t pid : pids_)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
        waitForChild(pid);
    pids_.clear();
    ::unlink((daemon_.runtimeDir() + "/native").c_str());
    ::unlink((daemon_.runtimeDir() + "/bus").c_str());
}

}  // namespace sonvelt::testing
