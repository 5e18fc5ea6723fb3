// Framework strings: the text record that crosses the host/plug-in boundary, and the
// polymorphic allocators that own its characters. Used on every thread; a string is
// never shared between threads while it is being built, copied or released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace QAV {

// Allocator of character storage. Every StandardString carries the allocator that
// produced its characters, and whoever releases the string hands them back to it.
// T is char (narrow text) or unsigned short (UTF-16 code units).
template <class T>
class StandardAllocator {
public:
    virtual ~StandardAllocator() = default;

    // Storage for `count` characters from the free store; throws std::bad_alloc.
    // A count whose byte size does not fit in 32 bits becomes a request of the
    // largest size, which fails.
    virtual T* allocate(std::uint32_t count)
    {
        const std::uint64_t bytes = std::uint64_t(count) * sizeof(T);
        if (bytes > std::numeric_limits<std::uint32_t>::max())
            throw std::bad_alloc();
        return new T[count];
    }

    virtual void free(T* storage) { delete[] storage; }

    // The process-wide instance, created on first use; stateless.
    static StandardAllocator* defaultAllocator()
    {
        static StandardAllocator instance;
        return &instance;
    }
};

// The framework's string record {data, length, allocator}. Owns `data`, never the
// allocator. `data` is null for a string that holds nothing; otherwise it points to
// length + 1 characters from `allocator`, the last one 0. Null texts are legal
// everywhere and mean "empty".
template <class T>
struct StandardString {
    T* data = nullptr;
    std::uint32_t length = 0;
    StandardAllocator<T>* allocator = nullptr;

    StandardString(const T* text = nullptr, StandardAllocator<T>* alloc = StandardAllocator<T>::defaultAllocator())
        : allocator(alloc)
    {
        if (text == nullptr)
            return;
        const std::uint32_t n = countLength(text);
        T* storage = allocator->allocate(n + 1);  // may throw: nothing is owned yet
        std::memcpy(storage, text, (std::size_t(n) + 1) * sizeof(T));
        data = storage;
        length = n;
    }

    // Copy owned by `alloc` (never by the source's allocator).
    StandardString(const StandardString& source, StandardAllocator<T>* alloc) : allocator(alloc) { copyFrom(source); }

    // Passing a string by value makes a copy with the default allocator.
    StandardString(const StandardString& source) : allocator(StandardAllocator<T>::defaultAllocator())
    {
        copyFrom(source);
    }

    StandardString& operator=(const StandardString& source)
    {
        if (this != &source) {
            StandardString copy(source, allocator);
            release();
            data = copy.data;
            length = copy.length;
            copy.data = nullptr;
            copy.length = 0;
        }
        return *this;
    }

    ~StandardString() { release(); }

    // Hands the characters back to their allocator; harmless when repeated.
    void release()
    {
        if (data != nullptr) {
            allocator->free(data);
            data = nullptr;
        }
        length = 0;
    }

    // The text up to its first 0, empty when `data` is null.
    std::basic_string<T> str() const
    {
        return data == nullptr ? std::basic_string<T>() : std::basic_string<T>(data, countLength(data));
    }

    static std::uint32_t countLength(const T* text)
    {
        std::uint32_t n = 0;
        while (text[n] != T(0))
            ++n;
        return n;
    }

private:
    void copyFrom(const StandardString& source)
    {
        if (source.data == nullptr)
            return;
        T* storage = allocator->allocate(source.length + 1);
        std::memcpy(storage, source.data, (std::size_t(source.length) + 1) * sizeof(T));
        data = storage;
        length = source.length;
    }
};

// Text equality: each side read up to its first 0, a null `data` being the empty
// text; `length` and the allocators play no part.
template <class T>
bool operator==(const StandardString<T>& a, const StandardString<T>& b)
{
    const T* x = a.data;
    const T* y = b.data;
    static const T empty = T(0);
    if (x == nullptr)
        x = &empty;
    if (y == nullptr)
        y = &empty;
    while (*x != T(0) && *x == *y) {
        ++x;
        ++y;
    }
    return *x == *y;
}

using NarrowStandardString = StandardString<char>;
using WideStandardString = StandardString<unsigned short>;

// Conversion to a standard narrow string.
inline std::string toStdString(const NarrowStandardString& s) { return s.str(); }

}  // namespace QAV
