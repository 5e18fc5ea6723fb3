// Shared by the logging tests: what the fake libraries and the loader reported, and a
// look at whether the logging library is loaded. Called from the test's main thread;
// the record itself is also written from the fakes on any thread (lock-guarded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/kernel.h"

namespace logging_test {

struct RecordedCall {
    std::string kind;                         // "load", "unload", "configure", "close", "isEnabled" or "write"
    std::string category, tag, format, text;  // write only
    std::int32_t line = 0;
};

std::vector<RecordedCall> recordedCalls();
std::vector<std::string> recordedKinds();
void clearRecord();
void setEnabledAnswer(bool enabled);

// The logger's calls of LoadLibraryW (with what they answered) and FreeLibrary.
int loadLibraryCalls();
HMODULE lastLoadLibraryResult();
std::vector<HMODULE> freedModules();

// Whether libQAV_Logging.so is loaded in this process at all, by any handle.
bool loggingLibraryResident();

}  // namespace logging_test
