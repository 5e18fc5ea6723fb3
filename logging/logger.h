// The process-wide logging facade. Every log statement calls Logger::instance() and
// then write(category, tag, line, format, ...). On first use the logger binds the
// optional logging library "QAV_Logging.dll" (libQAV_Logging.so here) once per
// process; without it, or while it answers isEnabled false, a log call costs one
// check and formats nothing. Called from any thread (host, feeder, audio engine); the
// library's functions must accept concurrent calls.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/win32/kernel.h"

namespace QAV {

// The bound logging library: either every field is set, or the object is not kept.
class LoggerImpl {
public:
    typedef void (*ConfigureFunction)(const char* settings);
    typedef void (*CloseFunction)();
    typedef bool (*IsEnabledFunction)();
    typedef void (*WriteFunction)(const char* category, const char* tag, std::int32_t line, const char* format,
                                  va_list* arguments);

    virtual ~LoggerImpl();

    // Loads "QAV_Logging.dll" by file name through the loader's search and resolves
    // the four exports in order; on the first one missing, frees the library, clears
    // every field and answers false.
    bool load();

    HMODULE module = nullptr;
    FARPROC configureFn = nullptr;
    FARPROC closeFn = nullptr;
    FARPROC isEnabledFn = nullptr;
    FARPROC writeFn = nullptr;
};

class Logger {
public:
    // The process-wide logger, created (and the library bound) on the first call;
    // never destroyed.
    static Logger* instance();

    // Hands the call to the library's write function, with the address of the
    // argument list that starts after `format`, when the library is bound and enabled.
    void write(const char* category, const char* tag, std::int32_t line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    virtual ~Logger();

    LoggerImpl* impl = nullptr;

private:
    Logger();
};

}  // namespace QAV
