// Format checks, sample conversion and channel mapping for source voices.
#include "sample_format.h"

#include <algorithm>
#include <cstring>

#include "xaudio2.h"

namespace sonvelt::xaudio2 {

// Checks a client's wave format, turns its raw sample bytes into floats and spreads its channels
// over the output's channels. validateSourceFormat fills the SourceFormat whose kind and channel
// count convertToFloat then relies on without checking again. ChannelMatrix::configure derives its
// gains from defaultLayout and sideOf, and must run before apply, which only reads them.
// VoicePipeline::gather converts first and applies the matrix second, skipping the matrix when
// both channel counts are equal. The matrix's path and gains are the only state kept between
// calls.
HRESULT validateSourceFormat(const WAVEFORMATEX* format, SourceFormat* out)
{
    if (format == nullptr || out == nullptr)
        return E_POINTER;
    // Built locally and copied out only after the last check, so a refused format leaves *out
    // untouched.
    SourceFormat result;
    const unsigned bits = format->wBitsPerSample;
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        switch (bits) {
        case 8: result.kind = SampleKind::UInt8; break;
        case 16: result.kind = SampleKind::Int16; break;
        case 24: result.kind = SampleKind::Int24; break;
        case 32: result.kind = SampleKind::Int32; break;
        default: return E_INVALIDARG;
        }
    } else if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits != 32)
            return E_INVALIDARG;
        result.kind = SampleKind::Float32;
    } else {
        return E_INVALIDARG;
    }
    if (format->nChannels < XAUDIO2_MIN_CHANNELS || format->nChannels > XAUDIO2_MAX_CHANNELS)
        return E_INVALIDARG;
    if (format->nSamplesPerSec < XAUDIO2_MIN_SAMPLE_RATE || format->nSamplesPerSec > XAUDIO2_MAX_SAMPLE_RATE)
        return E_INVALIDARG;
    // Derived from channels and bits, so both size fields must agree with it: 16-bit stereo gives
    // 2 * 16 / 8 = 4 bytes per frame, and at 44,100 Hz the byte rate has to be 176,400.
    const unsigned blockAlign = format->nChannels * bits / 8;
    if (format->nBlockAlign != blockAlign)
        return E_INVALIDARG;
    if (format->nAvgBytesPerSec != std::uint64_t(format->nSamplesPerSec) * blockAlign)
        return E_INVALIDARG;
    result.channels = format->nChannels;
    result.sampleRate = format->nSamplesPerSec;
    result.blockAlign = blockAlign;
    *out = result;
    return S_OK;
}

namespace {

// Copies the bytes instead of casting the pointer, since a BYTE pointer need not be aligned for T.
template <typename T>
T load(const BYTE* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

void convertToFloat(const SourceFormat& format, const BYTE* in, std::size_t frames, float* out)
{
    const std::size_t samples = frames * format.channels;
    switch (format.kind) {
    case SampleKind::UInt8:
        // Unsigned samples have their silence at 128: 0 becomes -1, 128 becomes 0 and 255 becomes
        // 0.9921875.
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = (float(in[i]) - 128.0f) * (1.0f / 128.0f);
        break;
    case SampleKind::Int16:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = float(load<std::int16_t>(in + 2 * i)) * (1.0f / 32768.0f);
        break;
    case SampleKind::Int24:
        for (std::size_t i = 0; i < samples; ++i) {
            // Bytes FF FF FF, which is -1 in 24 bits, become 0xFFFFFF00 = -256, and dividing by
            // 2^31 gives -1/2^23, one 24-bit step below zero.
            const BYTE* p = in + 3 * i;
            // Assemble the little-endian 24-bit value in the top of a 32-bit word so the
            // sign comes along, then scale as 32-bit.
            const std::uint32_t raw = (std::uint32_t(p[0]) << 8) | (std::uint32_t(p[1]) << 16) |
                                      (std::uint32_t(p[2]) << 24);
            out[i] = float(std::int32_t(raw)) * (1.0f / 2147483648.0f);
        }
        break;
    case SampleKind::Int32:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = float(load<std::int32_t>(in + 4 * i)) * (1.0f / 2147483648.0f);
        break;
    case SampleKind::Float32: std::memcpy(out, in, samples * sizeof(float)); break;
    }
}

// Every layout of two or more channels starts with front left and front right.
// ChannelMatrix::configure depends on that order when it folds into rows 0 and 1.
std::vector<Speaker> defaultLayout(unsigned channels)
{
    switch (channels) {
    case 1: return {kFrontCentre};
    case 2: return {kFrontLeft, kFrontRight};
    case 3: return {kFrontLeft, kFrontRight, kFrontCentre};
    case 4: return {kFrontLeft, kFrontRight, kBackLeft, kBackRight};
    case 5: return {kFrontLeft, kFrontRight, kFrontCentre, kBackLeft, kBackRight};
    case 6: return {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency, kBackLeft, kBackRight};
    case 7: return {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency, kBackCentre, kSideLeft, kSideRight};
    case 8: return {kFrontLeft, kFrontRight, kFrontCentre, kLowFrequency, kBackLeft, kBackRight, kSideLeft, kSideRight};
    default: break;
    }
    // Of 20 channels, the first 18 take the named positions and the last two stay kUnknownSpeaker.
    // Zero channels give an empty layout.
    std::vector<Speaker> layout(channels, kUnknownSpeaker);
    for (unsigned c = 0; c < channels && c < kUnknownSpeaker; ++c)
        layout[c] = Speaker(c);
    return layout;
}

namespace {

// Where a speaker folds to when the output lacks it.
enum class Side { Left, Right, Centre, Drop };

Side sideOf(Speaker speaker)
{
    switch (speaker) {
    case kFrontLeft:
    case kBackLeft:
    case kFrontLeftOfCentre:
    case kSideLeft:
    case kTopFrontLeft:
    case kTopBackLeft: return Side::Left;
    case kFrontRight:
    case kBackRight:
    case kFrontRightOfCentre:
    case kSideRight:
    case kTopFrontRight:
    case kTopBackRight: return Side::Right;
    case kFrontCentre:
    case kBackCentre:
    case kTopCentre:
    case kTopFrontCentre:
    case kTopBackCentre: return Side::Centre;
    default: return Side::Drop;
    }
}

// About 1/sqrt(2), so a centre channel sent to both front speakers keeps its total power.
constexpr float kMinus3dB = 0.70710678f;

}  // namespace

// Sizes and clears the gains on each call, so a matrix can be configured again for other counts.
// Both counts must be at least 1.
void ChannelMatrix::configure(unsigned inChannels, unsigned outChannels)
{
    in_ = inChannels;
    out_ = outChannels;
    gains_.assign(std::size_t(in_) * out_, 0.0f);
    auto g = [this](unsigned o, unsigned i) -> float& { return gains_[std::size_t(o) * in_ + i]; };

    // Tested before the mono case, so mono to mono ends here and the mono branch can write row 1.
    // The gains are set for gain() alone, as apply copies on this path.
    if (in_ == out_) {
        path_ = Path::Identity;
        for (unsigned c = 0; c < in_; ++c)
            g(c, c) = 1.0f;
        return;
    }
    if (in_ == 1) {
        path_ = Path::MonoToFront;
        g(0, 0) = 1.0f;
        g(1, 0) = 1.0f;
        return;
    }
    path_ = Path::Matrix;
    const std::vector<Speaker> inLayout = defaultLayout(in_);
    if (out_ == 1) {
        // Average of the stereo fold: front pair at 1/2, folded channels at -3 dB of that.
        float sum = 0.0f;
        for (unsigned i = 0; i < in_; ++i) {
            const Side side = sideOf(inLayout[i]);
            const bool front = inLayout[i] == kFrontLeft || inLayout[i] == kFrontRight;
            const float weight = front ? 0.5f : (side == Side::Drop ? 0.0f : 0.5f * kMinus3dB);
            g(0, i) = weight;
            sum += weight;
        }
        // Stereo sums to exactly 1 and keeps its halves. 5.1 sums to about 2.06, so the front pair
        // drops to 0.243, the centre and back channels to 0.172, and the low-frequency channel
        // stays at 0.
        if (sum > 1.0f)
            for (unsigned i = 0; i < in_; ++i)
                g(0, i) /= sum;
        return;
    }
    const std::vector<Speaker> outLayout = defaultLayout(out_);
    std::vector<bool> folded(out_, false);
    for (unsigned i = 0; i < in_; ++i) {
        const auto same = std::find(outLayout.begin(), outLayout.end(), inLayout[i]);
        // Unknown channels must not match each other: with 20 channels in and 24 out, std::find
        // would send both unknown inputs to the first unknown output.
        if (same != outLayout.end() && inLayout[i] != kUnknownSpeaker) {
            g(unsigned(same - outLayout.begin()), i) = 1.0f;
            continue;
        }
        switch (sideOf(inLayout[i])) {
        case Side::Left: g(0, i) += kMinus3dB, folded[0] = true; break;
        case Side::Right: g(1, i) += kMinus3dB, folded[1] = true; break;
        case Side::Centre:
            g(0, i) += kMinus3dB;
            g(1, i) += kMinus3dB;
            folded[0] = folded[1] = true;
            break;
        case Side::Drop: break;
        }
    }
    // Rows without folded channels hold at most a single gain of 1 and need no scaling. For 5.1 to
    // stereo, each row sums to 1 + 0.707 + 0.707 = 2.414, leaving the front channel at 0.414 and
    // the centre and back channels at 0.293.
    for (unsigned o = 0; o < out_; ++o) {
        if (!folded[o])
            continue;
        float sum = 0.0f;
        for (unsigned i = 0; i < in_; ++i)
            sum += g(o, i);
        if (sum > 1.0f)
            for (unsigned i = 0; i < in_; ++i)
                g(o, i) /= sum;
    }
}

// Overwrites `out` rather than adding to it. The two buffers must not overlap, as memcpy forbids
// it and the other paths write output while input is still to be read.
void ChannelMatrix::apply(const float* in, std::size_t frames, float* out) const
{
    switch (path_) {
    case Path::Identity: std::memcpy(out, in, frames * in_ * sizeof(float)); return;
    case Path::MonoToFront:
        for (std::size_t f = 0; f < frames; ++f) {
            float* o = out + f * out_;
            o[0] = in[f];
            o[1] = in[f];
            // Clears the remaining channels, because a reused buffer still holds earlier samples.
            // With stereo output the range is empty.
            std::fill(o + 2, o + out_, 0.0f);
        }
        return;
    case Path::Matrix:
        for (std::size_t f = 0; f < frames; ++f) {
            const float* i = in + f * in_;
            float* o = out + f * out_;
            for (unsigned oc = 0; oc < out_; ++oc) {
                const float* row = gains_.data() + std::size_t(oc) * in_;
                float acc = 0.0f;
                for (unsigned ic = 0; ic < in_; ++ic)
                    acc += row[ic] * i[ic];
                o[oc] = acc;
            }
        }
        return;
    }
}

}  // namespace sonvelt::xaudio2
