// The sample representation of a stream (float or 16/32-bit integer PCM) and how it
// maps onto the framework's stream format record. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/port_interface.h"

namespace sonvelt::player {

enum class SampleType { Float32, Int16, Int32 };

inline std::uint32_t bitsPerSample(SampleType type) { return type == SampleType::Int16 ? 16 : 32; }
inline std::uint32_t bytesPerSample(SampleType type) { return bitsPerSample(type) / 8; }

// The MediaFormat subtype that carries this representation: 3 for float, integer PCM
// otherwise (the plug-in lists integer PCM under two subtypes and treats them alike).
inline bool subtypeCarries(std::int32_t subtype, SampleType type)
{
    return type == SampleType::Float32 ? subtype == QAV::SUBTYPE_FLOAT
                                       : subtype == QAV::SUBTYPE_PCM || subtype == QAV::SUBTYPE_PCM_ALT;
}

inline const char* sampleTypeName(SampleType type)
{
    switch (type) {
    case SampleType::Float32: return "float";
    case SampleType::Int16: return "s16";
    case SampleType::Int32: return "s32";
    }
    return "?";
}

inline std::optional<SampleType> parseSampleType(const std::string& text)
{
    if (text == "float")
        return SampleType::Float32;
    if (text == "s16")
        return SampleType::Int16;
    if (text == "s32")
        return SampleType::Int32;
    return std::nullopt;
}

}  // namespace sonvelt::player
