// Command-line options of sonvelt-play: what to play, where, and the scripted controls
// that tests and batch runs use instead of keys. Parsed once on the main thread before
// anything is loaded; read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sample_type.h"

namespace sonvelt::player {

// One control scheduled at a moment of playing time: seconds since the stream started,
// counted on the stream's clock while it plays and on the wall clock while paused.
struct ScriptedAction {
    enum class Kind { Pause, Resume, Seek, Volume, Quit };
    Kind kind = Kind::Pause;
    double at = 0.0;       // seconds after the stream started
    double argument = 0.0; // Seek: position in the current file, seconds; Volume: percent
};

struct Options {
    std::vector<std::string> files;
    std::string outputWav;    // --output: render into this file instead of the device
    std::string fallbackWav;  // --fallback-wav: render here when no audio server answers
    std::string pluginPath;   // --plugin: empty = the module installed beside the program
    std::optional<SampleType> format;
    unsigned volume = 100;
    bool quiet = false;
    bool verbose = false;
    std::vector<ScriptedAction> script;  // sorted by `at`
};

enum class ParseStatus { Run, ExitSuccess, UsageError };

struct ParseResult {
    ParseStatus status = ParseStatus::Run;
    std::string message;  // help or version text, or the reason for a usage error
};

ParseResult parseOptions(int argc, char** argv, Options& options);

}  // namespace sonvelt::player
