// Source-format checks and sample conversion for the audio engine: which wave formats
// a source voice accepts, conversion of their samples to float, and the channel
// matrix that maps a source layout onto the output layout. Pure functions; called by
// the engine front on the creating thread and by the processing thread per pass.
#pragma once

#include <cstddef>
#include <vector>

#include "../win32/types.h"

namespace sonvelt::xaudio2 {

enum class SampleKind { UInt8, Int16, Int24, Int32, Float32 };

struct SourceFormat {
    SampleKind kind = SampleKind::Float32;
    unsigned channels = 0;
    unsigned sampleRate = 0;
    unsigned blockAlign = 0;  // bytes per frame
};

// Checks a wave format against what source voices accept (integer PCM of 8, 16, 24
// or 32 bits, 32-bit float; 1 to 64 channels; 1,000 to 200,000 Hz; consistent block
// alignment and byte rate). Answers S_OK and fills *out, or E_POINTER for a null
// format, or E_INVALIDARG for anything else.
HRESULT validateSourceFormat(const WAVEFORMATEX* format, SourceFormat* out);

// Converts `frames` interleaved frames of `format` at `in` to float in [-1, 1).
void convertToFloat(const SourceFormat& format, const BYTE* in, std::size_t frames, float* out);

// Speaker positions, numbered as the bits of a WAVE channel mask.
enum Speaker : unsigned {
    kFrontLeft,
    kFrontRight,
    kFrontCentre,
    kLowFrequency,
    kBackLeft,
    kBackRight,
    kFrontLeftOfCentre,
    kFrontRightOfCentre,
    kBackCentre,
    kSideLeft,
    kSideRight,
    kTopCentre,
    kTopFrontLeft,
    kTopFrontCentre,
    kTopFrontRight,
    kTopBackLeft,
    kTopBackCentre,
    kTopBackRight,
    kUnknownSpeaker,
};

// The layout a plain wave format (no channel mask) implies for `channels` channels:
// mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1; beyond eight, mask-bit order (and
// kUnknownSpeaker past the named positions). Sources and the device share it.
std::vector<Speaker> defaultLayout(unsigned channels);

// A dense output-by-input gain matrix with fast paths for the common layouts. The
// layouts are the default layouts above. Same count: identity. Mono: to both front
// channels. To mono: the average of the stereo fold. Otherwise a speaker the output
// has goes there; one it lacks folds into the front pair (centre and surround at
// -3 dB; LFE and unknown channels dropped), and each output row that receives folded
// channels is normalised so a full-scale input cannot exceed 1.
class ChannelMatrix {
public:
    void configure(unsigned inChannels, unsigned outChannels);
    unsigned inChannels() const { return in_; }
    unsigned outChannels() const { return out_; }
    // Writes `frames` frames of `out_` channels from `in` (`in_` channels each).
    void apply(const float* in, std::size_t frames, float* out) const;
    float gain(unsigned outChannel, unsigned inChannel) const { return gains_[outChannel * in_ + inChannel]; }

private:
    enum class Path { Identity, MonoToFront, Matrix };
    Path path_ = Path::Identity;
    unsigned in_ = 0;
    unsigned out_ = 0;
    std::vector<float> gains_;  // out_ rows of in_ gains
};

}  // namespace sonvelt::xaudio2
