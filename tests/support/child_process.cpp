// fork and exec for the test servers. Everything the child needs is prepared before the
// fork: between fork and exec the child of a threaded test program may only make
// async-signal-safe calls.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sonvelt::testing {

// Forks, redirects the child's standard streams and execs the program; the functions below poll,
// await or signal it by the pid returned here. They learn of an exit through waitpid, which also
// reaps, so each pid allows one successful wait.
pid_t startChild(const std::vector<std::string>& argv, const ChildOptions& options)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* logFile = options.logFile.c_str();
    const char* outFile = options.outFile.empty() ? nullptr : options.outFile.c_str();
    const bool dieWithParent = options.dieWithParent;

    const pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? -1 : pid;
    // Leaving the parent's process group keeps a terminal's Ctrl-C from reaching the child.
    setpgid(0, 0);
    if (dieWithParent)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        dup2(devnull, 0);
    if (outFile != nullptr) {
        const int out = open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
            dup2(out, 1);
    }
    const int log = open(logFile, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
        if (outFile == nullptr)
            dup2(log, 1);
        dup2(log, 2);
    }
    execvp(args[0], args.data());
    // Reached only when exec failed; _exit skips the atexit handlers and stdio flushing copied
    // from the parent.
    _exit(127);
}

bool childExited(pid_t pid)
{
    int status = 0;
    // waitpid gives 0 while the child runs and -1 once it was reaped, so both answer false.
    return waitpid(pid, &status, WNOHANG) == pid;
}

int waitForChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Still encoded: exit code 127 arrives as 32512 (127 * 256), to be read with WEXITSTATUS.
    return status;
}

bool endChild(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!childExited(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait leaves no zombie.
            waitForChild(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace sonvelt::testing
