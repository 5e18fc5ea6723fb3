/*
 * Generates and measures audio signals, and runs the player as a child process whose output and
 * exit status are collected. Signals travel to and from disk through libsndfile; locate() turns a
 * recording into runs of the source, and stitch() joins those runs into pieces. A plain run goes
 * through one fork-and-exec routine that sends output to temporary files and reaps the child under
 * a deadline. PtyPlayer instead keeps the terminal's master descriptor and the child's pid between
 * calls, and its text grows only while waitFor() or finish() is reading.
 */
#include "player_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifndef SONVELT_PLAY
#error "SONVELT_PLAY names the sonvelt-play binary under test"
#endif

namespace sonvelt::testing {
namespace {

using Steady = std::chrono::steady_clock;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The returned pointers refer into `storage`, so it must outlive the array and stay unchanged
// until execv. The strings are non-const because execv takes plain char pointers.
std::vector<char*> argvOf(std::vector<std::string>& storage)
{
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // execv finds the end of the arguments by this null entry.
    argv.push_back(nullptr);
    return argv;
}

// Waits for `pid` until `deadline`; kills it (and its group) when the deadline passes.
int waitUntil(pid_t pid, Steady::time_point deadline, bool& timedOut)
{
    timedOut = false;
    int status = 0;
    while (true) {
        // The child is polled before the clock is read, so one that has already exited yields its
        // real status even when the deadline is past.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Steady::now() > deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking waitpid above has reaped the killed child, so no zombie is left; -1
            // together with timedOut tells this from an ordinary exit.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Signal makeNoise(unsigned rate, unsigned channels, double seconds, std::uint32_t seed)
{
    Signal s;
    s.rate = rate;
    s.channels = channels;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    s.samples.resize(frames * channels);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same samples on each run.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& sample : s.samples) {
        state = state * 1664525u + 1013904223u;
        // The top 23 bits give a fraction below 1, hence a size from 0.1 up to 0.5. The sign comes
        // from bit 8, which the shift drops, so size and sign use different bits.
        const double size = 0.1 + 0.4 * double(state >> 9) / double(1u << 23);
        const double value = (state & 0x100) ? size : -size;
        // Rounds to a multiple of 1/32768: 0.1 is 3276.8 steps and becomes 3277/32768.
        sample = static_cast<float>(std::round(value * 32768.0) / 32768.0);
    }
    return s;
}

// Each channel carries the same sine, starting at phase 0 in frame 0.
Signal makeSine(unsigned rate, unsigned channels, double seconds, double frequency, double amplitude)
{
    Signal s;
    s.rate = rate;
    s.channels = channels;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    s.samples.resize(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            s.samples[i * channels + c] =
                static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / rate));
    return s;
}

void writeAudio(const std::string& path, const Signal& signal, int format)
{
    // For writing, libsndfile needs rate, channels and format filled in before the open; the frame
    // count is left at zero.
    SF_INFO info{};
    info.samplerate = static_cast<int>(signal.rate);
    info.channels = static_cast<int>(signal.channels);
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_writef_float(file, signal.samples.data(), static_cast<sf_count_t>(signal.frames()));
    sf_close(file);
}

Signal readAudio(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Signal s;
    s.rate = static_cast<unsigned>(info.samplerate);
    s.channels = static_cast<unsigned>(info.channels);
    s.samples.resize(static_cast<std::size_t>(info.frames) * s.channels);
    const sf_count_t got = sf_readf_float(file, s.samples.data(), info.frames);
    // Keeps only the frames really read; a negative result counts as none, so the cast cannot turn
    // it into a huge size.
    s.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * s.channels);
    sf_close(file);
    return s;
}

// At each non-silent recorded frame the source is searched from its start, and the first offset
// that passes three tests wins: matching signs, a gain fitted over 64 frames, and those frames
// agreeing at that gain. The run is then extended as far as it holds. Samples are indexed with the
// source's channel count, so both signals must have the same one.
Located locate(const Signal& rec, const Signal& src)
{
    constexpr std::size_t kSigns = 24;   // samples whose signs must agree
    constexpr std::size_t kWindow = 64;  // frames the gain is estimated over
    constexpr std::size_t kMinRun = 32;
    constexpr float kTolerance = 2e-3f;
    const unsigned ch = src.channels;
    const std::size_t recFrames = rec.frames();
    const std::size_t srcFrames = src.frames();
    Located result;
    auto silent = [&](std::size_t i) {
        for (unsigned c = 0; c < ch; ++c)
            if (std::fabs(rec.samples[i * ch + c]) > 1e-4f)
                return false;
        return true;
    };
    auto matches = [&](std::size_t r, std::size_t o, double gain) {
        for (unsigned c = 0; c < ch; ++c)
            if (std::fabs(rec.samples[r * ch + c] - gain * src.samples[o * ch + c]) > kTolerance)
                return false;
        return true;
    };
    std::size_t i = 0;
    while (i < recFrames) {
        if (silent(i)) {
            ++i;
            continue;
        }
        bool found = false;
        if (i + kWindow <= recFrames) {
            const float* r = &rec.samples[i * ch];
            for (std::size_t o = 0; o + kWindow <= srcFrames && !found; ++o) {
                const float* s = &src.samples[o * ch];
                std::size_t k = 0;
                // A cheap filter before the costly fit. It counts interleaved samples, so 24 of
                // them are 12 stereo frames, and a near-silent recorded sample ends the comparison
                // because its sign means little.
                while (k < kSigns && ((r[k] > 0) == (s[k] > 0)) && std::fabs(r[k]) > 1e-4f)
                    ++k;
                if (k < kSigns)
                    continue;
                double rs = 0, ss = 0;
                for (std::size_t j = 0; j < kWindow * ch; ++j) {
                    rs += double(r[j]) * s[j];
                    ss += double(s[j]) * s[j];
                }
                // Least-squares gain: the g that minimises the sum of (r - g*s)^2 is sum(r*s) /
                // sum(s*s). A recording at half volume gives 0.5.
                const double gain = rs / ss;
                std::size_t n = 0;
                while (n < kWindow && matches(i + n, o + n, gain))
                    ++n;
                if (n < kWindow)
                    continue;
                while (i + n < recFrames && o + n < srcFrames && matches(i + n, o + n, gain))
                    ++n;
                if (n >= kMinRun)
                    result.runs.push_back({i, o, n, gain});
                // Continues after the run, so runs never overlap in the recording and come out in
                // rising recStart order, which stitch() relies on.
                i += n;
                found = true;
            }
        }
        if (!found) {
            // Not from the source (a volume ramp, resampled audio): step over it.
            const std::size_t step = std::min<std::size_t>(16, recFrames - i);
            // Silent frames inside the step are not counted. If source audio begins 5 frames into
            // a step of 16, the next search finds it from its 12th frame on, and the 11 frames
            // before that count as unmatched.
            for (std::size_t k = 0; k < step; ++k)
                if (!silent(i + k))
                    ++result.unmatched;
            i += step;
        }
    }
    return result;
}

std::vector<Piece> stitch(const Located& found, std::size_t maxSkip, std::size_t maxPause)
{
    std::vector<Piece> pieces;
    for (const Run& r : found.runs) {
        if (!pieces.empty()) {
            Piece& last = pieces.back();
            // The order test comes first because the subtraction is unsigned: a repeat, where
            // srcStart lies before srcEnd, would wrap to a huge skip.
            const bool inOrder = r.srcStart >= last.srcEnd && r.srcStart - last.srcEnd <= maxSkip;
            const std::size_t pause = r.recStart - last.recEnd;
            if (inOrder && pause <= maxPause && std::fabs(r.gain - last.gain) < 1e-3) {
                // The piece keeps the gain of its first run. With the default limits, a run
                // covering frames 0 to 1000 of both signals, followed by 500 frames at recording
                // 1480 and source 1100, skips 100 and pauses 480. They join into recording 0 to
                // 1980, source 0 to 1600, with one break of 480.
                last.recEnd = r.recStart + r.length;
                last.srcEnd = r.srcStart + r.length;
                ++last.breaks;
                last.longestBreak = std::max(last.longestBreak, pause);
                continue;
            }
        }
        pieces.push_back({r.recStart, r.recStart + r.length, r.srcStart, r.srcStart + r.length, r.gain, 0, 0});
    }
    return pieces;
}

std::size_t silentFrames(const Signal& s, std::size_t from, std::size_t to, float threshold)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < s.frames(); ++i) {
        bool quiet = true;
        for (unsigned c = 0; c < s.channels; ++c)
            quiet = quiet && std::fabs(s.samples[i * s.channels + c]) < threshold;
        n += quiet ? 1 : 0;
    }
    return n;
}

std::pair<std::size_t, std::size_t> audibleSpan(const Signal& s, float threshold)
{
    // Starting with first at the end and last at 0 leaves first < last false when nothing is
    // audible, which selects the {0, 0} result.
    std::size_t first = s.frames(), last = 0;
    for (std::size_t i = 0; i < s.frames(); ++i)
        for (unsigned c = 0; c < s.channels; ++c)
            if (std::fabs(s.samples[i * s.channels + c]) > threshold) {
                first = std::min(first, i);
                last = i + 1;
            }
    return first < last ? std::make_pair(first, last) : std::make_pair<std::size_t, std::size_t>(0, 0);
}

double frequencyOf(const Signal& s, std::size_t from, std::size_t to)
{
    // Crossings of a band around zero, so the faint ringing of a resampler over
    // silence does not count.
    constexpr float kBand = 0.05f;
    std::size_t crossings = 0;
    int side = 0;
    for (std::size_t i = from; i < to && i < s.frames(); ++i) {
        const float v = s.samples[i * s.channels];
        const int now = v > kBand ? 1 : v < -kBand ? -1 : 0;
        // Samples inside the band leave `side` alone, so a crossing counts only when the signal
        // comes out on the opposite side, however long it lingered near zero.
        if (now != 0) {
            if (side != 0 && now != side)
                ++crossings;
            side = now;
        }
    }
    // A cycle crosses zero twice, hence the 2: 880 crossings in 48000 frames at 48000 Hz give 440
    // Hz. The length is taken as asked, so the range must lie within the signal.
    return to > from ? crossings * double(s.rate) / (2.0 * double(to - from)) : 0.0;
}

Outcome runPlayer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  double deadlineSeconds, const std::function<void(pid_t)>& during)
{
    RunOptions run;
    run.env = env;
    run.deadlineSeconds = deadlineSeconds;
    run.during = during;
    return runPlayer(args, run);
}

Outcome runPlayer(const std::vector<std::string>& args, const RunOptions& run)
{
    const auto& env = run.env;
    const double deadlineSeconds = run.deadlineSeconds;
    const auto& during = run.during;
    char outName[] = "/tmp/sonvelt-play-outXXXXXX";
    char errName[] = "/tmp/sonvelt-play-errXXXXXX";
    // Files rather than pipes: a pipe nobody drains would fill and block the player while this
    // side waits for its exit.
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    Outcome outcome;
    std::vector<std::string> storage = {SONVELT_PLAY};
    storage.insert(storage.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(run.stdinPath.c_str(), O_RDONLY);
        ::dup2(in, 0);
        if (run.maxOpenFiles != 0) {
            // Sets the soft and hard limits together. It comes after stdin is opened, so a low
            // limit cannot make that open fail.
            rlimit limit{run.maxOpenFiles, run.maxOpenFiles};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Changed only in the child, so the test process keeps its own environment.
        for (const auto& [name, value] : env) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        auto argv = argvOf(storage);
        ::execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 arrives as the exit code.
        _exit(127);
    }
    const auto deadline = Steady::now() +
                          std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(deadlineSeconds));
    if (pid > 0) {
        // Runs on the calling thread and is not interrupted; the time it takes counts against the
        // deadline set above.
        if (during)
            during(pid);
        outcome.exitCode = waitUntil(pid, deadline, outcome.timedOut);
    }
    ::close(outFd);
    ::close(errFd);
    outcome.out = readFile(outName);
    outcome.err = readFile(errName);
    ::unlink(outName);
    ::unlink(errName);
    return outcome;
}

PtyPlayer::PtyPlayer(const std::vector<std::string>& args, bool background)
{
    std::vector<std::string> storage = {SONVELT_PLAY};
    // bash takes the word after the script as $0, here the player, and the rest as "$@". `set -m`
    // gives the job its own process group. pid_ is then the shell's, so the player's own status
    // appears only in the "job ended" text.
    if (background)
        storage = {"/bin/bash", "-c", "set -m; \"$0\" \"$@\" & wait $!; echo \"job ended: $?\"", SONVELT_PLAY};
    storage.insert(storage.end(), args.begin(), args.end());
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 30;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        auto argv = argvOf(storage);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
}

PtyPlayer::~PtyPlayer()
{
    // finish() sets pid_ to -1 once it has reaped the child. Without this test, kill(-1) would
    // signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        ::close(master_);
}

void PtyPlayer::send(const std::string& keys)
{
    [[maybe_unused]] const ssize_t n = ::write(master_, keys.data(), keys.size());
}

void PtyPlayer::pump(int timeoutMs)
{
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    // On Linux, reading the master fails once the other side is closed; that adds nothing and is
    // not treated as an error.
    if (n > 0)
        output_.append(buffer, static_cast<std::size_t>(n));
}

bool PtyPlayer::waitFor(const std::string& text, double seconds)
{
    const auto deadline = Steady::now() +
                          std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    // The search starts one text length before the output's end at the call, so text that had
    // partly arrived is still found while older matches are not. With 1000 characters read and a
    // text of 5, it starts at 995.
    const std::size_t from = output_.size();
    while (Steady::now() < deadline) {
        if (output_.find(text, from > text.size() ? from - text.size() : 0) != std::string::npos)
            return true;
        pump(20);
    }
    // The last pump may have delivered the text just as time ran out.
    return output_.find(text, from > text.size() ? from - text.size() : 0) != std::string::npos;
}

int PtyPlayer::finish(double seconds, bool& terminalRestored)
{
    const auto deadline = Steady::now() +
                          std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    int status = 0;
    int code = -1;
    while (Steady::now() < deadline) {
        // Reading while waiting keeps the player from blocking on a full terminal buffer, which
        // would stop it from exiting. On a timeout the result is -1 and pid_ stays set, leaving
        // the kill to the destructor.
        pump(10);
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            break;
        }
    }
    // Collects text the player wrote just before it exited.
    for (int i = 0; i < 5; ++i)
        pump(5);
    termios mode{};
    // On Linux, asking the master returns the settings of the terminal the player used, so this
    // works after its exit.
    terminalRestored = ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
    return code;
}

TempDir::TempDir()
{
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/sonvelt-player-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr)
        path_ = buffer.data();
}

TempDir::~TempDir()
{
    // path_ stays empty when mkdtemp failed, and nothing is removed then.
    if (!path_.empty())
        std::system(("rm -rf '" + path_ + "'").c_str());
}

}  // namespace sonvelt::testing
