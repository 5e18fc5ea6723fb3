// Real-time scheduling for the thread that serves an output device, asked for the way
// desktop audio clients do: SCHED_RR where the process may set it itself, otherwise
// through RealtimeKit on the system bus where it runs. Either may be refused; the
// thread then keeps its ordinary scheduling and nothing is reported.
#pragma once

namespace sonvelt::xaudio2 {

// Called on the thread to raise, before it serves the device. Answers whether the
// thread now runs with a real-time policy.
bool requestRealtimeScheduling();

}  // namespace sonvelt::xaudio2
