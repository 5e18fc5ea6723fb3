// Real-time scheduling for the thread that serves an output device, asked for the way
// desktop audio clients do: SCHED_RR where the process may set it itself, otherwise
// through RealtimeKit on the system bus where it runs. Either may be refused; the
// thread then keeps its ordinary scheduling and nothing is reported.
#pragma once

#include <sys/types.h>

namespace sonvelt::xaudio2 {

// Raises the calling thread to SCHED_RR where the process may do so itself (one system
// call, never blocks). Answers whether it now runs real-time.
bool raiseToRoundRobin();

// Asks RealtimeKit to raise thread `tid` of this process. Blocks for a round trip on
// the system bus (at most about half a second), so the thread to raise should not be
// the one that asks when it has audio to deliver. Once RealtimeKit has refused (or is
// not there), later calls answer false at once. Any thread.
bool askRealtimeKitFor(pid_t tid);

// Both, for the calling thread: the direct way first.
bool requestRealtimeScheduling();

}  // namespace sonvelt::xaudio2
