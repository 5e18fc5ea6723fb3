/*
 * Formats each log call into text and appends it to one mutex-guarded list, which a test empties
 * by swapping it into its own vector.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {
std::mutex linesLock;
std::vector<CapturedLogLine> lines;  // guarded by linesLock
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void QAVLog_configure(const char*) {}
__attribute__((visibility("default"))) void QAVLog_close() {}
__attribute__((visibility("default"))) bool QAVLog_isEnabled() { return true; }

__attribute__((visibility("default"))) void QAVLog_write(const char* category, const char* tag, std::int32_t line,
                                                         const char* format, va_list* arguments)
{
    char text[512];
    va_list copy;
    // The caller's argument list is walked through a copy, so the original stays usable; text
    // beyond 511 characters is cut off.
    va_copy(copy, *arguments);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    std::lock_guard<std::mutex> guard(linesLock);
    lines.push_back({category, tag, line, text});
}

__attribute__((visibility("default"))) void SonveltTestLogTake(std::vector<CapturedLogLine>* out)
{
    std::lock_guard<std::mutex> guard(linesLock);
    out->swap(lines);
    // Drops what the caller's vector held before the swap.
    lines.clear();
}

}  // extern "C"
