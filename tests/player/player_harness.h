// What the player tests need around the real sonvelt-play binary: test signals written
// with libsndfile, running the player (plainly or on a pseudo-terminal) with a
// deadline, and finding which stretches of a source reached a recording, at which
// gain. Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sonvelt::testing {

// Interleaved float frames.
struct Signal {
    unsigned rate = 48000;
    unsigned channels = 2;
    std::vector<float> samples;
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    double seconds() const { return rate == 0 ? 0.0 : double(frames()) / rate; }
};

// Noise that can be found again anywhere in a recording: every sample is 0.1 to 0.5 in
// size with a random sign, so it is never mistaken for silence and its signs alone
// pick out its place. Quantised to 16 bits so every container stores it exactly.
Signal makeNoise(unsigned rate, unsigned channels, double seconds, std::uint32_t seed);
Signal makeSine(unsigned rate, unsigned channels, double seconds, double frequency, double amplitude);

// Writes `signal` with libsndfile in `format` (SF_FORMAT_* major | subtype).
void writeAudio(const std::string& path, const Signal& signal, int format);
Signal readAudio(const std::string& path);

// A stretch of the recording that is the source from srcStart on, times gain.
struct Run {
    std::size_t recStart = 0;
    std::size_t srcStart = 0;
    std::size_t length = 0;
    double gain = 1.0;
};

struct Located {
    std::vector<Run> runs;      // in recording order; runs shorter than 32 frames are left out
    std::size_t unmatched = 0;  // non-silent recorded frames that are no part of the source
};

// Walks `recording` (same rate and channels as `source`) and finds the runs of source.
Located locate(const Signal& recording, const Signal& source);

// Runs joined where the recording only paused or lost a few frames between them: a
// device that misses its deadline on a loaded machine inserts silence, and the server
// then drops the part of the late write it has already played as silence (a few
// milliseconds). What a player fault leaves (a jump, a repeat, a lost buffer of 10 ms or
// more, a wrong gain) stays a boundary between pieces.
struct Piece {
    std::size_t recStart = 0;
    std::size_t recEnd = 0;
    std::size_t srcStart = 0;
    std::size_t srcEnd = 0;
    double gain = 1.0;
    std::size_t breaks = 0;        // joins inside the piece
    std::size_t longestBreak = 0;  // recorded frames between the runs of the widest join
};
// Joins pauses of at most `maxPause` recorded frames (50 ms by default) and skips of at
// most `maxSkip` source frames (5 ms: half of the shortest buffer the player sends).
std::vector<Piece> stitch(const Located& found, std::size_t maxSkip = 240, std::size_t maxPause = 2400);

// Frames of `signal` whose samples are all below `threshold` in size, between
// [from, to).
std::size_t silentFrames(const Signal& signal, std::size_t from, std::size_t to, float threshold = 1e-4f);
// First and one past the last frame with any sample above `threshold`; {0, 0} if none.
std::pair<std::size_t, std::size_t> audibleSpan(const Signal& signal, float threshold = 1e-3f);
// Zero-crossing estimate of the frequency of channel 0 over [from, to), for signals
// well above 0.05 in size.
double frequencyOf(const Signal& signal, std::size_t from, std::size_t to);

struct Outcome {
    int exitCode = -1;  // -1: killed at the deadline or did not start
    bool timedOut = false;
    std::string out;
    std::string err;
};

// How to run the player: extra environment (a value of "" unsets the variable), a
// deadline, what to do while it plays (with the child's pid; the deadline is kept
// regardless), what its standard input is, and a lower limit on its open descriptors.
struct RunOptions {
    std::map<std::string, std::string> env;
    double deadlineSeconds = 60.0;
    std::function<void(pid_t)> during;
    std::string stdinPath = "/dev/null";
    unsigned long maxOpenFiles = 0;  // RLIMIT_NOFILE for the player; 0 leaves it
};
Outcome runPlayer(const std::vector<std::string>& args, const RunOptions& run);
Outcome runPlayer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  double deadlineSeconds = 60.0, const std::function<void(pid_t)>& during = {});

// The player on a pseudo-terminal. Keys go in with send(); the screen text comes out
// through waitFor(); finish() waits for the exit and reports whether the terminal was
// left in its ordinary (canonical, echoing) mode.
class PtyPlayer {
public:
    // `background`: started as a background job of a job-control shell on the
    // terminal, as `sonvelt-play ... &` is.
    explicit PtyPlayer(const std::vector<std::string>& args, bool background = false);
    ~PtyPlayer();
    bool started() const { return pid_ > 0; }
    void send(const std::string& keys);
    // Reads output until `text` has appeared (true) or `seconds` have passed (false).
    bool waitFor(const std::string& text, double seconds);
    int finish(double seconds, bool& terminalRestored);
    const std::string& output() const { return output_; }

private:
    void pump(int timeoutMs);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
};

// A fresh directory for one test's files, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace sonvelt::testing
