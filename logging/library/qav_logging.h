// The logging library's four C functions, for hosts that configure it (the player's
// --verbose) and for the plug-in's facade, which binds them at run time by name.
// Every function may be called from any thread, concurrently with the others.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#define QAV_LOGGING_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the whole configuration with `settings` (null or empty: off); lines handed
// over before the call go to the old destination. Settings are
// items separated by ';', blanks around items and values ignored, unknown items
// ignored:
//   "stderr"            write to standard error
//   "file=PATH"         append to the file PATH (created if missing); if it cannot be
//                       opened, one note goes to standard error and lines follow it there
//   "enabled=1" / "enabled=0" (also true/false, on/off, yes/no), or "on"/"1"/"off"/"0"
//                       alone: switches output on or off explicitly
// "stderr" and "file=" switch output on unless an explicit switch says otherwise; an
// explicit "on" without a destination writes to standard error. Examples:
// "enabled=1;file=/tmp/sonvelt.log", "stderr", "off".
// The same text in the environment variable SONVELT_LOG, read when the library is
// loaded, configures it before the first call. Without either, output is off.
QAV_LOGGING_EXPORT void QAVLog_configure(const char* settings);

// Writes every line handed over before the call, closes the log file and switches
// output off until the next configure.
QAV_LOGGING_EXPORT void QAVLog_close(void);

// True while output is on.
QAV_LOGGING_EXPORT bool QAVLog_isEnabled(void);

// While output is on, writes one whole line:
//   "2025-01-31 14:05:09.123 [4242] Audio QAV::Sonvelt::OnVoiceProcessingPassStart@512: text"
// (local time to the millisecond, the calling thread's id, category, tag, "@" line,
// then `format` applied to the list at `arguments`). Line breaks inside the text
// become blanks. The list is read through a copy and left as it was. Null texts are
// written as empty; a null `arguments` writes `format` unformatted.
// The call never waits for the output: the line is formatted on the calling thread and
// handed to the library's writer thread through a bounded queue. A line that finds the
// queue full is dropped and counted; the writer reports the count in a line of its own,
//   "... [writer's id] Logging QAV_Logging@0: 12 lines dropped (the log writer fell behind)".
// Lines still queued are written before configure switches destination, before close,
// and when the library is unloaded or the process exits.
QAV_LOGGING_EXPORT void QAVLog_write(const char* category, const char* tag, int32_t line, const char* format,
                                     va_list* arguments);

// Pointer types for binding the functions at run time.
typedef void (*QAVLog_configureFunction)(const char* settings);
typedef void (*QAVLog_closeFunction)(void);
typedef bool (*QAVLog_isEnabledFunction)(void);
typedef void (*QAVLog_writeFunction)(const char* category, const char* tag, int32_t line, const char* format,
                                     va_list* arguments);

#ifdef __cplusplus
}  // extern "C"
#endif
