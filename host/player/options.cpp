#include "options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cmath>
#include <sstream>

namespace po = boost::program_options;

namespace sonvelt::player {
namespace {

const char* const kUsage = "Usage: sonvelt-play [OPTIONS] FILE...\n"
                           "Plays audio files (WAV, FLAC, Ogg Vorbis/Opus, MP3 and whatever else libsndfile reads)\n"
                           "through the Sonvelt output plug-in, one after another.\n";

const char* const kKeys = "\nKeys (on a terminal): space pause/resume, left/right seek 5 s, +/- volume, q quit.\n"
                          "Times of the scripted controls are seconds of playing time since the stream started: the\n"
                          "stream's clock while it plays, the wall clock while it is paused.\n";

bool parseSeconds(const std::string& text, double& out)
{
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size() && std::isfinite(out) && out >= 0.0;
    } catch (const std::exception&) {
        return false;
    }
}

// "T" or "T:X" into an action; false with a reason when malformed.
bool parseAction(const std::string& option, const std::string& text, ScriptedAction::Kind kind, bool withArgument,
                 std::vector<ScriptedAction>& script, std::string& error)
{
    ScriptedAction action;
    action.kind = kind;
    const auto colon = text.find(':');
    const std::string when = withArgument ? text.substr(0, colon) : text;
    if (withArgument && colon == std::string::npos) {
        error = "--" + option + " takes TIME:VALUE, not '" + text + "'";
        return false;
    }
    if (!parseSeconds(when, action.at)) {
        error = "--" + option + ": '" + when + "' is not a time in seconds";
        return false;
    }
    if (withArgument) {
        const std::string value = text.substr(colon + 1);
        if (!parseSeconds(value, action.argument)) {
            error = "--" + option + ": '" + value + "' is not a non-negative number";
            return false;
        }
        if (kind == ScriptedAction::Kind::Volume && action.argument > 100.0) {
            error = "--" + option + ": the volume is a percentage from 0 to 100";
            return false;
        }
    }
    script.push_back(action);
    return true;
}

}  // namespace

ParseResult parseOptions(int argc, char** argv, Options& options)
{
    po::options_description visible("Options");
    // clang-format off
    visible.add_options()
        ("help,h", "show this help and exit")
        ("output,o", po::value<std::string>()->value_name("FILE.wav"),
         "render into a WAV file (32-bit float, 48 kHz stereo) instead of the default output device")
        ("fallback-wav", po::value<std::string>()->value_name("FILE.wav"),
         "play on the default device, or into this WAV file when no audio server is reachable")
        ("plugin", po::value<std::string>()->value_name("PATH"),
         "the plug-in module to load (default: ../lib/sonvelt.so beside this program)")
        ("format", po::value<std::string>()->value_name("float|s16|s32"),
         "sample representation of the stream (default: the one that suits the first file)")
        ("volume", po::value<unsigned>()->value_name("PERCENT"), "initial volume, 0 to 100 (default 100)")
        ("quiet,q", "no progress output")
        ("verbose,v", "turn on the plug-in's log (to standard error)")
        ("pause-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "pause at time T")
        ("resume-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "resume at time T")
        ("seek-at", po::value<std::vector<std::string>>()->value_name("T:POS")->composing(),
         "at time T, seek to POS seconds into the current file")
        ("volume-at", po::value<std::vector<std::string>>()->value_name("T:PERCENT")->composing(),
         "at time T, set the volume")
        ("quit-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "stop at time T");
    // clang-format on
    po::options_description hidden;
    hidden.add_options()("file", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("file", -1);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        return {ParseStatus::UsageError, e.what()};
    }

    if (vm.count("help")) {
        std::ostringstream text;
        text << kUsage << "\n" << visible << kKeys;
        return {ParseStatus::ExitSuccess, text.str()};
    }
    if (vm.count("file"))
        options.files = vm["file"].as<std::vector<std::string>>();
    if (options.files.empty())
        return {ParseStatus::UsageError, "no input files"};
    if (vm.count("output"))
        options.outputWav = vm["output"].as<std::string>();
    if (vm.count("fallback-wav"))
        options.fallbackWav = vm["fallback-wav"].as<std::string>();
    if (!options.outputWav.empty() && !options.fallbackWav.empty())
        return {ParseStatus::UsageError, "--output and --fallback-wav exclude each other"};
    if (vm.count("plugin"))
        options.pluginPath = vm["plugin"].as<std::string>();
    if (vm.count("format")) {
        const std::string text = vm["format"].as<std::string>();
        options.format = parseSampleType(text);
        if (!options.format)
            return {ParseStatus::UsageError, "--format takes float, s16 or s32, not '" + text + "'"};
    }
    if (vm.count("volume")) {
        options.volume = vm["volume"].as<unsigned>();
        if (options.volume > 100)
            return {ParseStatus::UsageError, "--volume is a percentage from 0 to 100"};
    }
    options.quiet = vm.count("quiet") > 0;
    options.verbose = vm.count("verbose") > 0;

    struct Scripted {
        const char* option;
        ScriptedAction::Kind kind;
        bool withArgument;
    };
    const Scripted scripted[] = {{"pause-at", ScriptedAction::Kind::Pause, false},
                                 {"resume-at", ScriptedAction::Kind::Resume, false},
                                 {"seek-at", ScriptedAction::Kind::Seek, true},
                                 {"volume-at", ScriptedAction::Kind::Volume, true},
                                 {"quit-at", ScriptedAction::Kind::Quit, false}};
    for (const auto& s : scripted) {
        if (!vm.count(s.option))
            continue;
        for (const auto& text : vm[s.option].as<std::vector<std::string>>()) {
            std::string error;
            if (!parseAction(s.option, text, s.kind, s.withArgument, options.script, error))
                return {ParseStatus::UsageError, error};
        }
    }
    std::stable_sort(options.script.begin(), options.script.end(),
                     [](const ScriptedAction& a, const ScriptedAction& b) { return a.at < b.at; });
    return {};
}

}  // namespace sonvelt::player
