// Tests of the real logging library, reached the way the plug-in reaches it: bound by
// the facade through the loader's search (LD_LIBRARY_PATH names the build's lib/
// folder), configured through its own QAVLog_configure. One process per test.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

namespace {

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

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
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

const char* const kLinePattern =
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+)\] (\S*) (\S*)@(-?\d+): (.*)$)";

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
    std::map<int, std::set<int>> callsOf;
    std::map<int, std::set<std::string>> threadIdsOf;
    const std::vector<std::string> lines = linesOf(readFile(logFile.path()));
    EXPECT_EQ(lines.size(), std::size_t(kThreads * kCalls));
    for (const std::string& text : lines) {
        std::smatch parts, fields;
        ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
        EXPECT_EQ(parts[2], "Audio");
        EXPECT_EQ(parts[3], "QAV::Sonvelt::OnVoiceProcessingPassStart");
        const std::string body = parts[5];
        ASSERT_TRUE(std::regex_match(body, fields, message)) << text;
        const int t = std::stoi(fields[1]);
        const int i = std::stoi(fields[2]);
        EXPECT_EQ(std::stoi(parts[4]), 100 + t);
        EXPECT_EQ(std::stoi(fields[3]), i * 20);
        EXPECT_TRUE(callsOf[t].insert(i).second) << "twice: " << text;
        threadIdsOf[t].insert(parts[1]);
    }
    std::set<std::string> allThreadIds;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(callsOf[t].size(), std::size_t(kCalls)) << "thread " << t;
        EXPECT_EQ(threadIdsOf[t].size(), 1u) << "thread " << t;
        allThreadIds.insert(threadIdsOf[t].begin(), threadIdsOf[t].end());
    }
    EXPECT_EQ(allThreadIds.size(), std::size_t(kThreads));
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
        for (const std::string& text : linesOf(readFile(file->path()))) {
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
         [&longText] { Logger::instance()->write("Rendering", "QAV::C", 3, "<%s>", longText.c_str()); },
         "Rendering", "QAV::C", 3, "<" + longText + ">"},
        {"null texts and no list", [&library] { library.write(nullptr, nullptr, 0, nullptr, nullptr); }, "", "", 0,
         ""},
        {"no list", [&library] { library.write("Audio", "QAV::D", 4, "100%d", nullptr); }, "Audio", "QAV::D", 4,
         "100%d"},
    };
    library.configure(("file=" + logFile.path()).c_str());
    for (const auto& entry : cases)
        entry.log();
    library.close();

    const std::vector<std::string> lines = linesOf(readFile(logFile.path()));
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
    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, std::regex(kLinePattern))) << lines[0];
    EXPECT_EQ(parts[3], "QAV::Sonvelt::StartXAudio");
    EXPECT_EQ(parts[5], "Audio Device Started");
    std::remove(path);
}

}  // namespace
