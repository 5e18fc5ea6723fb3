// Ports: the interface both sides of a stream connection share, the codes that travel
// through ports and buffer notifications, and the stream format record.
// Buffer reference rules: one MediaBuffer reference passes to the renderer with each
// buffer handed over; the renderer gives it back with release exactly once (after
// BUFFER_DROPPED, after BUFFER_DONE, or silently when its queue is cleared).
#pragma once

#include <cstddef>
#include <cstdint>

#include "property_value.h"

namespace QAV {

// Called by: the host on any of its threads (the renderer's input port); the
// renderer's feeder thread, under its transport lock (the upstream ClientPort).
class PortInterface {
public:
    virtual ~PortInterface() {}
    virtual bool query(std::uint32_t code, std::uint32_t argument) = 0;
    virtual bool sendEvent(std::uint32_t code, const PropertyValue* argument) = 0;
    virtual bool getProperty(std::uint32_t code, PropertyValue* out) = 0;
    virtual bool setProperty(std::uint32_t code, const PropertyValue* value) = 0;
};

// Port queries.
constexpr std::uint32_t QUERY_PREROLL = 0x40000002;

// Port events.
constexpr std::uint32_t EVENT_ATTACH = 0x3000000E;
constexpr std::uint32_t EVENT_DETACH = 0x30010000;
constexpr std::uint32_t EVENT_PAUSE = 0x30020000;
constexpr std::uint32_t EVENT_START = 0x30030000;
constexpr std::uint32_t EVENT_FLUSH = 0x30040000;
constexpr std::uint32_t EVENT_DISCARD = 0x30050000;

// Port properties.
constexpr std::uint32_t PROPERTY_MAX_CHANNELS = 0x20130006;
constexpr std::uint32_t PROPERTY_AUDIO_FORMAT = 0x200B000E;
constexpr std::uint32_t PROPERTY_NEXT_BUFFER = 0x200C000A;

// Buffer notifications (ComponentHost::notifyBuffer).
constexpr std::int32_t BUFFER_STARTED = 2;
constexpr std::int32_t BUFFER_DONE = 3;
constexpr std::int32_t BUFFER_DROPPED = 4;

// Component-level codes accepted by ComponentInterface::acceptsCode.
constexpr std::uint32_t COMPONENT_CODE_A = 0x10010000;
constexpr std::uint32_t COMPONENT_CODE_B = 0x10020000;

// Media types and sample subtypes of MediaFormat.
constexpr std::int32_t MEDIA_TYPE_AUDIO = 2;
constexpr std::int32_t SUBTYPE_PCM = 0;
constexpr std::int32_t SUBTYPE_PCM_ALT = 1;
constexpr std::int32_t SUBTYPE_FLOAT = 3;

// Stream format record: five 32-bit words. Of it the renderer reads only `subtype`.
struct MediaFormat {
    std::int32_t subtype = 0;
    std::int32_t reserved1 = 0;
    std::int32_t reserved2 = 0;
    std::int32_t mediaType = 0;
    std::int32_t weight = 0;
};
static_assert(sizeof(MediaFormat) == 20, "MediaFormat is five 32-bit words");
static_assert(offsetof(MediaFormat, mediaType) == 12, "mediaType is the fourth word");

}  // namespace QAV
