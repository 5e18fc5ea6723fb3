// Counts calls of the system allocator (malloc, calloc, realloc, the aligned forms and
// operator new) and of free (operator delete) made on threads that set `countingHere`,
// for benchmarks that prove a hot path allocates and frees nothing. Include it in exactly one file of a benchmark
// program: it replaces the program's allocator entry points.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool countingHere = false;
std::atomic<long> allocations{0};
std::atomic<long> frees{0};  // free (and delete) of a non-null pointer
inline void noteAllocation()
{
    if (countingHere)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void noteFree(void* pointer)
{
    if (countingHere && pointer != nullptr)
        frees.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void free(void* pointer)
{
    noteFree(pointer);
    __libc_free(pointer);
}
}

void* operator new(std::size_t size)
{
    if (void* p = malloc(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

namespace {

// The hooks must see allocations made through the C and the C++ allocator, or a
// count of zero means nothing.
bool countingWorks()
{
    allocations.store(0);
    frees.store(0);
    countingHere = true;
    void* raw = malloc(16);
    benchmark::DoNotOptimize(raw);
    free(raw);
    auto* object = new std::vector<int>(8);
    benchmark::DoNotOptimize(object);
    delete object;
    countingHere = false;
    // malloc, the vector object, its storage; and their three frees.
    return allocations.exchange(0) == 3 && frees.exchange(0) == 3;
}

}  // namespace
