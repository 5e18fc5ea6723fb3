// Kernel services on Linux: monotonic milliseconds, sleeping, scheduling policy as
// thread priority, atomic counters and dlopen-based library loading.
#include "kernel.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <string>

namespace {

// Test seam: bit 32 set means "overridden", the low 32 bits are the value.
std::atomic<std::uint64_t> tickOverride{0};
constexpr std::uint64_t kOverridden = std::uint64_t(1) << 32;

std::string narrowFromUtf16(LPCWSTR name)
{
    std::string out;
    for (; *name != 0; ++name) {
        const char16_t c = *name;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Library names outside the basic plane are not needed; encode the unit as is.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// An LD_LIBRARY_PATH element as the loader reads it: $ORIGIN (or ${ORIGIN}) stands for
// the directory of the program. The other tokens ($LIB, $PLATFORM) stay as they are, so
// an element holding one finds nothing here.
std::string expandOrigin(const std::string& element)
{
    if (element.find("ORIGIN") == std::string::npos)
        return element;
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0)
        return element;
    std::string origin(exe, static_cast<std::size_t>(length));
    const std::size_t slash = origin.find_last_of('/');
    origin.erase(slash == 0 ? 1 : slash);  // the folder; "/" for a program at the root
    std::string expanded = element;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        const std::string t(token);
        for (std::size_t at = expanded.find(t); at != std::string::npos; at = expanded.find(t, at + origin.size()))
            expanded.replace(at, t.size(), origin);
    }
    return expanded;
}

// Where the loader's LD_LIBRARY_PATH search would find `file`: the first element
// that holds it, as the loader takes them in order. The loader reads an empty or a
// relative element (as "dir:" leaves) relative to the current directory.
struct SearchPathHit {
    bool found = false;
    bool relative = false;  // found through an empty or relative element
    std::string path;       // the file in that element
};

SearchPathHit firstSearchElementHolding(const std::string& file)
{
    SearchPathHit hit;
    // A secure-execution process (set-user-id and the like) has its LD_LIBRARY_PATH
    // ignored by the loader; so do we.
    if (getauxval(AT_SECURE) != 0)
        return hit;
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path == nullptr)
        return hit;
    const std::string elements(path);
    std::size_t start = 0;
    while (start <= elements.size()) {
        std::size_t end = elements.find_first_of(":;", start);
        if (end == std::string::npos)
            end = elements.size();
        const std::string element = expandOrigin(elements.substr(start, end - start));
        const std::string candidate = (element.empty() ? std::string(".") : element) + "/" + file;
        if (access(candidate.c_str(), F_OK) == 0) {
            hit.found = true;
            hit.relative = element.empty() || element[0] != '/';
            hit.path = candidate;
            return hit;
        }
        start = end + 1;
    }
    return hit;
}

}  // namespace

extern "C" {

DWORD GetTickCount()
{
    const std::uint64_t forced = tickOverride.load(std::memory_order_acquire);
    if (forced & kOverridden)
        return static_cast<DWORD>(forced);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms = std::uint64_t(now.tv_sec) * 1000u + std::uint64_t(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps like the 32-bit counter it stands for
}

void SonveltSetTickCountForTesting(DWORD ticks) { tickOverride.store(kOverridden | ticks, std::memory_order_release); }

void SonveltClearTickCountForTesting() { tickOverride.store(0, std::memory_order_release); }

void Sleep(DWORD milliseconds)
{
    timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

// Linux has no per-thread priority levels for ordinary threads that another thread
// can set through a pthread handle; the scheduling policy can be: below normal runs
// as SCHED_BATCH (disfavoured at wake-up), lowest as SCHED_IDLE, normal and above as
// SCHED_OTHER (raising priority would need privileges).
BOOL SetThreadPriority(pthread_t thread, int priority)
{
    int policy = SCHED_OTHER;
    if (priority <= THREAD_PRIORITY_LOWEST)
        policy = SCHED_IDLE;
    else if (priority == THREAD_PRIORITY_BELOW_NORMAL)
        policy = SCHED_BATCH;
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(thread, policy, &param) == 0 ? 1 : 0;
}

int GetThreadPriority(pthread_t thread)
{
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(thread, &policy, &param) != 0)
        return THREAD_PRIORITY_NORMAL;
    if (policy == SCHED_IDLE)
        return THREAD_PRIORITY_LOWEST;
    if (policy == SCHED_BATCH)
        return THREAD_PRIORITY_BELOW_NORMAL;
    return THREAD_PRIORITY_NORMAL;
}

std::int32_t InterlockedIncrement(volatile std::int32_t* value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

std::int32_t InterlockedDecrement(volatile std::int32_t* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// "NAME.dll" becomes "libNAME.so"; any other bare name is passed on unchanged. A name
// with a path separator is refused, so the lookup always goes through the loader's
// trusted search (LD_LIBRARY_PATH, the caller's RUNPATH, the system directories) and
// never through the current directory.
HMODULE LoadLibraryW(LPCWSTR name)
{
    if (name == nullptr || *name == 0)
        return nullptr;
    std::string file = narrowFromUtf16(name);
    if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos)
        return nullptr;
    const std::string suffix = ".dll";
    if (file.size() > suffix.size()) {
        std::string tail = file.substr(file.size() - suffix.size());
        for (char& c : tail)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == suffix)
            file = "lib" + file.substr(0, file.size() - suffix.size()) + ".so";
    }
    // The element that holds the file first decides, as it would for the loader: one
    // that stands for the current directory is refused; a trusted one is loaded by the
    // path it holds, so a copy that appears elsewhere meanwhile cannot take its place.
    // Not on LD_LIBRARY_PATH: the rest of the loader's search (the RUNPATH of the
    // platform library, the cache, the system directories).
    const SearchPathHit hit = firstSearchElementHolding(file);
    if (hit.relative)
        return nullptr;
    return dlopen(hit.found ? hit.path.c_str() : file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    if (module == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(module, name));
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr)
        return 0;
    return dlclose(module) == 0 ? 1 : 0;
}

}  // extern "C"
