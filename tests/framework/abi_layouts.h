// Where the fields of the records exchanged with the host by address lie, for the two
// targets the project builds; the layout tests hold the build to the table of its own
// target (kTarget).
//
// kSpecified32 is the contract word for word: on a 32-bit target every pointer, and the
// table pointer that opens a polymorphic object, is one 32-bit word, so StandardString
// is three words, QueuedBuffer seven and every field follows the previous one. The
// i386 build is held to it.
//
// kWidened64 is what the x86-64 build makes of the same declarations: pointers and the
// table pointer are 8 bytes wide and 8-aligned, so a 32-bit field that comes before a
// pointer, or ends an object that holds one, is followed by 4 bytes of padding. Records
// without pointers (MediaFormat, PropertyValue) are the same on both and are not here.
#pragma once

#include <cstddef>

namespace sonvelt::testing::abi {

struct StandardStringLayout {  // data, length, allocator
    std::size_t data, length, allocator, size;
};
struct QueuedBufferLayout {  // data, auxWord, length, offset, timestamp, duration, buffer
    std::size_t data, auxWord, length, offset, timestamp, duration, buffer, size;
};
struct MediaBufferLayout {  // the members the plug-in reads, after the table pointer
    std::size_t auxWord, length, capacity, flags, timestamp, duration;
};
struct PluginLayout {  // refCount, host, userWord, after the table pointer
    std::size_t refCount, host, userWord, size;
};
struct AudioPropertiesLayout {  // sampleRate, channels, bitsPerSample, after the table pointer
    std::size_t sampleRate, channels, bitsPerSample, size;
};
struct SettingLayout {  // domain, category, name, after the table pointer
    std::size_t domain, category, name, size;
};

struct Layout {
    const char* target;
    std::size_t pointer;  // a pointer field; also the table pointer at offset 0
    StandardStringLayout standardString;
    QueuedBufferLayout queuedBuffer;
    MediaBufferLayout mediaBuffer;
    PluginLayout plugin;
    AudioPropertiesLayout audioProperties;
    SettingLayout setting;
};

inline constexpr Layout kSpecified32 = {
    .target = "i386: the records as specified, every pointer one 32-bit word",
    .pointer = 4,
    .standardString = {0, 4, 8, 12},
    .queuedBuffer = {0, 4, 8, 12, 16, 20, 24, 28},
    .mediaBuffer = {4, 8, 12, 16, 20, 24},
    .plugin = {4, 8, 12, 16},
    .audioProperties = {4, 8, 12, 16},
    .setting = {4, 8, 20, 32},  // each string 12 bytes
};

inline constexpr Layout kWidened64 = {
    .target = "x86-64: every pointer and the table pointer widened to 8 bytes",
    .pointer = 8,
    .standardString = {0, 8, 16, 24},                // length padded before allocator
    .queuedBuffer = {0, 8, 12, 16, 20, 24, 32, 40},  // duration padded before buffer
    .mediaBuffer = {8, 12, 16, 20, 24, 28},
    .plugin = {8, 16, 24, 32},           // refCount padded before host, userWord at the end
    .audioProperties = {8, 12, 16, 24},  // bitsPerSample padded at the end
    .setting = {8, 16, 40, 64},          // domain padded; each string 24 bytes
};

#if defined(__i386__)
inline constexpr const Layout& kTarget = kSpecified32;
#elif defined(__x86_64__)
inline constexpr const Layout& kTarget = kWidened64;
#else
#error "no layout table for this target: add one beside kSpecified32 and kWidened64"
#endif

static_assert(kTarget.pointer == sizeof(void*), "the table describes this build's target");

}  // namespace sonvelt::testing::abi
