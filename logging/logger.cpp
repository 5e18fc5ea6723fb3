// The logging facade: binds the logging library once per process and forwards log
// calls to it. No lock: `impl` is written only while the logger is being created,
// which completes before instance() hands the logger to any thread.
#include "logging/logger.h"

#include <type_traits>

#include "logging/library/qav_logging.h"

namespace QAV {

// The facade calls the library through these types; they must stay the library's.
static_assert(std::is_same_v<LoggerImpl::ConfigureFunction, decltype(&QAVLog_configure)>);
static_assert(std::is_same_v<LoggerImpl::CloseFunction, decltype(&QAVLog_close)>);
static_assert(std::is_same_v<LoggerImpl::IsEnabledFunction, decltype(&QAVLog_isEnabled)>);
static_assert(std::is_same_v<LoggerImpl::WriteFunction, decltype(&QAVLog_write)>);

Logger* Logger::instance()
{
    // A function-local static is initialised exactly once: a thread that arrives while
    // another is creating the logger waits for it, so two first calls cannot create two
    // loggers and bind the library twice. The library's load-time code must therefore
    // not log through this facade (it would wait on itself). Never deleted: the logger
    // and its library live until the process ends.
    static Logger* const logger = new Logger();
    return logger;
}

Logger::Logger()
{
    impl = new LoggerImpl();
    if (!impl->load()) {
        // Logging stays off for the life of the process; the library is not tried again.
        delete impl;
        impl = nullptr;
    }
}

Logger::~Logger()
{
    if (impl != nullptr) {
        reinterpret_cast<LoggerImpl::CloseFunction>(impl->closeFn)();
        delete impl;
        impl = nullptr;
    }
}

void Logger::write(const char* category, const char* tag, std::int32_t line, const char* format, ...)
{
    if (impl == nullptr)
        return;
    // Asked on every call, so the library can be switched on and off at run time; an
    // unwanted message costs this one call and builds no text.
    if (!reinterpret_cast<LoggerImpl::IsEnabledFunction>(impl->isEnabledFn)())
        return;
    // The library formats: it receives the format and the list, by address, as started.
    va_list arguments;
    va_start(arguments, format);
    reinterpret_cast<LoggerImpl::WriteFunction>(impl->writeFn)(category, tag, line, format, &arguments);
    va_end(arguments);
}

LoggerImpl::~LoggerImpl()
{
    writeFn = nullptr;
    isEnabledFn = nullptr;
    configureFn = nullptr;
    if (module != nullptr)
        FreeLibrary(module);
    module = nullptr;
}

bool LoggerImpl::load()
{
    module = LoadLibraryW(u"QAV_Logging.dll");
    if (module == nullptr)
        return false;

    // Resolved in this order; all four are required, QAVLog_configure included, though
    // only the host ever calls it.
    struct Export {
        const char* name;
        FARPROC LoggerImpl::*slot;
    };
    static constexpr Export exports[] = {
        {"QAVLog_configure", &LoggerImpl::configureFn},
        {"QAVLog_close", &LoggerImpl::closeFn},
        {"QAVLog_isEnabled", &LoggerImpl::isEnabledFn},
        {"QAVLog_write", &LoggerImpl::writeFn},
    };
    for (const Export& entry : exports) {
        this->*entry.slot = GetProcAddress(module, entry.name);
        if (this->*entry.slot == nullptr) {
            // An incomplete library is not kept: free it before anything of it is called.
            FreeLibrary(module);
            module = nullptr;
            configureFn = nullptr;
            closeFn = nullptr;
            isEnabledFn = nullptr;
            writeFn = nullptr;
            return false;
        }
    }
    return true;
}

}  // namespace QAV
