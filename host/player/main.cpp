// sonvelt-play: a command-line host that plays audio files through the Sonvelt output
// plug-in. The main thread is the control thread; stop signals raise a flag and wake it
// (stop_signals.h).
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "options.h"
#include "output_file.h"
#include "platform/xaudio2/platform_audio.h"
#include "player.h"
#include "plugin_module.h"
#include "stop_signals.h"
#include "terminal.h"

namespace {

using namespace sonvelt::player;

void complain(const std::string& message) { std::fprintf(stderr, "sonvelt-play: %s\n", message.c_str()); }

int signalStatus() { return 128 + stopSignal().load(); }

// --list-devices: one line a sink, "NAME<tab>DESCRIPTION", the default marked; the
// names are what --device takes.
int listDevices()
{
    struct Listing {
        static void visit(void*, const char* name, const char* description, bool isDefault)
        {
            std::printf("%s\t%s%s\n", name, description, isDefault ? "\t(default)" : "");
        }
    };
    if (SonveltListOutputDevices(&Listing::visit, nullptr) < 0) {
        complain("no audio server is reachable, so there are no output devices to list");
        return kExitOutput;
    }
    return kExitOk;
}

// --device: the sink must be one the server has (when a server answers; without one the
// run fails or falls back as it does for the default device).
bool chooseDevice(const std::string& name)
{
    struct Search {
        const std::string* wanted = nullptr;
        bool found = false;
        std::string names;
        static void visit(void* context, const char* sink, const char*, bool)
        {
            auto* self = static_cast<Search*>(context);
            self->found = self->found || *self->wanted == sink;
            self->names += (self->names.empty() ? "" : ", ") + std::string(sink);
        }
    };
    Search search;
    search.wanted = &name;
    if (SonveltListOutputDevices(&Search::visit, &search) >= 0 && !search.found) {
        complain("the audio server has no output device '" + name + "'" +
                 (search.names.empty() ? std::string() : " (it has " + search.names + ")"));
        return false;
    }
    if (!SonveltUseOutputDevice(name.c_str())) {
        complain("'" + name + "' cannot be the name of an output device");
        return false;
    }
    return true;
}

int play(int argc, char** argv)
{
    Options options;
    const ParseResult parsed = parseOptions(argc, argv, options);
    if (parsed.status == ParseStatus::ExitSuccess) {
        std::fputs(parsed.message.c_str(), stdout);
        return kExitOk;
    }
    if (parsed.status == ParseStatus::UsageError) {
        std::fprintf(stderr, "sonvelt-play: %s\nTry 'sonvelt-play --help' for more information.\n",
                     parsed.message.c_str());
        return kExitUsage;
    }

    if (options.listDevices)
        return listDevices();

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        std::perror("sonvelt-play: eventfd");
        return kExitPlayback;
    }
    installStopSignals(wakeFd);

    // Every file is checked before anything plays, so a bad one stops the run whole;
    // regular files are closed again until they play.
    std::vector<std::unique_ptr<AudioFile>> files;
    std::vector<std::string> inputIds;
    for (const auto& path : options.files) {
        std::string error;
        auto file = AudioFile::check(path, error);
        if (stopSignal().load() != 0)
            return signalStatus();
        if (!file) {
            complain(error);
            return kExitInput;
        }
        inputIds.push_back(file->device());
        files.push_back(std::move(file));
    }
    if (options.startMs > 0) {
        const AudioFile& first = *files.front();
        if (!first.seekable()) {
            complain("cannot start into '" + first.path() + "': it cannot seek");
            return kExitUsage;
        }
        if (first.frames() > 0 && std::uint64_t(options.startMs) >= first.frames() * 1000 / first.rate()) {
            complain("--start is past the end of '" + first.path() + "'");
            return kExitUsage;
        }
    }

    // The output file is checked now (its container, that it is no input) and opened
    // only once the plug-in is loaded and about to open its stream.
    OutputFile output;
    const std::string outputPath = !options.output.empty() ? options.output : options.fallback;
    if (!outputPath.empty()) {
        std::string error;
        bool usage = false;
        if (!output.prepare(outputPath, inputIds, error, usage)) {
            complain(error);
            return usage ? kExitUsage : kExitOutput;
        }
    }

    // The plug-in binds its logging library when it first logs; the library reads
    // where to write from the environment when it loads.
    if (options.verbose)
        ::setenv("SONVELT_LOG", "stderr", 1);

    // Who plays, for the server's mixer (per-application volume and routing memory).
    SonveltSetStreamIdentity("sonvelt-play", "multimedia-audio-player", "music");
    if (!options.device.empty() && !chooseDevice(options.device))
        return kExitOutput;
    if (stopSignal().load() != 0)
        return signalStatus();

    PluginModule module;
    std::string error;
    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
    if (!module.load(pluginPath, error)) {
        complain(error);
        return kExitPlayback;
    }
    if (stopSignal().load() != 0)
        return signalStatus();

    Terminal terminal;
    Wakeup wakeup{wakeFd};
    Player player(options, std::move(files), module.entry(), outputPath.empty() ? nullptr : &output, terminal, wakeup,
                  stopSignal());
    return player.run();
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return play(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sonvelt-play: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "sonvelt-play: unexpected failure\n");
    }
    const char* temp = OutputFile::tempPathForSignals();
    if (temp[0] != '\0')
        ::unlink(temp);
    return kExitPlayback;
}
