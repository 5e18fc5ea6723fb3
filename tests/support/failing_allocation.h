// Allocation failure injection for a test program: replaces the program's operator new
// and delete, so everything in the process (the engine, a plug-in module loaded into
// it) allocates through them. While `failAfter` is n >= 0 on a thread, that thread's
// n-th next allocation fails (bad_alloc, or null for the nothrow forms); `injected`
// counts the failures made on the thread. Include it in exactly one source file of a
// program of its own: the replacements are definitions.
#pragma once

#include <cstdlib>
#include <new>

namespace sonvelt::testing {

inline thread_local long failAfter = -1;
inline thread_local long injected = 0;

inline void* allocateOrFail(std::size_t size, bool nothrow)
{
    if (failAfter == 0) {
        ++injected;
        if (nothrow)
            return nullptr;
        throw std::bad_alloc();
    }
    if (failAfter > 0)
        --failAfter;
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    if (nothrow)
        return nullptr;
    throw std::bad_alloc();
}

}  // namespace sonvelt::testing

void* operator new(std::size_t size) { return sonvelt::testing::allocateOrFail(size, false); }
void* operator new[](std::size_t size) { return sonvelt::testing::allocateOrFail(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return sonvelt::testing::allocateOrFail(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return sonvelt::testing::allocateOrFail(size, true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
