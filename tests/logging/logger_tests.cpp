// Tests of the logging facade against real shared libraries. The logger binds once per
// process, so every test runs in a process of its own, with LD_LIBRARY_PATH naming the
// folder of the libQAV_Logging.so it is meant to meet (see CMakeLists.txt); run them
// through ctest. The fakes report each call back to this program.
#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/logging/fake_logging_recorder.h"
#include "tests/logging/logging_test_support.h"

namespace logging_test {
namespace {

std::mutex recordLock;
// Entries stand in the order the calls took the lock, and tests compare whole sequences. Events
// from concurrent threads may interleave, so a concurrent test has to count or collect them
// instead.
std::vector<RecordedCall> record;  // guarded by recordLock
// Atomic because a fake may read it from any thread. It starts true, so a test that never sets it
// sees writes go through.
std::atomic<bool> enabledAnswer{true};

std::mutex loaderLock;
int loadCalls = 0;                 // guarded by loaderLock
// Null before the first load as well as after a failed one; loadCalls tells the two apart.
HMODULE lastLoadResult = nullptr;  // guarded by loaderLock
std::vector<HMODULE> freed;        // guarded by loaderLock

}  // namespace

// Returns a copy made under the lock, so a caller can walk it while other threads still append.
std::vector<RecordedCall> recordedCalls()
{
    std::lock_guard<std::mutex> guard(recordLock);
    return record;
}

std::vector<std::string> recordedKinds()
{
    std::vector<std::string> kinds;
    for (const RecordedCall& call : recordedCalls())
        kinds.push_back(call.kind);
    return kinds;
}

// Also drops the "load" entry left by binding, so a test that has already obtained the logger can
// compare exactly what its next calls add.
void clearRecord()
{
    std::lock_guard<std::mutex> guard(recordLock);
    record.clear();
}

void setEnabledAnswer(bool enabled) { enabledAnswer.store(enabled); }

int loadLibraryCalls()
{
    std::lock_guard<std::mutex> guard(loaderLock);
    return loadCalls;
}

HMODULE lastLoadLibraryResult()
{
    std::lock_guard<std::mutex> guard(loaderLock);
    return lastLoadResult;
}

std::vector<HMODULE> freedModules()
{
    std::lock_guard<std::mutex> guard(loaderLock);
    return freed;
}

bool loggingLibraryResident()
{
    // RTLD_NOLOAD yields a handle only if the library is already mapped, so asking does not load
    // it. A successful call still adds a reference, and the dlclose below gives it back; otherwise
    // the question itself would keep the library resident.
    void* handle = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

}  // namespace logging_test

// The fakes' side of the record.
void fakeLoggingRecordEvent(const char* event)
{
    std::lock_guard<std::mutex> guard(logging_test::recordLock);
    // The four texts of a write stay empty and the line is 0; the values follow the same order as
    // in fakeLoggingRecordWrite.
    logging_test::record.push_back({event, {}, {}, {}, {}, 0});
}

void fakeLoggingRecordWrite(const char* category, const char* tag, std::int32_t line, const char* format,
                            const char* text)
{
    std::lock_guard<std::mutex> guard(logging_test::recordLock);
    logging_test::record.push_back({"write", category, tag, format, text, line});
}

// Has no effect on a fake built with FAKE_ALWAYS_DISABLED, which answers false without asking.
bool fakeLoggingAnswerEnabled() { return logging_test::enabledAnswer.load(); }

// The logger's calls of the loader, seen through the linker's --wrap.
extern "C" HMODULE __real_LoadLibraryW(LPCWSTR name);
extern "C" BOOL __real_FreeLibrary(HMODULE module);

// With --wrap, references to LoadLibraryW are linked to this function, and the __real_ name
// reaches the original.
extern "C" HMODULE __wrap_LoadLibraryW(LPCWSTR name)
{
    // Runs before the lock is taken, because loading a fake runs its static constructor, which
    // calls back into this program to record "load".
    HMODULE module = __real_LoadLibraryW(name);
    std::lock_guard<std::mutex> guard(logging_test::loaderLock);
    // Failed attempts count too, with null as their result; the tests for a missing library rely
    // on that.
    ++logging_test::loadCalls;
    logging_test::lastLoadResult = module;
    return module;
}

extern "C" BOOL __wrap_FreeLibrary(HMODULE module)
{
    {
        // Noted before the real call and whatever its result. The inner scope releases the lock
        // first, so it is not held while the fake's unload code calls back into this program.
        std::lock_guard<std::mutex> guard(logging_test::loaderLock);
        logging_test::freed.push_back(module);
    }
    return __real_FreeLibrary(module);
}

namespace {

using QAV::Logger;
using QAV::LoggerImpl;
using namespace logging_test;
using Kinds = std::vector<std::string>;

// Log statements of the kinds the plug-in makes, with what the library must see.
struct WriteCase {
    const char* name;
    // Takes the logger as a parameter so the same statement can run against a bound, a disabled or
    // an unbound one.
    std::function<void(Logger*)> log;
    const char* category;
    const char* tag;
    std::int32_t line;
    // Expected exactly as passed to the logger, with its conversions unexpanded; `text` is what
    // the fake makes of it with the argument list.
    const char* format;
    const char* text;
};

const std::vector<WriteCase>& writeCases()
{
    // Built once, on the first call, and kept until the process ends, so the returned reference
    // stays valid.
    static const std::vector<WriteCase> cases = {
        {"discontinuity",
         [](Logger* logger) {
             logger->write("Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", 512,
                           "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u", -1, 40000u, 20u, 40120u);
         },
         "Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", 512,
         "DISCONTINUITY(AUD=%i): timestamp=%u duration=%u mediatime=%u",
         "DISCONTINUITY(AUD=-1): timestamp=40000 duration=20 mediatime=40120"},
        {"result code",
         [](Logger* logger) {
             // The # flag with an upper-case X also prints the prefix in upper case: 0x88960001
             // becomes 0X88960001.
             logger->write("Rendering", "QAV::Sonvelt::AddToCreate", 77, "Failed to init XAudio2 engine: %#X",
                           0x88960001u);
         },
         "Rendering", "QAV::Sonvelt::AddToCreate", 77, "Failed to init XAudio2 engine: %#X",
         "Failed to init XAudio2 engine: 0X88960001"},
        {"no arguments",
         [](Logger* logger) { logger->write("Rendering", "QAV::Sonvelt::StartXAudio", 9, "Audio Device Started"); },
         "Rendering", "QAV::Sonvelt::StartXAudio", 9, "Audio Device Started", "Audio Device Started"},
        // Enough arguments of mixed kinds to use both the register save area and the
        // stack part of the list.
        {"mixed arguments",
         [](Logger* logger) {
             // Twelve arguments serve thirteen conversions, since %% takes none. -9000000000 and
             // 18446744073709551615 (2^64 - 1) do not fit in 32 bits, so a list read at the wrong
             // width would show in the text.
             logger->write("Audio", "QAV::Test", -3, "%s %c %lld %.3f %llu %d %d %d %d %d %d %d %%", "text", 'x',
                           -9000000000LL, 2.5, 18446744073709551615ull, 1, 2, 3, 4, 5, 6, 7);
         },
         "Audio", "QAV::Test", -3, "%s %c %lld %.3f %llu %d %d %d %d %d %d %d %%",
         "text x -9000000000 2.500 18446744073709551615 1 2 3 4 5 6 7 %"},
    };
    return cases;
}

void logEveryCase(Logger* logger)
{
    for (const WriteCase& entry : writeCases())
        entry.log(logger);
}

// Runs in every library situation: concurrent first calls make one logger, and the
// loader is asked once.
TEST(FirstUse, ConcurrentFirstCallsShareOneLoggerAndOneBinding)
{
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Sized up front so that each thread writes an element of its own, which needs no lock; the
    // joins make the results visible here.
    std::vector<Logger*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds the threads back until all eight have arrived, so that their first calls have
            // a real chance to overlap.
            start.arrive_and_wait();
            seen[i] = Logger::instance();
        });
    for (std::thread& thread : threads)
        thread.join();

    ASSERT_NE(seen[0], nullptr);
    for (Logger* logger : seen)
        EXPECT_EQ(logger, seen[0]);
    EXPECT_EQ(Logger::instance(), seen[0]);
    // Holds without a library as well, because the wrapper counts the failed attempt.
    EXPECT_EQ(loadLibraryCalls(), 1);
}

TEST(CompleteLibrary, BindsAllFourExportsAndCallsNoneOfThem)
{
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    EXPECT_EQ(logger->impl->module, lastLoadLibraryResult());

    // Finds the copy the logger loaded instead of loading another. This extra reference is
    // returned below, once the symbols have been compared.
    void* resident = dlopen("libQAV_Logging.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(resident, nullptr);
    EXPECT_EQ(logger->impl->module, resident);
    const struct {
        const char* name;
        // A pointer to member lets one loop pair each export name with the field that must hold
        // its address.
        FARPROC LoggerImpl::*field;
    } exports[] = {
        {"QAVLog_configure", &LoggerImpl::configureFn},
        {"QAVLog_close", &LoggerImpl::closeFn},
        {"QAVLog_isEnabled", &LoggerImpl::isEnabledFn},
        {"QAVLog_write", &LoggerImpl::writeFn},
    };
    for (const auto& entry : exports) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(reinterpret_cast<void*>(logger->impl->*entry.field), dlsym(resident, entry.name));
    }
    dlclose(resident);
    // The fake records each call of configure, close, isEnabled and write, so a lone "load" shows
    // that binding looked the exports up without running them.
    EXPECT_EQ(recordedKinds(), Kinds{"load"});
}

TEST(CompleteLibrary, ArgumentsReachWriteUntouched)
{
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    for (const WriteCase& entry : writeCases()) {
        SCOPED_TRACE(entry.name);
        clearRecord();
        entry.log(logger);
        const std::vector<RecordedCall> calls = recordedCalls();
        // Must stop the test on a mismatch, since the lines below index both entries.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, "isEnabled");
        EXPECT_EQ(calls[1].kind, "write");
        EXPECT_EQ(calls[1].category, entry.category);
        EXPECT_EQ(calls[1].tag, entry.tag);
        EXPECT_EQ(calls[1].line, entry.line);
        EXPECT_EQ(calls[1].format, entry.format);  // the library formats, not the logger
        EXPECT_EQ(calls[1].text, entry.text);
    }
}

TEST(CompleteLibrary, AsksIsEnabledBeforeEveryWrite)
{
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    // Covers both changes of the answer and a repeated false, so a logger that remembered an
    // earlier answer would fail.
    for (bool answer : {true, false, false, true, false}) {
        SCOPED_TRACE(answer);
        setEnabledAnswer(answer);
        clearRecord();
        logger->write("Rendering", "QAV::Sonvelt::StopXAudio", 21, "Audio Device Stopped %d", 1);
        // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the comma inside Kinds{...} would split the macro's arguments.
        EXPECT_EQ(recordedKinds(), (answer ? Kinds{"isEnabled", "write"} : Kinds{"isEnabled"}));
    }
}

TEST(CompleteLibrary, ConcurrentCallsAllArrive)
{
    constexpr int kThreads = 4;
    constexpr int kCalls = 100;
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    // The logger is already bound here, so the "load" entry goes and what remains comes from the
    // threads.
    clearRecord();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([logger, t] {
            for (int i = 0; i < kCalls; ++i)
                logger->write("Audio", "QAV::Test::thread", t, "thread %d call %d", t, i);
        });
    for (std::thread& thread : threads)
        thread.join();

    // Each text names its thread and call, so 4 * 100 calls must give 400 different texts. Arrival
    // order is left unchecked, as the threads interleave freely.
    std::set<std::string> texts;
    int isEnabledCalls = 0;
    for (const RecordedCall& call : recordedCalls()) {
        if (call.kind == "isEnabled")
            ++isEnabledCalls;
        else if (call.kind == "write")
            texts.insert(call.text);
    }
    EXPECT_EQ(isEnabledCalls, kThreads * kCalls);
    ASSERT_EQ(texts.size(), std::size_t(kThreads * kCalls));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i)
            EXPECT_EQ(texts.count("thread " + std::to_string(t) + " call " + std::to_string(i)), 1u);
}

// The process-wide logger is never destroyed in the product; this process ends right
// after, so nothing uses the deleted instance.
TEST(CompleteLibrary, DestroyingTheLoggerClosesAndUnloadsTheLibrary)
{
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    // Copied now because impl cannot be read through the logger once it is deleted.
    const HMODULE module = logger->impl->module;
    clearRecord();
    delete logger;
    // The order matters: close has to reach the library while its code is still mapped.
    EXPECT_EQ(recordedKinds(), (Kinds{"close", "unload"}));
    EXPECT_EQ(freedModules(), std::vector<HMODULE>{module});
    EXPECT_FALSE(loggingLibraryResident());
}

// Registered once for each of the four exports left out.
TEST(LibraryWithoutExport, IsLoadedFoundIncompleteAndFreed)
{
    Logger* logger = Logger::instance();
    EXPECT_EQ(logger->impl, nullptr);
    const HMODULE module = lastLoadLibraryResult();
    // A non-null result separates this case from a missing library: the load worked, and the
    // logger gave the module up afterwards.
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(freedModules(), std::vector<HMODULE>{module});
    EXPECT_FALSE(loggingLibraryResident());

    // With impl null, these writes must return without reaching any library; the record below
    // would show it if they did.
    logEveryCase(logger);
    logEveryCase(Logger::instance());
    // Loaded and unloaded, and not one of its functions called; never tried again.
    EXPECT_EQ(recordedKinds(), (Kinds{"load", "unload"}));
    EXPECT_EQ(loadLibraryCalls(), 1);
}

TEST(LibraryWithoutExport, LoadClearsEveryField)
{
    // Calls load() on an object of its own, without Logger::instance(), so its return value and
    // the fields it leaves behind can be checked directly.
    LoggerImpl impl;
    EXPECT_FALSE(impl.load());
    EXPECT_EQ(impl.module, nullptr);
    EXPECT_EQ(impl.configureFn, nullptr);
    EXPECT_EQ(impl.closeFn, nullptr);
    EXPECT_EQ(impl.isEnabledFn, nullptr);
    EXPECT_EQ(impl.writeFn, nullptr);
    EXPECT_EQ(recordedKinds(), (Kinds{"load", "unload"}));
    EXPECT_FALSE(loggingLibraryResident());
}

TEST(DisabledLibrary, WriteIsNeverCalled)
{
    Logger* logger = Logger::instance();
    ASSERT_NE(logger->impl, nullptr);
    logEveryCase(logger);
    logEveryCase(logger);
    Kinds expected{"load"};
    // One isEnabled per statement: two passes over four cases give eight, after the single "load".
    expected.insert(expected.end(), 2 * writeCases().size(), "isEnabled");
    EXPECT_EQ(recordedKinds(), expected);
}

TEST(NoLibrary, EveryCallReturnsAtOnce)
{
    Logger* logger = Logger::instance();
    EXPECT_EQ(logger->impl, nullptr);
    EXPECT_EQ(loadLibraryCalls(), 1);
    // Together with the count of one, null means the loader was asked and found nothing, not that
    // it was never asked.
    EXPECT_EQ(lastLoadLibraryResult(), nullptr);
    logEveryCase(logger);
    logEveryCase(Logger::instance());
    EXPECT_TRUE(recordedKinds().empty());
    EXPECT_EQ(Logger::instance(), logger);
    EXPECT_EQ(loadLibraryCalls(), 1);
    // The wrapper would have noted even a null handle, so an empty list shows that FreeLibrary was
    // not called after the failed load.
    EXPECT_TRUE(freedModules().empty());
}

}  // namespace
