// The program's stop signals (SIGINT, SIGTERM, SIGHUP). The first raises a flag and wakes
// the control thread, which takes the stream down in order; a second one, or one that
// arrives while the program waits in an open that may never return (a pipe with nobody
// at its other end), ends the program at once, removing an unfinished output file.
// Installed by the main thread before anything is opened; the handler uses only
// async-signal-safe calls.
#pragma once

#include <atomic>

namespace sonvelt::player {

// Installs the handlers; `wakeFd` (an eventfd) is written to on a stop signal.
void installStopSignals(int wakeFd);
// The signal that asked the program to stop, or 0.
const std::atomic<int>& stopSignal();

// Marks the span of a call that may wait without end. Construct it, check stopped(),
// then make the call: a stop signal at any moment from construction on is honoured.
class WaitWithoutEnd {
public:
    WaitWithoutEnd();
    ~WaitWithoutEnd();
    WaitWithoutEnd(const WaitWithoutEnd&) = delete;
    WaitWithoutEnd& operator=(const WaitWithoutEnd&) = delete;
    bool stopped() const { return stopSignal().load() != 0; }
};

}  // namespace sonvelt::player
