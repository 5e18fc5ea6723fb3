// Tests of the real logging library, reached the way the plug-in reaches it: bound by
// the facade through the loader's search (LD_LIBRARY_PATH names the build's lib/
// folder), configured through its own QAVLog_configure. One process per test.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/library/qav_logging.h"
#include "logging/logger.h"
#include "tests/support/log_lines.h"

namespace {

using sonvelt::testing::fileLines;
using sonvelt::testing::textLines;

using QAV::Logger;

struct RealLibrary {
    QAVLog_configureFunction configure = nullptr;
    QAVLog_closeFunction close = nullptr;
    QAVLog_isEnabledFunction isEnabled = nullptr;
    QAVLog_writeFunction write = nullptr;
};

// The library the process-wide logger bound, or all null.
RealLibrary boundLibrary()
{
    RealLibrary library;
    if (QAV::LoggerImpl* impl = Logger::instance()->impl) {
        library.configure = reinterpret_cast<QAVLog_configureFunction>(impl->configureFn);
        library.close = reinterpret_cast<QAVLog_closeFunction>(impl->closeFn);
        library.isEnabled = reinterpret_cast<QAVLog_isEnabledFunction>(impl->isEnabledFn);
        library.write = reinterpret_cast<QAVLog_writeFunction>(impl->writeFn);
    }
    return library;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file name of this process's own, removed at the end of the test.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& stem)
        : path_(::testing::TempDir() + "sonvelt_logging_" + std::to_string(getpid()) + "_" + stem)
    {
        std::remove(path_.c_str());
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sends this process's standard error to a file while it exists.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(const std::string& path)
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StandardErrorCapture()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_ = -1;
};

const char* const kLinePattern = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+)\] (\S*) (\S*)@(-?\d+): (.*)$)";

// Takes the library's own notes of lines it dropped out of `lines` and answers their
// total. A note is a line of its own, "... Logging QAV_Logging@0: N lines dropped ...".
std::uint64_t takeDropNotes(std::vector<std::string>& lines)
{
    const std::regex note(
        R"(^\S+ \S+ \[\d+\] Logging QAV_Logging@0: (\d+) lines dropped \(the log writer fell behind\)$)");
    std::uint64_t dropped = 0;
    std::vector<std::string> rest;
    for (const std::string& text : lines) {
        std::smatch parts;
        if (std::regex_match(text, parts, note))
            dropped += std::stoull(parts[1]);
        else
            rest.push_back(text);
    }
    lines = std::move(rest);
    return dropped;
}

TEST(RealLibrary, OffUntilConfigured)
{
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.isEnabled, nullptr);
    EXPECT_FALSE(library.isEnabled());
}

TEST(RealLibrary, SettingsChooseWhetherAndWhere)
{
    enum class Destination { None, StandardError, File };
    const struct {
        const char* settings;  // "@" stands for the log file's path
        Destination destination;
    } cases[] = {
        {nullptr, Destination::None},
        {"", Destination::None},
        {"off", Destination::None},
        {"verbose", Destination::None},
        {"stderr", Destination::StandardError},
        {"on", Destination::StandardError},
        {"1", Destination::StandardError},
        {"enabled=1", Destination::StandardError},
        {"file=@", Destination::File},
        {"enabled=1;file=@", Destination::File},
        {" enabled = yes ; file = @ ", Destination::File},
        {"stderr;file=@", Destination::File},
        {"file=@;stderr", Destination::StandardError},
        {"enabled=0;file=@", Destination::None},
        {"file=@;off", Destination::None},
        {"file=/nonexistent-folder/sonvelt.log", Destination::StandardError},
    };
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.configure, nullptr);
    TemporaryFile logFile("settings.log");
    TemporaryFile errorFile("settings.stderr");
    int row = 0;
    for (const auto& entry : cases) {
        std::string settings = entry.settings != nullptr ? entry.settings : "(null)";
        SCOPED_TRACE(settings);
        std::string resolved;
        if (entry.settings != nullptr) {
            resolved = entry.settings;
            if (const std::size_t at = resolved.find('@'); at != std::string::npos)
                resolved.replace(at, 1, logFile.path());
        }
        const std::string marker = "[settings row " + std::to_string(++row) + "]";
        bool enabled = false;
        {
            StandardErrorCapture capture(errorFile.path());
            library.configure(entry.settings != nullptr ? resolved.c_str() : nullptr);
            enabled = library.isEnabled();
            Logger::instance()->write("Rendering", "QAV::Test", row, "%s", marker.c_str());
            library.close();
        }
        EXPECT_EQ(enabled, entry.destination != Destination::None);
        EXPECT_FALSE(library.isEnabled());
        const std::string errors = readFile(errorFile.path());
        const std::string logged = readFile(logFile.path());
        EXPECT_EQ(errors.find(marker) != std::string::npos, entry.destination == Destination::StandardError) << errors;
        EXPECT_EQ(logged.find(marker) != std::string::npos, entry.destination == Destination::File) << logged;
    }
}

// Writers that outrun the writer thread lose lines, never wait: every line arrives at
// most once, whole, and in its thread's order, and the library's drop notes account
// for exactly the rest.
TEST(RealLibrary, LinesFromSeveralThreadsAreWholeAndFormatted)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 250;
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.configure, nullptr);
    TemporaryFile logFile("threads.log");
    library.configure(("file=" + logFile.path()).c_str());
    ASSERT_TRUE(library.isEnabled());

    // Every thread stays until all have written, so their ids are distinct.
    std::latch done(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&done, t] {
            for (int i = 0; i < kCalls; ++i)
                Logger::instance()->write("Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", 100 + t,
                                          "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u", -1,
                                          unsigned(t), unsigned(i), unsigned(i) * 20u);
            done.arrive_and_wait();
        });
    for (std::thread& thread : threads)
        thread.join();
    library.close();

    const std::regex line(kLinePattern);
    const std::regex message(R"(^DISCONTINUITY\(AUD=-1\): timestamp=(\d+) duration=(\d+) mediatime=(\d+)$)");
    std::map<int, std::vector<int>> callsOf;
    std::map<int, std::set<std::string>> threadIdsOf;
    std::vector<std::string> lines = fileLines(logFile.path());
    const std::uint64_t dropped = takeDropNotes(lines);
    EXPECT_EQ(lines.size() + dropped, std::size_t(kThreads * kCalls)) << dropped << " reported dropped";
    for (const std::string& text : lines) {
        std::smatch parts, fields;
        ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
        EXPECT_EQ(parts[2], "Audio");
        EXPECT_EQ(parts[3], "QAV::Sonvelt::OnVoiceProcessingPassStart");
        const std::string body = parts[5];
        ASSERT_TRUE(std::regex_match(body, fields, message)) << text;
        const int t = std::stoi(fields[1]);
        const int i = std::stoi(fields[2]);
        ASSERT_TRUE(t >= 0 && t < kThreads) << text;
        EXPECT_EQ(std::stoi(parts[4]), 100 + t);
        EXPECT_EQ(std::stoi(fields[3]), i * 20);
        // Each thread's lines in the order it wrote them, none twice.
        EXPECT_TRUE(callsOf[t].empty() || callsOf[t].back() < i) << "out of order or twice: " << text;
        callsOf[t].push_back(i);
        threadIdsOf[t].insert(parts[1]);
    }
    std::set<std::string> allThreadIds;
    for (const auto& [t, ids] : threadIdsOf) {
        EXPECT_EQ(ids.size(), 1u) << "thread " << t;
        allThreadIds.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(allThreadIds.size(), threadIdsOf.size());
}

// The host may switch files or close while the plug-in's threads write: no line is
// lost half-way or written to a closed file.
TEST(RealLibrary, ReconfiguringWhileOthersWrite)
{
    constexpr int kThreads = 4;
    constexpr int kSwitches = 50;
    constexpr int kCalls = 500;
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.configure, nullptr);
    TemporaryFile first("switch_a.log");
    TemporaryFile second("switch_b.log");
    const std::string toFirst = "file=" + first.path();
    const std::string toSecond = "file=" + second.path();
    library.configure(toFirst.c_str());

    // Fixed amounts on both sides, so that neither side can keep the other waiting for
    // ever; the sanitizer sees a missing lock whether or not the calls overlap.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&start, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i)
                Logger::instance()->write("Audio", "QAV::Test::writer", t, "writer %d call %d", t, i);
        });
    start.arrive_and_wait();
    for (int i = 0; i < kSwitches; ++i) {
        library.configure((i % 2 == 0 ? toSecond : toFirst).c_str());
        if (i % 10 == 9)
            library.close();
    }
    for (std::thread& thread : threads)
        thread.join();
    library.close();

    const std::regex line(kLinePattern);
    const std::regex message(R"(^writer \d+ call \d+$)");
    for (const TemporaryFile* file : {&first, &second}) {
        SCOPED_TRACE(file->path());
        std::vector<std::string> lines = fileLines(file->path());
        takeDropNotes(lines);
        for (const std::string& text : lines) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
            const std::string body = parts[5];
            EXPECT_TRUE(std::regex_match(body, message)) << text;
        }
    }
}

TEST(RealLibrary, EveryCallIsOneLine)
{
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.configure, nullptr);
    TemporaryFile logFile("lines.log");
    const std::string longText(5000, 'x');
    const struct {
        const char* name;
        std::function<void()> log;
        const char* category;
        const char* tag;
        int line;
        std::string message;
    } cases[] = {
        {"line breaks", [] { Logger::instance()->write("Audio", "QAV::A", 1, "two\nlines\r\nhere"); }, "Audio",
         "QAV::A", 1, "two lines  here"},
        {"trailing line break", [] { Logger::instance()->write("Audio", "QAV::B", 2, "done %d\n", 3); }, "Audio",
         "QAV::B", 2, "done 3"},
        {"longer than any buffer",
         [&longText] { Logger::instance()->write("Rendering", "QAV::C", 3, "<%s>", longText.c_str()); }, "Rendering",
         "QAV::C", 3, "<" + longText + ">"},
        {"null texts and no list", [&library] { library.write(nullptr, nullptr, 0, nullptr, nullptr); }, "", "", 0, ""},
        {"no list", [&library] { library.write("Audio", "QAV::D", 4, "100%d", nullptr); }, "Audio", "QAV::D", 4,
         "100%d"},
    };
    library.configure(("file=" + logFile.path()).c_str());
    for (const auto& entry : cases)
        entry.log();
    library.close();

    const std::vector<std::string> lines = fileLines(logFile.path());
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex line(kLinePattern);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(lines[i], parts, line)) << lines[i];
        EXPECT_EQ(parts[2], cases[i].category);
        EXPECT_EQ(parts[3], cases[i].tag);
        EXPECT_EQ(std::stoi(parts[4]), cases[i].line);
        EXPECT_EQ(parts[5], cases[i].message);
    }
}

// Expects `lines` to be exactly the lines "<prefix> 0" .. "<prefix> count-1" with `tag`,
// in that order.
void expectNumberedLines(const std::vector<std::string>& lines, int count, const std::string& tag,
                         const std::string& prefix)
{
    ASSERT_EQ(lines.size(), std::size_t(count));
    const std::regex line(kLinePattern);
    for (int i = 0; i < count; ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(lines[i], parts, line)) << lines[i];
        EXPECT_EQ(parts[3], tag);
        EXPECT_EQ(parts[5], prefix + " " + std::to_string(i)) << lines[i];
    }
}

// A writer thread that cannot get its lines out (a pipe nobody reads yet) makes log
// calls lose lines, not wait: every call returns, and what arrives once the pipe is
// read plus what the library reports dropped is every line, in order.
TEST(RealLibrary, FullQueueDropsLinesWithoutWaiting)
{
    constexpr int kCalls = 20000;
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.configure, nullptr);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: full after a few dozen lines
    library.configure(("file=/dev/fd/" + std::to_string(ends[1])).c_str());
    close(ends[1]);  // the library's own descriptor is now the only write end
    ASSERT_TRUE(library.isEnabled());

    auto writing = std::async(std::launch::async, [] {
        for (int i = 0; i < kCalls; ++i)
            Logger::instance()->write("Audio", "QAV::Test::flood", 7, "call %d", i);
    });
    EXPECT_EQ(writing.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "log calls waited for the output";

    std::string received;
    std::thread reader([&received, from = ends[0]] {
        char buffer[65536];
        ssize_t count = 0;
        while ((count = read(from, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(count));
    });
    writing.wait();
    library.close();  // writes what is still queued, then closes the last write end
    reader.join();
    close(ends[0]);

    std::vector<std::string> lines = textLines(received);
    const std::uint64_t dropped = takeDropNotes(lines);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(lines.size() + dropped, std::size_t(kCalls));
    const std::regex line(kLinePattern);
    int previous = -1;
    for (const std::string& text : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
        const std::string body = parts[5];
        ASSERT_EQ(body.rfind("call ", 0), 0u) << text;
        const int call = std::stoi(body.substr(5));
        EXPECT_GT(call, previous) << text;
        previous = call;
    }
}

// The writer naps between batches, so lines written in one burst are all still queued
// when the process ends right after: the library's end writes every one of them.
TEST(RealLibraryAtEnd, ProcessExitWritesEveryQueuedLine)
{
    constexpr int kCalls = 300;
    TemporaryFile logFile("exit.log");
    EXPECT_EXIT(
        {
            const RealLibrary library = boundLibrary();
            if (library.configure == nullptr)
                std::_Exit(3);
            library.configure(("file=" + logFile.path()).c_str());
            for (int i = 0; i < kCalls; ++i)
                Logger::instance()->write("Rendering", "QAV::Test::exit", i, "before exit %d", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    expectNumberedLines(fileLines(logFile.path()), kCalls, "QAV::Test::exit", "before exit");
}

void writeThrough(QAVLog_writeFunction write, const char* category, const char* tag, std::int32_t line,
                  const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write(category, tag, line, format, &arguments);
    va_end(arguments);
}

// A host that unloads the library (without closing it) gets every queued line written
// first. The library is loaded here directly, not through the logger, so that the
// unload really unmaps it.
TEST(RealLibraryAtEnd, UnloadWritesEveryQueuedLine)
{
    constexpr int kCalls = 300;
    TemporaryFile logFile("unload.log");
    void* handle = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto configure = reinterpret_cast<QAVLog_configureFunction>(dlsym(handle, "QAVLog_configure"));
    const auto write = reinterpret_cast<QAVLog_writeFunction>(dlsym(handle, "QAVLog_write"));
    ASSERT_NE(configure, nullptr);
    ASSERT_NE(write, nullptr);
    configure(("file=" + logFile.path()).c_str());
    for (int i = 0; i < kCalls; ++i)
        writeThrough(write, "Rendering", "QAV::Test::unload", i, "before unload %d", i);
    EXPECT_EQ(dlclose(handle), 0);
    void* resident = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(resident, nullptr);
    if (resident != nullptr)
        dlclose(resident);
    expectNumberedLines(fileLines(logFile.path()), kCalls, "QAV::Test::unload", "before unload");
}

// SONVELT_LOG names a file (SONVELT_TEST_LOG_FILE tells the test which): the library
// is on from the moment it is loaded.
TEST(RealLibraryFromEnvironment, SettingsAreReadAtLoad)
{
    const char* path = std::getenv("SONVELT_TEST_LOG_FILE");
    ASSERT_NE(path, nullptr);
    std::remove(path);
    const RealLibrary library = boundLibrary();
    ASSERT_NE(library.isEnabled, nullptr);
    EXPECT_TRUE(library.isEnabled());
    Logger::instance()->write("Rendering", "QAV::Sonvelt::StartXAudio", 42, "Audio Device Started");
    library.close();
    const std::vector<std::string> lines = fileLines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, std::regex(kLinePattern))) << lines[0];
    EXPECT_EQ(parts[3], "QAV::Sonvelt::StartXAudio");
    EXPECT_EQ(parts[5], "Audio Device Started");
    std::remove(path);
}

}  // namespace
