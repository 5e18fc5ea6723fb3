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
// Filled by load() on the thread that creates the Logger, before the Logger is handed
// to any other thread; read-only from then on.
class LoggerImpl {
public:
    typedef void (*ConfigureFunction)(const char* settings);
    typedef void (*CloseFunction)();
    typedef bool (*IsEnabledFunction)();
    typedef void (*WriteFunction)(const char* category, const char* tag, std::int32_t line, const char* format,
                                  va_list* arguments);

    // Clears the function addresses and frees the library if it is loaded.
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
    // never destroyed. Any thread; when several threads make the first call at once,
    // one creates the logger and the others wait for it and receive the same one.
    static Logger* instance();

    // Hands the call to the library's write function, with the address of the
    // argument list that starts after `format`, when the library is bound and enabled.
    // Any thread; adds no lock of its own.
    void write(const char* category, const char* tag, std::int32_t line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // Closes the library (QAVLog_close) and unbinds it. Never runs for the process-wide
    // logger; no other call may be in progress on this object.
    virtual ~Logger();

    // Set by the constructor, null when the library is missing or incomplete.
    LoggerImpl* impl = nullptr;

private:
    Logger();
};

}  // namespace QAV
