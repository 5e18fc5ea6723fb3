// libQAV_Logging.so: turns log calls into timestamped lines on standard error or in a
// file, without making the calling thread wait for the output.
//
// Threads. Any thread may call any of the four functions. QAVLog_write formats the
// caller's text into a stack buffer and hands it to the writer thread through a bounded
// lock-free queue (many producers, the writer the one consumer); it takes no lock, makes
// no system call in steady state and allocates only for a line longer than a queue slot.
// A line that finds the queue full is counted and reported as dropped by the writer,
// never waited for. The writer thread (started when output is first switched on) adds
// the timestamp and thread id, writes to the output and flushes once per batch.
// configure, close and unloading the library first wait until the writer has written
// every line handed over before them, so nothing queued is lost at an orderly end.
//
// Locks, in nesting order: outputLock (the output stream and whether we own it; the
// writer holds it for a batch, configure and close to switch), then wakeLock (the
// writer's wake and stop requests). A producer takes wakeLock only to wake a writer that
// sleeps, or one that a queue half full or a waiting flush needs now.
#include "logging/library/qav_logging.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
        const std::string_view value = equals == std::string_view::npos ? std::string_view()
                                                                        : trimmed(item.substr(equals + 1));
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

// ---- the queue -------------------------------------------------------------------

// A line as the writer receives it: everything after the timestamp and thread id.
constexpr std::size_t kSlotText = 232;
constexpr std::uint64_t kSlots = 1024;  // a power of two
static_assert((kSlots & (kSlots - 1)) == 0);

// One queue position. Written by the producer that claimed it, read by the writer;
// `sequence` hands it over (Vyukov's bounded queue): a slot is free for position p when
// sequence == p, holds the line of p when sequence == p + 1.
struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    timespec time{};
    pid_t thread = 0;
    std::uint32_t length = 0;
    char* longText = nullptr;  // the line when it does not fit `text`; freed by the writer
    char text[kSlotText] = {};
};

// Static storage, never destroyed: a thread still logging while the process exits
// writes into memory that stays valid. Untouched pages cost nothing until logging is on.
constinit Slot ring[kSlots];
std::once_flag ringReady;
std::atomic<std::uint64_t> enqueuePosition{0};  // next position a producer claims
std::atomic<std::uint64_t> dequeuePosition{0};  // next position the writer reads; writer only writes it
std::atomic<std::uint64_t> droppedLines{0};     // lines that found the queue full, not yet reported

void prepareRing()
{
    for (std::uint64_t i = 0; i < kSlots; ++i)
        ring[i].sequence.store(i, std::memory_order_relaxed);
}

// Producer: claims the next free position and fills it, or answers false at once when
// the queue is full.
template <typename Fill>
bool enqueue(Fill&& fill)
{
    std::uint64_t position = enqueuePosition.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = ring[position & (kSlots - 1)];
        const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto ahead = static_cast<std::int64_t>(sequence - position);
        if (ahead == 0) {
            if (enqueuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                fill(slot);
                // seq_cst: pairs with the writer's check before it sleeps (see wakeWriterIfNeeded).
                slot.sequence.store(position + 1, std::memory_order_seq_cst);
                return true;
            }
        } else if (ahead < 0) {
            return false;  // the slot still holds the line of position - kSlots: full
        } else {
            position = enqueuePosition.load(std::memory_order_relaxed);
        }
    }
}

// Writer: whether the next position holds a line.
bool linePublished()
{
    const std::uint64_t position = dequeuePosition.load(std::memory_order_relaxed);
    return ring[position & (kSlots - 1)].sequence.load(std::memory_order_seq_cst) == position + 1;
}

// ---- the writer thread ----------------------------------------------------------

// How long the writer waits for more lines before it sleeps until woken. Lines that
// arrive within a nap wake nobody: at ordinary logging rates no producer makes a call.
constexpr auto kNap = std::chrono::milliseconds(20);

std::mutex wakeLock;
std::condition_variable wakeWriter;             // the writer waits on it
std::condition_variable lineWritten;            // flushes wait on it for `writtenPosition`
bool wakeRequested = false;                     // guarded by wakeLock
bool stopRequested = false;                     // guarded by wakeLock
std::atomic<bool> writerAsleep{false};          // the writer waits without a time limit
std::atomic<bool> wakeSent{false};              // a producer already asked for this wake
std::atomic<int> flushesWaiting{0};             // callers waiting in flushQueue
std::atomic<std::uint64_t> writtenPosition{0};  // every position before it is written
std::thread writer;                             // started once by startWriter, joined at unload
std::atomic<bool> writerRunning{false};

// Writer, outputLock held: one whole line, "YYYY-MM-DD HH:MM:SS.mmm [thread] text"
// in local time. The date and time to the second are converted once per second.
void writeLineLocked(const timespec& time, pid_t thread, const char* text, std::size_t length)
{
    static time_t convertedSecond = -1;  // writer only
    static char secondText[32];
    static std::size_t secondLength = 0;
    if (time.tv_sec != convertedSecond) {
        tm local{};
        localtime_r(&time.tv_sec, &local);
        secondLength = std::strftime(secondText, sizeof secondText, "%Y-%m-%d %H:%M:%S", &local);
        convertedSecond = time.tv_sec;
    }
    std::fprintf(output, "%.*s.%03ld [%ld] %.*s\n", static_cast<int>(secondLength), secondText, time.tv_nsec / 1000000L,
                 static_cast<long>(thread), static_cast<int>(length), text);
}

// Writer: writes every line published so far, then the count of lines dropped since
// the last report, and flushes. Lines that arrive while output is off are discarded.
void drainQueue()
{
    std::lock_guard<std::mutex> guard(outputLock);
    bool wrote = false;
    while (linePublished()) {
        const std::uint64_t position = dequeuePosition.load(std::memory_order_relaxed);
        Slot& slot = ring[position & (kSlots - 1)];
        if (output != nullptr) {
            writeLineLocked(slot.time, slot.thread, slot.longText != nullptr ? slot.longText : slot.text, slot.length);
            wrote = true;
        }
        delete[] slot.longText;
        slot.longText = nullptr;
        slot.sequence.store(position + kSlots, std::memory_order_release);
        dequeuePosition.store(position + 1, std::memory_order_relaxed);
    }
    const std::uint64_t dropped = droppedLines.exchange(0, std::memory_order_relaxed);
    if (dropped != 0 && output != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char text[96];
        const int length = std::snprintf(text, sizeof text,
                                         "Logging QAV_Logging@0: %llu lines dropped (the log writer fell behind)",
                                         static_cast<unsigned long long>(dropped));
        writeLineLocked(now, gettid(), text, static_cast<std::size_t>(length));
        wrote = true;
    }
    if (wrote)
        std::fflush(output);
    writtenPosition.store(dequeuePosition.load(std::memory_order_relaxed), std::memory_order_release);
}

void writerMain()
{
    std::unique_lock<std::mutex> lock(wakeLock);
    for (;;) {
        wakeRequested = false;
        writerAsleep.store(false, std::memory_order_seq_cst);
        wakeSent.store(false, std::memory_order_relaxed);
        const bool stopping = stopRequested;
        lock.unlock();
        drainQueue();
        lock.lock();
        lineWritten.notify_all();
        if (stopping)
            return;
        if (wakeRequested || stopRequested || linePublished())
            continue;
        if (wakeWriter.wait_for(lock, kNap, [] { return wakeRequested || stopRequested; }) || linePublished())
            continue;
        // Nothing for a whole nap: sleep until a producer wakes us. The check after
        // writerAsleep is set pairs with the producer's check after publishing: either
        // we see its line or it sees that we sleep.
        writerAsleep.store(true, std::memory_order_seq_cst);
        if (linePublished())
            continue;
        wakeWriter.wait(lock, [] { return wakeRequested || stopRequested; });
    }
}

// Producer, after publishing a line: wakes the writer if it sleeps, if the queue is
// half full, or if a flush waits for this line; one producer sends each wake.
void wakeWriterIfNeeded()
{
    const std::uint64_t queued = enqueuePosition.load(std::memory_order_relaxed) -
                                 dequeuePosition.load(std::memory_order_relaxed);
    if (!writerAsleep.load(std::memory_order_seq_cst) && queued < kSlots / 2 &&
        flushesWaiting.load(std::memory_order_seq_cst) == 0)
        return;
    if (wakeSent.exchange(true, std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(wakeLock);
    wakeRequested = true;
    wakeWriter.notify_one();
}

// Starts the writer thread the first time output is switched on. Throws when no thread
// can be started (the caller keeps output off).
std::mutex startLock;
void startWriter()
{
    std::call_once(ringReady, prepareRing);
    std::lock_guard<std::mutex> guard(startLock);
    if (writerRunning.load(std::memory_order_acquire))
        return;
    writer = std::thread(writerMain);
    writerRunning.store(true, std::memory_order_release);
}

// Any thread but the writer, holding no lock of ours: returns once every line whose
// position was claimed before the call has been written (or discarded, output off).
void flushQueue()
{
    if (!writerRunning.load(std::memory_order_acquire))
        return;
    const std::uint64_t target = enqueuePosition.load(std::memory_order_seq_cst);
    flushesWaiting.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(wakeLock);
    wakeRequested = true;
    wakeWriter.notify_one();
    lineWritten.wait(lock, [target] { return writtenPosition.load(std::memory_order_acquire) >= target; });
    flushesWaiting.fetch_sub(1, std::memory_order_seq_cst);
}

// At unload or process end: writes what is queued, then ends the writer thread.
void stopWriter()
{
    if (!writerRunning.load(std::memory_order_acquire))
        return;
    flushQueue();
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        stopRequested = true;
        wakeWriter.notify_one();
    }
    writer.join();
    writerRunning.store(false, std::memory_order_release);
}

// ---- settings and output --------------------------------------------------------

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

// Host thread. Lines handed over before the call go to the old destination.
void apply(const Settings& settings)
{
    if (settings.enabled)
        startWriter();
    flushQueue();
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

void switchOff()
{
    enabled.store(false, std::memory_order_release);
    flushQueue();
    std::lock_guard<std::mutex> guard(outputLock);
    closeOutputLocked();
}

// ---- formatting on the calling thread --------------------------------------------

pid_t callingThread()
{
    thread_local const pid_t id = gettid();
    return id;
}

// Appends `text` to buffer[length...capacity), cut at the end; answers the new length
// as if nothing had been cut.
std::size_t append(char* buffer, std::size_t capacity, std::size_t length, std::string_view text)
{
    if (length < capacity)
        std::memcpy(buffer + length, text.data(), std::min(text.size(), capacity - length));
    return length + text.size();
}

// "category tag@line: message" into buffer (capacity bytes, not terminated); answers
// the full length. The line is whole in the buffer only when that length is below
// capacity.
std::size_t formatText(char* buffer, std::size_t capacity, const char* category, const char* tag,
                       std::int32_t lineNumber, const char* format, va_list* arguments)
{
    std::size_t length = 0;
    length = append(buffer, capacity, length, category != nullptr ? category : "");
    length = append(buffer, capacity, length, " ");
    length = append(buffer, capacity, length, tag != nullptr ? tag : "");
    char number[16];
    const int digits = std::snprintf(number, sizeof number, "@%d: ", static_cast<int>(lineNumber));
    length = append(buffer, capacity, length, std::string_view(number, static_cast<std::size_t>(digits)));
    if (format == nullptr)
        return length;
    if (arguments == nullptr)
        return append(buffer, capacity, length, format);
    // vsnprintf always ends what it writes with a zero byte, so a message fills the
    // buffer only when the whole line is shorter than `capacity`; the caller treats a
    // full length of `capacity` or more as not fitted. Through a copy: the caller's list
    // stays as it was handed over.
    const std::size_t room = length < capacity ? capacity - length : 0;
    va_list copy;
    va_copy(copy, *arguments);
    const int written = std::vsnprintf(room != 0 ? buffer + length : nullptr, room, format, copy);
    va_end(copy);
    return written > 0 ? length + static_cast<std::size_t>(written) : length;
}

// One call, one line: line breaks inside become blanks, trailing ones go.
std::size_t singleLine(char* text, std::size_t length)
{
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    return length;
}

// Reads SONVELT_LOG when the library is loaded; when it is unloaded (or the process
// ends), writes what is still queued and closes the log file.
struct LoadTime {
    LoadTime()
    {
        const char* settings = std::getenv("SONVELT_LOG");
        if (settings != nullptr && *settings != 0) {
            try {
                apply(parseSettings(settings));
            } catch (...) {
                // No memory or no thread: output stays off.
            }
        }
    }
    ~LoadTime()
    {
        enabled.store(false, std::memory_order_release);
        stopWriter();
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
        // Out of memory while reading the settings, or no writer thread: the
        // configuration stays as it was.
    }
}

void QAVLog_close(void) { switchOff(); }

bool QAVLog_isEnabled(void) { return enabled.load(std::memory_order_acquire); }

void QAVLog_write(const char* category, const char* tag, int32_t line, const char* format, va_list* arguments)
{
    if (!enabled.load(std::memory_order_acquire))
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char text[kSlotText];
    std::size_t length = formatText(text, sizeof text, category, tag, line, format, arguments);
    char* longText = nullptr;
    if (length >= sizeof text) {
        // Rare: a line longer than a slot is formatted again into memory of its own.
        longText = new (std::nothrow) char[length + 1];
        if (longText == nullptr) {
            droppedLines.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        formatText(longText, length + 1, category, tag, line, format, arguments);
    }
    length = singleLine(longText != nullptr ? longText : text, length);
    const pid_t thread = callingThread();
    const bool queued = enqueue([&](Slot& slot) {
        slot.time = now;
        slot.thread = thread;
        slot.length = static_cast<std::uint32_t>(length);
        slot.longText = longText;
        if (longText == nullptr)
            std::memcpy(slot.text, text, length);
    });
    if (!queued) {
        delete[] longText;
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    wakeWriterIfNeeded();
}

}  // extern "C"
