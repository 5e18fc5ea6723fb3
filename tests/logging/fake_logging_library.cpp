// A stand-in for the logging library that reports every call to the test program.
// Built several times: FAKE_WITHOUT_<export> leaves that export out, and
// FAKE_ALWAYS_DISABLED makes QAVLog_isEnabled answer false whatever the test says.
#include <cstdio>
#include <string>

#include "logging/library/qav_logging.h"
#include "tests/logging/fake_logging_recorder.h"

namespace {

struct LoadTime {
    LoadTime() { fakeLoggingRecordEvent("load"); }
    ~LoadTime() { fakeLoggingRecordEvent("unload"); }
} const loadTime;

}  // namespace

extern "C" {

#ifndef FAKE_WITHOUT_QAVLog_configure
void QAVLog_configure(const char*) { fakeLoggingRecordEvent("configure"); }
#endif

#ifndef FAKE_WITHOUT_QAVLog_close
void QAVLog_close(void) { fakeLoggingRecordEvent("close"); }
#endif

#ifndef FAKE_WITHOUT_QAVLog_isEnabled
bool QAVLog_isEnabled(void)
{
    fakeLoggingRecordEvent("isEnabled");
#ifdef FAKE_ALWAYS_DISABLED
    return false;
#else
    return fakeLoggingAnswerEnabled();
#endif
}
#endif

#ifndef FAKE_WITHOUT_QAVLog_write
void QAVLog_write(const char* category, const char* tag, int32_t line, const char* format, va_list* arguments)
{
    // Measures through a copy, then consumes the caller's list itself: both only work
    // if the list arrives as started, by address.
    va_list measure;
    va_copy(measure, *arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, *arguments);
    fakeLoggingRecordWrite(category, tag, line, format, text.c_str());
}
#endif

}  // extern "C"
