// sonvelt-play: a command-line host that plays audio files through the Sonvelt output
// plug-in. The main thread is the control thread; signals only raise a flag and wake it.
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
#include "platform/xaudio2/platform_audio.h"
#include "player.h"
#include "plugin_module.h"
#include "terminal.h"

namespace {

using namespace sonvelt::player;

std::atomic<int> g_signalled{0};
int g_wakeFd = -1;

void onStopSignal(int signo)
{
    g_signalled.store(signo);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &one, sizeof(one));
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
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

    // Every file is checked before anything plays, so a bad one stops the run whole.
    std::vector<std::unique_ptr<AudioFile>> files;
    for (const auto& path : options.files) {
        std::string error;
        auto file = AudioFile::open(path, error);
        if (!file) {
            std::fprintf(stderr, "sonvelt-play: %s\n", error.c_str());
            return kExitInput;
        }
        files.push_back(std::move(file));
    }

    g_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wakeFd < 0) {
        std::perror("sonvelt-play: eventfd");
        return kExitPlayback;
    }
    installSignalHandlers();

    // The plug-in binds its logging library when it first logs; the library reads
    // where to write from the environment when it loads.
    if (options.verbose)
        ::setenv("SONVELT_LOG", "stderr", 1);

    if (!options.outputWav.empty() && !SonveltUseWavFileDevice(options.outputWav.c_str(), 0, 0)) {
        std::fprintf(stderr, "sonvelt-play: cannot create the WAV file '%s'\n", options.outputWav.c_str());
        return kExitInput;
    }

    PluginModule module;
    std::string error;
    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
    if (!module.load(pluginPath, error)) {
        std::fprintf(stderr, "sonvelt-play: %s\n", error.c_str());
        if (!options.outputWav.empty())
            SonveltUseDefaultDevice();
        return kExitPlayback;
    }

    Terminal terminal;
    Wakeup wakeup{g_wakeFd};
    Player player(options, std::move(files), module.entry(), terminal, wakeup, g_signalled);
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
    return kExitPlayback;
}
