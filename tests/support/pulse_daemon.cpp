#include "pulse_daemon.h"

#include "child_process.h"
#include "pipewire_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace sonvelt::testing {

namespace {

// A server or recorder started on the test program's main thread ends with the program,
// also when a test aborts: left behind, a daemon and its recorder would run on for good,
// the recorder filling the disk (1.4 GB an hour for a 48 kHz stereo monitor). One started on another
// thread (a daemon that a test brings back from a helper thread) is not tied to it: the
// kernel would end it with that thread. Those are ended by their owners as before.
bool startedOnMainThread() { return gettid() == getpid(); }

std::string makeTempDir(const char* prefix)
{
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return {};
    return buffer.data();
}

}  // namespace

bool pulseAudioAvailable()
{
    return pipeWireRequested() ? pipeWireAvailable() : std::system("command -v pulseaudio >/dev/null 2>&1") == 0;
}

PulseDaemon::PulseDaemon(std::vector<std::string> sinks, unsigned rate) : sinks_(std::move(sinks)), rate_(rate)
{
    dir_ = makeTempDir("sonvelt-pulse-");
    server_ = "unix:" + dir_ + "/native";
}

PulseDaemon::~PulseDaemon()
{
    stop();
    if (!dir_.empty())
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool PulseDaemon::start()
{
    if (pid_ > 0)
        return true;
    if (dir_.empty()) {
        error_ = "cannot create a runtime directory";
        return false;
    }
    // libpulse in this process and in the tools we run talk to this daemon only.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
    unsetenv("PULSE_SINK");

    std::vector<std::string> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disable-shm=no",
                                     "--use-pid-file=no",
                                     "--system=false",
                                     "--log-target=stderr",
                                     "--log-level=warning",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"};
    for (const auto& sink : sinks_) {
        argv.push_back("-L");
        argv.push_back("module-null-sink sink_name=" + sink + " rate=" + std::to_string(rate_) +
                       " channels=2 format=float32le");
    }
    // Keep HOME and XDG paths inside the private directory so no user file is read.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    if (pipeWireRequested()) {
        pipewire_ = std::make_unique<PipeWireSession>(*this, sinks_, rate_);
        return pipewire_->start(&error_);
    }
    pid_ = startChild(argv, {dir_ + "/daemon.log", {}, startedOnMainThread()});
    if (pid_ <= 0) {
        error_ = "fork failed";
        pid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (childExited(pid_)) {
            pid_ = -1;
            std::ifstream log(dir_ + "/daemon.log");
            error_ = "pulseaudio exited: " + std::string(std::istreambuf_iterator<char>(log), {});
            return false;
        }
        if (pactl("info") == 0) {
            if (!sinks_.empty()) {
                setDefaultSink(sinks_.front());
                // A configured default source stays put when the default sink changes;
                // otherwise the server re-picks it and moves a monitor recording that
                // was made on it to the new sink's monitor.
                pactl("set-default-source " + sinks_.front() + ".monitor");
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "pulseaudio did not answer within 10 s";
    kill();
    return false;
}

void PulseDaemon::suspend()
{
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0)
        suspended_ = true;
}

void PulseDaemon::resume()
{
    if (pid_ > 0 && suspended_)
        ::kill(pid_, SIGCONT);
    suspended_ = false;
}

void PulseDaemon::stop()
{
    if (pipewire_)
        pipewire_->stop();
    if (pid_ <= 0)
        return;
    resume();  // a stopped process takes SIGTERM only once it runs again
    const bool inTime = endChild(pid_, SIGTERM, std::chrono::seconds(5));
    pid_ = -1;
    if (!inTime)
        ::unlink((dir_ + "/native").c_str());  // killed: the socket stays behind
}

void PulseDaemon::kill()
{
    if (pipewire_)
        pipewire_->kill();
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitForChild(pid_);
    pid_ = -1;
    suspended_ = false;
    ::unlink((dir_ + "/native").c_str());
}

int PulseDaemon::pactl(const std::string& arguments, std::string* out) const
{
    const std::string outFile = dir_ + "/pactl.out";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec pactl --server='" + server_ + "' " + arguments};
    pid_t pid = startChild(argv, {dir_ + "/pactl.log", outFile, false});
    if (pid <= 0)
        return -1;
    int status = waitForChild(pid);
    if (out != nullptr) {
        std::ifstream in(outFile);
        *out = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PulseDaemon::setDefaultSink(const std::string& sink) const { return pactl("set-default-sink " + sink) == 0; }

std::string PulseDaemon::defaultSink() const
{
    std::string out;
    if (pactl("get-default-sink", &out) != 0)
        return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

MonitorRecorder::MonitorRecorder(const PulseDaemon& daemon, std::string sink, unsigned rate, unsigned channels)
    : daemon_(daemon), sink_(std::move(sink)), rate_(rate), channels_(channels)
{
    file_ = daemon_.runtimeDir() + "/record-" + sink_ + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
            ".raw";
}

MonitorRecorder::~MonitorRecorder()
{
    if (pid_ > 0)
        stop();
    ::unlink(file_.c_str());
}

bool MonitorRecorder::start()
{
    std::vector<std::string> argv = {"parec",
                                     "--server=" + daemon_.serverAddress(),
                                     "-d",
                                     sink_ + ".monitor",
                                     "--format=float32le",
                                     "--rate=" + std::to_string(rate_),
                                     "--channels=" + std::to_string(channels_),
                                     "--raw",
                                     "--latency-msec=10"};
    pid_ = startChild(argv, {daemon_.runtimeDir() + "/parec.log", file_, startedOnMainThread()});
    if (pid_ <= 0)
        return false;
    // The monitor delivers silence as soon as the record stream runs: wait for the
    // first bytes, so that nothing the caller plays next is missed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat info {};
        if (::stat(file_.c_str(), &info) == 0 && info.st_size > 0)
            return true;
        if (childExited(pid_)) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<float> MonitorRecorder::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGINT);
        waitForChild(pid_);
        pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace sonvelt::testing
