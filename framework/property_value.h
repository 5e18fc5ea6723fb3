// Typed values exchanged with the host by address: PropertyValue, settings and their
// consumer face, and the property classes that describe a stream's audio format.
// Plain records; whoever builds a value keeps what its pointer kinds point to alive.
#pragma once

#include <cstdint>

#include "standard_string.h"

namespace QAV {

enum class PropertyKind : std::uint8_t {
    UInt8 = 2,
    Int32 = 5,
    String = 11,
    WideString = 13,
    PropertiesRef = 14,
};

class Properties;

// 16 bytes, aligned to 8: kind, 7 reserved bytes, an 8-byte payload read from its
// start. Copying copies pointers, never what they point to.
struct alignas(8) PropertyValue {
    std::uint8_t kind = 0;
    std::uint8_t reserved[7] = {};
    union Payload {
        std::uint8_t u8;
        std::int32_t i32;
        StandardString<char>* string;
        StandardString<unsigned short>* wideString;
        Properties* properties;
        void* pointer;
        std::uint64_t raw;
    } payload = {.raw = 0};

    bool is(PropertyKind k) const { return kind == static_cast<std::uint8_t>(k); }
    void setKind(PropertyKind k) { kind = static_cast<std::uint8_t>(k); }
};
static_assert(sizeof(PropertyValue) == 16, "PropertyValue is exchanged by address: 16 bytes");
static_assert(alignof(PropertyValue) == 8, "PropertyValue is aligned to 8");
static_assert(offsetof(PropertyValue, payload) == 8, "payload follows kind and 7 reserved bytes");

// Names a host setting by domain and two texts; carries no value. Short-lived: built
// on the stack for one query.
class Setting {
public:
    // Each field is a copy with the default narrow allocator; the by-value arguments
    // are released when the constructor returns.
    Setting(std::int32_t domain_, StandardString<char> category_, StandardString<char> name_)
        : domain(domain_), category(category_, StandardAllocator<char>::defaultAllocator()),
          name(name_, StandardAllocator<char>::defaultAllocator())
    {
    }

    virtual ~Setting()
    {
        name.release();
        category.release();
    }

    std::int32_t domain;
    StandardString<char> category;
    StandardString<char> name;
};

// Face through which the host reports setting changes.
// Called by: the host, on any of its threads, between registerSettingConsumer and
// unregisterSettingConsumer. `value` may be null; neither pointer is kept.
class SettingConsumer {
public:
    virtual ~SettingConsumer() {}
    virtual void onSettingChanged(const Setting* setting, const PropertyValue* value) = 0;
};

// Polymorphic base of property sets.
class Properties {
public:
    virtual ~Properties() {}
};

// A stream's audio format. Users read the low 16 bits of channels and bitsPerSample.
class AudioProperties : public Properties {
public:
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerSample = 0;
};

// The settings this system uses (domain 2).
constexpr std::int32_t kOutputSettingDomain = 2;

}  // namespace QAV
