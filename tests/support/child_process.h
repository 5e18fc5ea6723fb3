// Child processes for the test servers (pulseaudio, the PipeWire session, pactl, parec):
// start one with its standard streams redirected, see whether it has exited, wait for
// it, end it. Called from the test's thread; each child is its own process group, so a
// signal reaches only it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sonvelt::testing {

struct ChildOptions {
    std::string logFile;         // stderr, appended (and stdout unless outFile is given)
    std::string outFile;         // stdout, truncated; empty: stdout goes to the log
    bool dieWithParent = false;  // killed when the thread that started it ends
};

// Runs argv[0] (looked up on PATH) with stdin from /dev/null. Answers its pid, or -1
// when the fork failed; a program that cannot be run exits with 127.
pid_t startChild(const std::vector<std::string>& argv, const ChildOptions& options);

// True when the child has exited (it is reaped then); does not wait.
bool childExited(pid_t pid);

// Waits for the child to exit and answers its wait status.
int waitForChild(pid_t pid);

// Sends `signal`, gives the child `grace` to exit, then kills it; reaps it either way.
// Answers whether it left within the grace.
bool endChild(pid_t pid, int signal, std::chrono::milliseconds grace);

}  // namespace sonvelt::testing
