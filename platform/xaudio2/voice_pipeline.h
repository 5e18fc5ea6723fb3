// The per-voice signal path of the audio engine: reads source frames, converts them
// to float, maps channels, resamples to the output rate (libsoxr, streaming) and adds
// them into the pass's mix with the voice's gain. Configured on the thread that creates
// or reconfigures the voice; run on the processing thread only (one pass at a time),
// allocation-free once configured.
//
// Input demand. A resampler hands out output only once it holds input beyond it (its
// look-ahead: half its filter, and with libsoxr a block of input as well). The
// pipeline keeps that look-ahead as a read-ahead of its own, taken once in the first
// pass after configure or reset, and from then on asks for exactly the input one pass
// of output stands for (quantum × source rate / output rate, rounded so the sum never
// drifts). So the input a voice asks for tracks the output it plays, a constant
// look-ahead apart, whatever the resampler's block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sample_format.h"

typedef struct soxr* soxr_t;
struct SpeexResamplerState_;

namespace sonvelt::xaudio2 {

// Contiguous source bytes at the read position of a voice's queue.
struct SourceSpan {
    const BYTE* data = nullptr;
    std::size_t frames = 0;  // 0: nothing queued
};

// What a pipeline reads from: the voice's buffer queue, or a benchmark's generator.
// Both calls come from the processing thread during mixPass.
class FrameSource {
public:
    virtual SourceSpan peek() = 0;
    virtual void advance(std::size_t frames) = 0;  // at most peek().frames

protected:
    ~FrameSource() = default;
};

// Which library resamples: libsoxr (block-wise, its filters through transforms), or
// the speexdsp resampler (a plain streaming FIR whose look-ahead is half its filter,
// for rates where no libsoxr filter is short enough).
enum class ResamplerLibrary { Soxr, Speex };

// One resampler set-up. libsoxr: quality recipe, phase response and band edges (0: the
// recipe's). speexdsp: `recipe` is its quality level (0 to 10), the rest unused; where
// the output rate is not a whole multiple of the input rate, speexdsp takes the input
// to the largest whole multiple below the output rate and libsoxr's low-quality recipe
// takes it from there (speexdsp's own fractional mode costs about ten times as much).
struct ResamplerSetup {
    const char* name;
    ResamplerLibrary library;
    unsigned long recipe;
    double phaseResponse;  // 0 minimum ... 50 linear
    double passbandEnd;    // fraction of the lower Nyquist frequency kept flat
    double stopbandBegin;  // where full rejection starts, same unit
};

// One streaming resampler of either library, or the two in a row, interleaved float in
// and out.
class Resampler {
public:
    Resampler() = default;
    ~Resampler() { destroy(); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when the library cannot build it (rates, channels, memory).
    bool create(const ResamplerSetup& setup, unsigned inRate, unsigned outRate, unsigned channels);
    void destroy();
    bool valid() const { return soxr_ != nullptr || speex_ != nullptr; }
    // Takes up to `inFrames` and hands out up to `outFrames`; answers what it took and
    // what it gave. Allocation-free.
    void process(const float* in, std::size_t inFrames, std::size_t* used, float* out, std::size_t outFrames,
                 std::size_t* produced);
    // Forgets the signal it holds, as if just created.
    void clear();

private:
    soxr_t soxr_ = nullptr;                  // the only stage, or the second after speex_
    SpeexResamplerState_* speex_ = nullptr;  // the only stage, or the first
    unsigned channels_ = 0;
    std::vector<float> middle_;  // between the two stages: frames the second has not taken
    std::size_t middleFrames_ = 0;
    std::size_t middlePending_ = 0;
};

// The set-up the pipeline chooses for `inRate` into `outRate` with passes of
// `quantum` output frames, and the look-ahead it needs then (source frames).
// Measured once per combination and remembered (thread-safe).
struct ResamplerChoice {
    const ResamplerSetup* setup = nullptr;  // null: no resampling, or no set-up works
    std::size_t lookaheadFrames = 0;
};
ResamplerChoice chooseResampler(unsigned inRate, unsigned outRate, unsigned quantum);

// The set-ups chooseResampler tries, in order of preference, cubic interpolation last;
// and the look-ahead (source frames) a set-up may need at `inRate` before the next one
// is tried (44.1, 48 and 96 kHz always take the first).
std::span<const ResamplerSetup> resamplerSetups();
std::size_t resamplerLookaheadBudget(unsigned inRate);

// The look-ahead (source frames) `setup` needs for `inRate` into `outRate` in passes of
// `quantum` frames, as chooseResampler measures it. `coarseSteps` sets how many of the
// measurement's small steps a scout takes at once; 1 walks every small step (the slow
// reference the faster walk must agree with). `calls`, when given, counts the steps fed
// to the resamplers. False when the set-up cannot be built, or as soon as the
// look-ahead is seen to exceed `giveUpAbove`.
inline constexpr std::size_t kLookaheadCoarseSteps = 16;
bool measureResamplerLookahead(const ResamplerSetup& setup, unsigned inRate, unsigned outRate, unsigned quantum,
                               std::size_t* lookahead, std::size_t coarseSteps = kLookaheadCoarseSteps,
                               std::size_t* calls = nullptr,
                               std::size_t giveUpAbove = std::numeric_limits<std::size_t>::max());

class VoicePipeline {
public:
    VoicePipeline() = default;
    ~VoicePipeline();
    VoicePipeline(const VoicePipeline&) = delete;
    VoicePipeline& operator=(const VoicePipeline&) = delete;

    // Sets the path up for `format` into `outRate` Hz, `outChannels` channels, passes
    // of `quantum` output frames. Sizes every buffer. False when the resampler cannot
    // be created.
    bool configure(const SourceFormat& format, unsigned outRate, unsigned outChannels, unsigned quantum);

    // The source frames the next pass reads: with this much queued at its start, the
    // pass plays a whole quantum. Without resampling one quantum; with it, what takes
    // the input read so far to (output played + one quantum) × rate ratio plus the
    // look-ahead, which the first pass after configure or reset takes as a whole.
    std::size_t framesForNextPass() const;
    bool resampling() const { return resampler_.valid(); }
    // The resampler's look-ahead the pipeline keeps (source frames; 0 without one).
    std::size_t lookaheadFrames() const { return lookahead_; }
    const char* resamplerName() const { return setup_ != nullptr ? setup_->name : "none"; }

    // Adds `quantum` output frames into `mix`, the gain moving linearly from
    // `fromGain` to `toGain` over the pass. Frames the source cannot supply are
    // silence. Answers the output frames that carried source data.
    std::size_t mixPass(FrameSource& source, float fromGain, float toGain, float* mix);

    // Forgets buffered signal (resampler history, read-ahead and pending output), as
    // after a flush; the next pass takes the read-ahead afresh.
    void reset();

private:
    std::size_t gather(FrameSource& source, float* out, std::size_t frames);
    static void addScaled(float* mix, const float* in, std::size_t frames, unsigned channels, float from, float to,
                          std::size_t rampOffset, std::size_t rampLength);

    SourceFormat format_;
    ChannelMatrix matrix_;
    unsigned outRate_ = 0;
    unsigned outChannels_ = 0;
    unsigned quantum_ = 0;
    const ResamplerSetup* setup_ = nullptr;
    std::size_t lookahead_ = 0;
    std::size_t lookaheadLimit_ = 0;  // how far lookahead_ may grow (room in input_)
    Resampler resampler_;

    // Since configure or reset: source frames read, output frames played.
    std::uint64_t consumed_ = 0;
    std::uint64_t produced_ = 0;

    std::vector<float> converted_;  // one conversion chunk in source channels
    std::size_t convertedFrames_ = 0;
    std::vector<float> input_;  // mapped input the resampler has not taken yet (or the mix)
    std::size_t inputCapacity_ = 0;
    std::size_t inputPending_ = 0;
    std::vector<float> output_;  // one pass of resampled frames
};

}  // namespace sonvelt::xaudio2
