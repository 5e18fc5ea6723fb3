// Command-line options of sonvelt-play: what to play, where, and the scripted controls
// that tests and batch runs use instead of keys. Parsed once on the main thread before
// anything is opened or loaded; read-only afterwards. Every number is parsed with its
// range checked into the type it is used as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sample_type.h"

namespace sonvelt::player {

// Exit statuses of the program (also listed in --help and the manual page).
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;     // a file is missing, unreadable or unsupported
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitOutput = 3;    // no audio server, or the output cannot be opened or written
constexpr int kExitPlayback = 4;  // the plug-in failed or playback broke off
// A stop signal N ends the program with 128 + N.

// Longest time any option accepts: about 11.5 days, far inside the 32-bit millisecond
// media time.
constexpr std::int64_t kMaxOptionMs = 1'000'000'000;

// One control scheduled at a moment of playing time: milliseconds since the stream
// started, counted on the stream's clock while it plays and on the wall clock while
// paused.
struct ScriptedAction {
    enum class Kind { Pause, Resume, Seek, Volume, Quit };
    Kind kind = Kind::Pause;
    std::int64_t atMs = 0;
    std::int64_t argument = 0;  // Seek: position in the current file, ms; Volume: percent
};

struct Options {
    std::vector<std::string> files;  // "-" is standard input
    std::string output;              // --output: render into this file instead of the device
    std::string fallback;            // --fallback-wav: render here when no audio server answers
    std::string pluginPath;          // --plugin: empty = the module installed beside the program
    std::string device;              // --device: the sink to play on; empty = the server's choice
    bool listDevices = false;        // --list-devices
    std::optional<SampleType> format;
    unsigned volume = 100;
    bool quiet = false;
    bool verbose = false;
    bool loop = false;
    std::int64_t startMs = 0;            // --start: position in the first file
    std::int64_t serverWaitMs = 30000;   // --server-wait: how long to wait for a lost server
    std::vector<ScriptedAction> script;  // sorted by atMs
};

enum class ParseStatus { Run, ExitSuccess, UsageError };

struct ParseResult {
    ParseStatus status = ParseStatus::Run;
    std::string message;  // help or version text, or the reason for a usage error
};

ParseResult parseOptions(int argc, char** argv, Options& options);

// Parsers the options use, exposed for the player's own use: seconds ("2.5") or a
// clock position ("1:30", "1:02:03.5") into milliseconds in [0, kMaxOptionMs]; a whole
// number in [min, max]. False when the text is not exactly that.
bool parseMilliseconds(const std::string& text, bool allowClock, std::int64_t& out);
bool parseWhole(const std::string& text, unsigned min, unsigned max, unsigned& out);

}  // namespace sonvelt::player
