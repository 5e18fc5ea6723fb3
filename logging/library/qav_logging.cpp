// libQAV_Logging.so: turns log calls into timestamped lines on standard error or in a
// file. Any thread may call any function. `enabled` is read without a lock on every
// call; the output stream and whether we own it are guarded by outputLock, and each
// line is written whole under it, so lines of concurrent writers never interleave.
#include "logging/library/qav_logging.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::atomic<bool> enabled{false};

std::mutex outputLock;
std::FILE* output = nullptr;  // guarded by outputLock; null while output is off
bool ownsOutput = false;      // guarded by outputLock; output is a file we opened

struct Settings {
    bool enabled = false;
    std::string file;  // empty: standard error
};

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<bool> switchValue(std::string_view value)
{
    for (std::string_view on : {"1", "on", "true", "yes"})
        if (value == on)
            return true;
    for (std::string_view off : {"0", "off", "false", "no"})
        if (value == off)
            return false;
    return std::nullopt;
}

Settings parseSettings(const char* text)
{
    Settings result;
    if (text == nullptr)
        return result;
    std::optional<bool> explicitSwitch;
    bool destinationGiven = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view item = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        const std::size_t equals = item.find('=');
        const std::string_view key = trimmed(item.substr(0, equals));
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : trimmed(item.substr(equals + 1));
        if (equals == std::string_view::npos) {
            if (key == "stderr") {
                result.file.clear();
                destinationGiven = true;
            } else if (std::optional<bool> alone = switchValue(key)) {
                explicitSwitch = alone;
            }
        } else if (key == "enabled") {
            if (std::optional<bool> given = switchValue(value))
                explicitSwitch = given;
        } else if (key == "file" && !value.empty()) {
            result.file.assign(value);
            destinationGiven = true;
        }
    }
    result.enabled = explicitSwitch.value_or(destinationGiven);
    return result;
}

void closeOutputLocked()
{
    if (output != nullptr) {
        if (ownsOutput)
            std::fclose(output);
        else
            std::fflush(output);
    }
    output = nullptr;
    ownsOutput = false;
}

void apply(const Settings& settings)
{
    std::lock_guard<std::mutex> guard(outputLock);
    closeOutputLocked();
    if (settings.enabled) {
        output = stderr;
        if (!settings.file.empty()) {
            // "e": the descriptor is not inherited by programs the host starts.
            if (std::FILE* file = std::fopen(settings.file.c_str(), "ae")) {
                output = file;
                ownsOutput = true;
            } else {
                std::fprintf(stderr, "QAV_Logging: cannot open log file \"%s\" (%s); logging to standard error\n",
                             settings.file.c_str(), std::strerror(errno));
            }
        }
    }
    enabled.store(settings.enabled, std::memory_order_release);
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
void appendTimestamp(std::string& line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    line.append(text, length);
    std::snprintf(text, sizeof text, ".%03ld", now.tv_nsec / 1000000L);
    line.append(text);
}

void appendMessage(std::string& line, const char* format, va_list* arguments)
{
    if (format == nullptr)
        return;
    const std::size_t start = line.size();
    if (arguments == nullptr) {
        line.append(format);
    } else {
        // Formatted through copies: the caller's list stays as it was handed over.
        va_list measure;
        va_copy(measure, *arguments);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length > 0) {
            line.resize(start + static_cast<std::size_t>(length) + 1);
            va_list print;
            va_copy(print, *arguments);
            std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, print);
            va_end(print);
            line.resize(start + static_cast<std::size_t>(length));
        }
    }
    // One call, one line.
    while (line.size() > start && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    for (std::size_t i = start; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
}

std::string formatLine(const char* category, const char* tag, std::int32_t lineNumber, const char* format,
                       va_list* arguments)
{
    std::string line;
    line.reserve(160);
    appendTimestamp(line);
    line.append(" [").append(std::to_string(static_cast<long>(gettid()))).append("] ");
    line.append(category != nullptr ? category : "").append(" ");
    line.append(tag != nullptr ? tag : "").append("@").append(std::to_string(lineNumber)).append(": ");
    appendMessage(line, format, arguments);
    line.push_back('\n');
    return line;
}

// Reads SONVELT_LOG when the library is loaded, and closes the log file when it is
// unloaded (or the process ends).
struct LoadTime {
    LoadTime()
    {
        const char* settings = std::getenv("SONVELT_LOG");
        if (settings != nullptr && *settings != 0)
            apply(parseSettings(settings));
    }
    ~LoadTime()
    {
        enabled.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> guard(outputLock);
        closeOutputLocked();
    }
} const loadTime;

}  // namespace

extern "C" {

void QAVLog_configure(const char* settings)
{
    try {
        apply(parseSettings(settings));
    } catch (...) {
        // Out of memory while reading the settings: the configuration stays as it was.
    }
}

void QAVLog_close(void)
{
    enabled.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> guard(outputLock);
    closeOutputLocked();
}

bool QAVLog_isEnabled(void) { return enabled.load(std::memory_order_acquire); }

void QAVLog_write(const char* category, const char* tag, int32_t line, const char* format, va_list* arguments)
{
    if (!enabled.load(std::memory_order_acquire))
        return;
    try {
        const std::string text = formatLine(category, tag, line, format, arguments);
        std::lock_guard<std::mutex> guard(outputLock);
        if (output == nullptr)
            return;
        std::fwrite(text.data(), 1, text.size(), output);
        std::fflush(output);
    } catch (...) {
        // Out of memory: the line is dropped; logging never fails its caller.
    }
}

}  // extern "C"
