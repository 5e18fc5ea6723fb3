#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "output_file.h"

namespace sonvelt::player {
namespace {

std::atomic<int> g_signalled{0};
volatile sig_atomic_t g_waiting = 0;
int g_wakeFd = -1;

void leaveNow(int signo)
{
    const char* temp = OutputFile::tempPathForSignals();
    if (temp[0] != '\0')
        ::unlink(temp);
    ::_exit(128 + signo);
}

void onStopSignal(int signo)
{
    // Asked twice (the program is stuck somewhere: a server that hangs), or asked while
    // waiting in an open that may never return: leave now.
    if (g_signalled.exchange(signo) != 0 || g_waiting)
        leaveNow(signo);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &one, sizeof(one));
}

}  // namespace

void installStopSignals(int wakeFd)
{
    g_wakeFd = wakeFd;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

const std::atomic<int>& stopSignal() { return g_signalled; }

WaitWithoutEnd::WaitWithoutEnd() { g_waiting = 1; }
WaitWithoutEnd::~WaitWithoutEnd() { g_waiting = 0; }

}  // namespace sonvelt::player
