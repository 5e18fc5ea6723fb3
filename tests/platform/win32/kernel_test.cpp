// Kernel services: the tick count and its test seam, Sleep, thread priority of a Boost
// thread, interlocked counters under contention, and library loading that goes through
// the loader's search and never the current directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/kernel.h"
#include "platform/win32/types.h"

namespace {

// ---- records and codes ------------------------------------------------------------------

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(alignof(WAVEFORMATEX) == 1);
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == 0);
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8);
static_assert(sizeof(WCHAR) == 2);

TEST(Win32Types, ResultCodesAndTheirClassification)
{
    struct Case {
        const char* name;
        HRESULT value;
        std::uint32_t bits;
        bool failed;
    } cases[] = {
        {"S_OK", S_OK, 0u, false},
        {"S_FALSE", S_FALSE, 1u, false},
        {"E_NOTIMPL", E_NOTIMPL, 0x80004001u, true},
        {"E_NOINTERFACE", E_NOINTERFACE, 0x80004002u, true},
        {"E_POINTER", E_POINTER, 0x80004003u, true},
        {"E_FAIL", E_FAIL, 0x80004005u, true},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY, 0x8007000Eu, true},
        {"E_INVALIDARG", E_INVALIDARG, 0x80070057u, true},
        {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG, 0x80040154u, true},
        {"CLASS_E_NOAGGREGATION", CLASS_E_NOAGGREGATION, 0x80040110u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::uint32_t(c.value), c.bits);
        EXPECT_EQ(FAILED(c.value), c.failed);
        EXPECT_EQ(SUCCEEDED(c.value), !c.failed);
    }
    const GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    GUID b = a;
    EXPECT_TRUE(a == b);
    b.Data4[7] = 0;
    EXPECT_TRUE(a != b);
}

// ---- tick count -------------------------------------------------------------------------

// Clears the seam whatever a test did with it.
struct TickSeam : ::testing::Test {
    ~TickSeam() override { SonveltClearTickCountForTesting(); }
};

TEST_F(TickSeam, AnswersTheSetValueIncludingZeroAndBothSidesOfTheWrap)
{
    for (DWORD ticks : {0xFFFFFF00u, 0xFFFFFFFFu, 0u, 256u}) {
        SCOPED_TRACE(ticks);
        SonveltSetTickCountForTesting(ticks);
        EXPECT_EQ(GetTickCount(), ticks);
        EXPECT_EQ(GetTickCount(), ticks) << "holds until set again";
    }
    // The elapsed time across the wrap, in the counter's own modular arithmetic.
    SonveltSetTickCountForTesting(0xFFFFFF00u);
    const DWORD before = GetTickCount();
    SonveltSetTickCountForTesting(0x100u);
    EXPECT_EQ(DWORD(GetTickCount() - before), 0x200u);
}

TEST_F(TickSeam, IsSeenByOtherThreadsAndClearedBackToTheRealClock)
{
    SonveltSetTickCountForTesting(12345);
    DWORD seen = 0;
    std::thread reader([&] { seen = GetTickCount(); });
    reader.join();
    EXPECT_EQ(seen, 12345u);

    SonveltClearTickCountForTesting();
    const DWORD first = GetTickCount();
    Sleep(20);
    const DWORD second = GetTickCount();
    EXPECT_GE(DWORD(second - first), 20u) << "the real counter moves again";
}

// ---- Sleep ------------------------------------------------------------------------------

TEST(Sleep, LastsAtLeastTheGivenTimeAndZeroReturns)
{
    Sleep(0);
    for (DWORD ms : {1u, 15u, 1001u}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        Sleep(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// ---- thread priority --------------------------------------------------------------------

// A Boost thread that waits until released, so its priority can be changed and read
// from outside while it lives, and read from inside before it ends.
class ParkedThread {
public:
    ParkedThread()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              cv_.wait(lock, [this] { return go_; });
              ownView_ = GetThreadPriority(pthread_self());
          })
    {
    }
    ~ParkedThread()
    {
        release();
        if (thread_.joinable())
            thread_.join();
    }
    pthread_t handle() { return thread_.native_handle(); }
    int releaseAndReadOwnView()
    {
        release();
        thread_.join();
        return ownView_;
    }

private:
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = true;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool go_ = false;  // guarded by mutex_
    int ownView_ = 0;  // written by the thread before it ends, read after join
    boost::thread thread_;
};

TEST(ThreadPriority, SetOnABoostThreadsNativeHandleReadsBack)
{
    ParkedThread parked;
    EXPECT_EQ(GetThreadPriority(parked.handle()), THREAD_PRIORITY_NORMAL);
    struct Case {
        int set;
        int readBack;
    } cases[] = {
        {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
        {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_NORMAL},
        {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_LOWEST},
        {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
        // Raising above normal needs privileges the platform does not ask for.
        {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL},
        {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_BELOW_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_NE(SetThreadPriority(parked.handle(), c.set), 0);
        EXPECT_EQ(GetThreadPriority(parked.handle()), c.readBack);
    }
    EXPECT_EQ(parked.releaseAndReadOwnView(), THREAD_PRIORITY_BELOW_NORMAL) << "the thread itself runs at it";
    EXPECT_EQ(GetThreadPriority(pthread_self()), THREAD_PRIORITY_NORMAL) << "the caller is untouched";
}

// ---- interlocked counters ---------------------------------------------------------------

TEST(Interlocked, EveryIncrementUnderContentionAnswersADistinctNewValue)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    volatile std::int32_t counter = 0;
    std::vector<std::vector<std::int32_t>> answers(kThreads);
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            answers[t].reserve(kEach);
            while (!start.load()) {
            }
            for (int i = 0; i < kEach; ++i)
                answers[t].push_back(InterlockedIncrement(&counter));
        });
    start.store(true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, kThreads * kEach);
    std::vector<bool> seen(kThreads * kEach + 1, false);
    int duplicates = 0;
    for (const auto& list : answers)
        for (std::int32_t v : list) {
            ASSERT_GE(v, 1);
            ASSERT_LE(v, kThreads * kEach);
            duplicates += seen[v] ? 1 : 0;
            seen[v] = true;
        }
    EXPECT_EQ(duplicates, 0);

    threads.clear();
    std::atomic<int> reachedZero{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (InterlockedDecrement(&counter) == 0)
                    reachedZero.fetch_add(1);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(reachedZero.load(), 1) << "exactly one decrement sees the count reach zero";
    EXPECT_EQ(InterlockedDecrement(&counter), -1);
}

// ---- library loading --------------------------------------------------------------------

std::u16string utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using ProbeFunction = int (*)();

int callProbe(HMODULE module)
{
    FARPROC entry = GetProcAddress(module, "sonvelt_probe_answer");
    return entry == nullptr ? -1 : reinterpret_cast<ProbeFunction>(entry)();
}

// Enters a directory for one test and comes back afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const char* dir)
    {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            previous_ = buffer;
        entered_ = chdir(dir) == 0;
    }
    ~WorkingDirectory()
    {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << previous_;
    }
    bool entered() const { return entered_; }

private:
    std::string previous_;
    bool entered_ = false;
};

TEST(LoadLibrary, DllNameResolvesToTheLibNameSoThroughTheLoadersSearch)
{
    // The suffix is matched without regard to case, as file names are on the home platform.
    for (const char16_t* name : {u"sonvelt_probe.dll", u"sonvelt_probe.DLL", u"libsonvelt_probe.so"}) {
        SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr) << dlerror();
        EXPECT_EQ(callProbe(module), 42);
        EXPECT_EQ(GetProcAddress(module, "no_such_export"), nullptr);
        EXPECT_NE(FreeLibrary(module), 0);
    }
}

TEST(LoadLibrary, RefusesNamesWithAPathEvenWhenTheFileExists)
{
    const std::string absolute = std::string(SONVELT_PROBE_SEARCH_DIR) + "/libsonvelt_probe.so";
    ASSERT_EQ(access(absolute.c_str(), R_OK), 0) << absolute;
    const std::u16string names[] = {
        utf16(absolute),
        utf16(std::string(SONVELT_PROBE_SEARCH_DIR) + "/sonvelt_probe.dll"),
        u"./sonvelt_probe.dll",
        u"probe_search\\sonvelt_probe.dll",
        u"../probe_search/sonvelt_probe.dll",
    };
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(LoadLibraryW(name.c_str()), nullptr);
    }
}

TEST(LoadLibrary, NeverLoadsFromTheCurrentDirectory)
{
    WorkingDirectory here(SONVELT_PROBE_CWD_DIR);
    ASSERT_TRUE(here.entered());
    // The library is there and loadable by an explicit relative path...
    void* direct = dlopen("./libsonvelt_cwd_probe.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(direct, nullptr) << dlerror();
    EXPECT_EQ(callProbe(direct), 7);
    dlclose(direct);
    // ...but a name is never looked up in the current directory.
    EXPECT_EQ(LoadLibraryW(u"sonvelt_cwd_probe.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(u"libsonvelt_cwd_probe.so"), nullptr);
    // The loader's search still works from here.
    HMODULE searched = LoadLibraryW(u"sonvelt_probe.dll");
    ASSERT_NE(searched, nullptr);
    EXPECT_EQ(callProbe(searched), 42);
    FreeLibrary(searched);
}

// Sets LD_LIBRARY_PATH for one test case and puts the previous value back.
class SearchPath {
public:
    explicit SearchPath(const std::string& value)
    {
        if (const char* previous = std::getenv("LD_LIBRARY_PATH"))
            previous_ = previous;
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    }
    ~SearchPath()
    {
        if (previous_)
            setenv("LD_LIBRARY_PATH", previous_->c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
    }

private:
    std::optional<std::string> previous_;
};

// `dir` written from the program's folder: "$ORIGIN/../..." (or "${ORIGIN}/...").
std::string fromOrigin(const std::string& dir, bool braced = false)
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    return (braced ? "${ORIGIN}/" : "$ORIGIN/") + std::filesystem::relative(dir, program.parent_path()).string();
}

// The current directory holds a copy of the probe (answer 9); the search path holds
// the real one (42). The first element that holds the file decides: a trusted one is
// loaded even when a later empty or relative element would find the copy, and one
// that stands for the current directory is refused.
TEST(LoadLibrary, TheFirstSearchElementHoldingTheLibraryDecides)
{
    const std::string search = SONVELT_PROBE_SEARCH_DIR;
    const struct {
        const char* name;
        std::string path;
        int answer;  // 0: refused
    } cases[] = {
        {"trusted, then empty", search + ":", 42},
        {"trusted, then dot", search + ":.", 42},
        {"trusted, then the copy's folder by a relative path", search + ":../probe_copy", 42},
        {"trusted only", search, 42},
        {"relative without the file, then trusted", "no_such_folder:" + search, 42},
        {"empty, then trusted", ":" + search, 0},
        {"dot, then trusted", ".:" + search, 0},
        {"relative holding the copy, then trusted", "../probe_copy:" + search, 0},
        {"the copy's folder by its full path, then trusted", std::string(SONVELT_PROBE_COPY_DIR) + ":" + search, 9},
        // $ORIGIN is the program's folder, as the loader reads it: a full path, so trusted.
        {"the copy's folder from $ORIGIN, then trusted", fromOrigin(SONVELT_PROBE_COPY_DIR) + ":" + search, 9},
        {"${ORIGIN} form, then the copy's folder",
         fromOrigin(SONVELT_PROBE_SEARCH_DIR, true) + ":" + SONVELT_PROBE_COPY_DIR, 42},
    };
    WorkingDirectory here(SONVELT_PROBE_COPY_DIR);
    ASSERT_TRUE(here.entered());
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.name) + ": " + entry.path);
        SearchPath path(entry.path);
        HMODULE module = LoadLibraryW(u"sonvelt_probe.dll");
        if (entry.answer == 0) {
            EXPECT_EQ(module, nullptr);
            continue;
        }
        ASSERT_NE(module, nullptr) << dlerror();
        EXPECT_EQ(callProbe(module), entry.answer);
        EXPECT_NE(FreeLibrary(module), 0);
    }
}

TEST(LoadLibrary, NullsAndUnknownsAnswerNullOrZero)
{
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(LoadLibraryW(u""), nullptr);
    EXPECT_EQ(LoadLibraryW(u"sonvelt_no_such_library.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(u".dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(u"sonvelt_pr\u00f8be.dll"), nullptr) << "non-ASCII name: not found, no crash";
    EXPECT_EQ(GetProcAddress(nullptr, "sonvelt_probe_answer"), nullptr);
    HMODULE module = LoadLibraryW(u"sonvelt_probe.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
    EXPECT_NE(FreeLibrary(module), 0);
    EXPECT_EQ(FreeLibrary(nullptr), 0);
}

}  // namespace
