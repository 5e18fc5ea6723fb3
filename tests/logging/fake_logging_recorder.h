// What the fake logging libraries report to the test program that loads them. The
// test program exports these functions; a fake calls them from whichever thread calls
// the fake (any thread, concurrently) and from its load and unload code.
#pragma once

#include <cstdint>

#define FAKE_LOGGING_RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

// `event` is "load", "unload", "configure", "close" or "isEnabled".
FAKE_LOGGING_RECORDER_EXPORT void fakeLoggingRecordEvent(const char* event);

// One call of QAVLog_write: the texts as received, and `text`, the fake's own
// formatting of `format` with the list it was handed.
FAKE_LOGGING_RECORDER_EXPORT void fakeLoggingRecordWrite(const char* category, const char* tag, std::int32_t line,
                                                         const char* format, const char* text);

// The answer the complete fake gives to QAVLog_isEnabled.
FAKE_LOGGING_RECORDER_EXPORT bool fakeLoggingAnswerEnabled();
