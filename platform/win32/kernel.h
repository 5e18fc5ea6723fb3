// Kernel services of the platform layer: the millisecond tick count, Sleep, thread
// priority, interlocked counters and run-time library loading. Every function is
// safe to call from any thread.
#pragma once

#include <pthread.h>

#include "types.h"

extern "C" {

// Milliseconds since an arbitrary start, as a 32-bit counter that wraps after about
// 49.7 days.
DWORD GetTickCount();

// Test seam: while set, GetTickCount answers `ticks` (and keeps answering it until it
// is set again or cleared). Affects the whole process.
void SonveltSetTickCountForTesting(DWORD ticks);
void SonveltClearTickCountForTesting();

void Sleep(DWORD milliseconds);

constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;

// `thread` is a native thread handle (a Boost thread's native_handle()). Priorities
// map to scheduling policies: below normal runs as SCHED_BATCH, lowest as SCHED_IDLE,
// normal and above as SCHED_OTHER. Returns nonzero on success.
BOOL SetThreadPriority(pthread_t thread, int priority);
int GetThreadPriority(pthread_t thread);

std::int32_t InterlockedIncrement(volatile std::int32_t* value);
std::int32_t InterlockedDecrement(volatile std::int32_t* value);

typedef void* HMODULE;
typedef void (*FARPROC)();

// `name` is a UTF-16 file name. "NAME.dll" resolves to "libNAME.so" through the
// dynamic loader's ordinary search, never the current directory: the first element of
// LD_LIBRARY_PATH that holds the file decides, and when that element is empty or
// relative (read from the current directory) the call is refused. Names with a path
// separator are refused. Returns null on failure.
HMODULE LoadLibraryW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

}  // extern "C"
