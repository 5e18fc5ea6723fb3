/*
 * Turns the command line into an Options structure, or into a message and a status that tell the
 * caller why nothing is to be played. Boost splits argv and reports unknown or incomplete options,
 * but values arrive as plain text, and the strict parsers here decide their ranges. parseOptions()
 * first answers the requests that need no input, then checks single options and the pairs that
 * exclude each other. The timed controls come last: parseAction() appends them and a final sort
 * puts them in the order the player consumes them.
 */
#include "options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

#ifndef SONVELT_VERSION
#define SONVELT_VERSION "unknown"
#endif

namespace po = boost::program_options;

namespace sonvelt::player {
namespace {

const char* const kUsage = "Usage: sonvelt-play [OPTIONS] FILE...\n"
                           "Plays audio files (WAV, FLAC, Ogg Vorbis/Opus, MP3 and whatever else libsndfile reads)\n"
                           "through the Sonvelt output plug-in, one after another. FILE '-' is standard input.\n";

// The exit statuses repeat the kExit constants of options.h as prose, so a change to either has to
// be made in both.
const char* const kKeys =
    "\nKeys (on a terminal): space pause/resume, left/right seek 5 s, +/- volume, q or Esc quit.\n"
    "Times of the scripted controls are seconds of playing time since the stream started: the\n"
    "stream's clock while it plays, the wall clock while it is paused. Positions (--start, the POS\n"
    "of --seek-at) are seconds or M:SS.\n"
    "\nExit status: 0 played to the end or stopped by the user (q), 1 a file is missing, unreadable\n"
    "or unsupported, 2 bad command line, 3 no audio server, or the output cannot be opened or\n"
    "written, 4 the plug-in failed or playback broke off, 128+N stopped by signal N.\n";

bool parseSeconds(const std::string& text, double& out)
{
    // The filter runs first because from_chars would also take "-1", "1e3" or "inf". What passes
    // it without being a number fails below: "." gives an error code, and "1.2.3" stops at the
    // second dot. In that last case out has already been written, so use it only after true.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;  // no signs, exponents, spaces, "inf" or "nan"
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// "T" or "T:X" into an action; false with a reason when malformed.
bool parseAction(const std::string& option, const std::string& text, ScriptedAction::Kind kind, bool withArgument,
                 std::vector<ScriptedAction>& script, std::string& error)
{
    ScriptedAction action;
    action.kind = kind;
    // The first colon ends the time, so the value may hold colons itself: --seek-at 10:1:30 gives
    // atMs 10000 and argument 90000. For the same reason the time is never a clock position, and
    // --pause-at 1:30 is refused.
    const auto colon = text.find(':');
    if (withArgument && colon == std::string::npos) {
        error = "--" + option + " takes TIME:VALUE, not '" + text + "'";
        return false;
    }
    const std::string when = withArgument ? text.substr(0, colon) : text;
    if (!parseMilliseconds(when, false, action.atMs)) {
        error = "--" + option + ": '" + when + "' is not a time in seconds from 0 to " +
                std::to_string(kMaxOptionMs / 1000);
        return false;
    }
    if (withArgument) {
        const std::string value = text.substr(colon + 1);
        if (kind == ScriptedAction::Kind::Volume) {
            unsigned percent = 0;
            if (!parseWhole(value, 0, 100, percent)) {
                error = "--" + option + ": '" + value + "' is not a volume percentage from 0 to 100";
                return false;
            }
            action.argument = percent;
        } else if (!parseMilliseconds(value, true, action.argument)) {
            error = "--" + option + ": '" + value + "' is not a position (seconds or M:SS) from 0 to " +
                    std::to_string(kMaxOptionMs / 1000) + " s";
            return false;
        }
    }
    // Reached only when both parts were valid, so a refused option leaves no half-filled action
    // behind.
    script.push_back(action);
    return true;
}

}  // namespace

bool parseWhole(const std::string& text, unsigned min, unsigned max, unsigned& out)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned target from_chars accepts neither a sign nor leading space and reports
    // overflow as an error; the end check refuses trailing text such as "50%". out is written only
    // on success, so a caller's default survives a bad value.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool parseMilliseconds(const std::string& text, bool allowClock, std::int64_t& out)
{
    double seconds = 0.0;
    std::size_t from = 0;
    int fields = 0;
    // [[H:]M:]S, every field but the first below 60.
    while (true) {
        // Each round takes one field from the left and scales the sum so far by 60: "1:02:03.5"
        // goes 1, 62, 3723.5 and ends as 3723500 ms. A trailing colon leaves an empty last field,
        // which parseSeconds() refuses.
        const auto colon = text.find(':', from);
        const std::string field = text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        double value = 0.0;
        if (!parseSeconds(field, value))
            return false;
        const bool last = colon == std::string::npos;
        // The first field may be large, so "90:00" is 5400 s, while "1:75" is refused.
        if (fields > 0 && value >= 60.0)
            return false;
        if (!last && field.find('.') != std::string::npos)
            return false;  // only the seconds take a fraction
        seconds = seconds * 60.0 + value;
        ++fields;
        if (last)
            break;
        // Another field follows here, so a plain time is refused at its first colon and a clock
        // position at its third.
        if (!allowClock || fields == 3)
            return false;
        from = colon + 1;
    }
    // Checked as a double before rounding, so the integer conversion stays in range; the negated
    // comparison would also catch a NaN. The limit itself is accepted: "1000000" passes, "1000001"
    // does not.
    if (!(seconds >= 0.0) || seconds * 1000.0 > double(kMaxOptionMs))
        return false;
    out = std::llround(seconds * 1000.0);
    return true;
}

// Options that carry a value are written only when present, so the defaults hold only if the
// caller passes a default-constructed structure. Fields are filled as the checks proceed, so after
// UsageError it may be half filled.
ParseResult parseOptions(int argc, char** argv, Options& options)
{
    // Values are declared as text, which leaves ranges and messages to the checks below. Boost
    // refuses a single-valued option given twice, while the timed controls, being vectors, may be
    // repeated. Its default style also accepts unambiguous prefixes of long names, so a new option
    // can make an abbreviation ambiguous.
    po::options_description visible("Options");
    // clang-format off
    visible.add_options()
        ("help,h", "show this help and exit")
        ("version", "show the version and exit")
        ("output,o", po::value<std::string>()->value_name("FILE"),
         "render into FILE instead of the default output device, in the container its extension names "
         "(.wav, .flac, .ogg, ... as libsndfile writes them); an existing FILE is replaced only by a complete one")
        ("device,d", po::value<std::string>()->value_name("NAME"),
         "play on the sound server's sink NAME (see --list-devices) instead of the default one")
        ("list-devices", "list the sound server's sinks (name, description, which is the default) and exit")
        ("fallback-wav", po::value<std::string>()->value_name("FILE"),
         "play on the default device, or into FILE when no audio server is reachable")
        ("plugin", po::value<std::string>()->value_name("PATH"),
         "the plug-in module to load (default: ../lib/sonvelt.so beside this program)")
        ("format", po::value<std::string>()->value_name("float|s16|s32"),
         "sample representation of the stream (default: the one that suits the first file)")
        ("volume", po::value<std::string>()->value_name("PERCENT"), "initial volume, 0 to 100 (default 100)")
        ("start", po::value<std::string>()->value_name("POS"), "start POS into the first file")
        ("loop", "play the files again and again until stopped")
        ("server-wait", po::value<std::string>()->value_name("SECONDS"),
         "how long to wait for an audio server that went away (default 30)")
        ("quiet,q", "print nothing but errors")
        ("verbose,v", "say more: the plug-in's log, rate conversions, late buffers (on standard error)")
        ("pause-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "pause at time T")
        ("resume-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "resume at time T")
        ("seek-at", po::value<std::vector<std::string>>()->value_name("T:POS")->composing(),
         "at time T, seek to POS in the current file")
        ("volume-at", po::value<std::vector<std::string>>()->value_name("T:PERCENT")->composing(),
         "at time T, set the volume")
        ("quit-at", po::value<std::vector<std::string>>()->value_name("T")->composing(), "stop at time T");
    // clang-format on
    po::options_description hidden;
    // Kept out of the visible group because --help prints that group; it gives the positional
    // arguments a name to be stored under, and the -1 below lifts the limit on their number.
    hidden.add_options()("file", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("file", -1);

    po::variables_map vm;
    try {
        // Runs before the check for --help, so an unknown option or a missing value is a usage
        // error even beside --help.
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
    if (vm.count("version"))
        return {ParseStatus::ExitSuccess, std::string("sonvelt-play ") + SONVELT_VERSION + "\n"};
    if (vm.count("file"))
        options.files = vm["file"].as<std::vector<std::string>>();
    options.listDevices = vm.count("list-devices") > 0;
    // Answers Run without requiring a file or checking the remaining options, so the caller has to
    // test listDevices before it starts to play.
    if (options.listDevices)
        return {};
    if (options.files.empty())
        return {ParseStatus::UsageError, "no input files"};
    if (std::count(options.files.begin(), options.files.end(), "-") > 1)
        return {ParseStatus::UsageError, "standard input ('-') can be read only once"};
    if (vm.count("output"))
        options.output = vm["output"].as<std::string>();
    if (vm.count("fallback-wav"))
        options.fallback = vm["fallback-wav"].as<std::string>();
    // In Options an empty name means the option was absent, so presence is asked of the map; a
    // given but empty name would otherwise pass for no file output.
    if ((vm.count("output") && options.output.empty()) || (vm.count("fallback-wav") && options.fallback.empty()))
        return {ParseStatus::UsageError, "the output file name is empty"};
    if (!options.output.empty() && !options.fallback.empty())
        return {ParseStatus::UsageError, "--output and --fallback-wav exclude each other"};
    if (vm.count("plugin"))
        options.pluginPath = vm["plugin"].as<std::string>();
    if (vm.count("device")) {
        options.device = vm["device"].as<std::string>();
        if (options.device.empty())
            return {ParseStatus::UsageError, "--device takes the name of a sink (see --list-devices)"};
        if (!options.output.empty())
            return {ParseStatus::UsageError, "--device and --output exclude each other"};
    }
    if (vm.count("format")) {
        const std::string text = vm["format"].as<std::string>();
        // An empty result marks an unknown name. Without --format the field stays empty too, which
        // leaves the choice open.
        options.format = parseSampleType(text);
        if (!options.format)
            return {ParseStatus::UsageError, "--format takes float, s16 or s32, not '" + text + "'"};
    }
    if (vm.count("volume")) {
        const std::string text = vm["volume"].as<std::string>();
        if (!parseWhole(text, 0, 100, options.volume))
            return {ParseStatus::UsageError, "--volume is a percentage from 0 to 100, not '" + text + "'"};
    }
    if (vm.count("start")) {
        const std::string text = vm["start"].as<std::string>();
        if (!parseMilliseconds(text, true, options.startMs))
            return {ParseStatus::UsageError, "--start takes a position (seconds or M:SS) from 0 to " +
                                                 std::to_string(kMaxOptionMs / 1000) + " s, not '" + text + "'"};
    }
    if (vm.count("server-wait")) {
        const std::string text = vm["server-wait"].as<std::string>();
        unsigned seconds = 0;
        if (!parseWhole(text, 0, 3600, seconds))
            return {ParseStatus::UsageError, "--server-wait takes whole seconds from 0 to 3600, not '" + text + "'"};
        // Widened before the multiplication: 3600 becomes 3600000 ms.
        options.serverWaitMs = std::int64_t(seconds) * 1000;
    }
    options.loop = vm.count("loop") > 0;
    if (options.loop && std::count(options.files.begin(), options.files.end(), "-") > 0)
        return {ParseStatus::UsageError, "--loop cannot read standard input again"};
    options.quiet = vm.count("quiet") > 0;
    options.verbose = vm.count("verbose") > 0;
    if (options.quiet && options.verbose)
        return {ParseStatus::UsageError, "--quiet and --verbose exclude each other"};

    struct Scripted {
        const char* option;
        ScriptedAction::Kind kind;
        bool withArgument;
    };
    // Each name must match an option declared above as a vector of strings: as<>() below throws on
    // another type, outside the try block. Actions are gathered in the order of this table, not of
    // the command line.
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
    // The player steps through the script with one index and stops at the first action not yet
    // due, so a late action in front would hold back earlier ones. Stability settles equal times
    // by table order: --seek-at 5:60 with --pause-at 5 pauses first, then seeks.
    std::stable_sort(options.script.begin(), options.script.end(),
                     [](const ScriptedAction& a, const ScriptedAction& b) { return a.atMs < b.atMs; });
    return {};
}

}  // namespace sonvelt::player
