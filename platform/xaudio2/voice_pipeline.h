// The per-voice signal path of the audio engine: reads source frames, converts them
// to float, maps channels, resamples to the output rate (libsoxr, streaming) and adds
// them into the pass's mix with the voice's gain. Configured on the thread that creates
// or reconfigures the voice; run on the processing thread only (one pass at a time),
// allocation-free once configured.
#pragma once

#include <cstddef>
#include <vector>

#include "sample_format.h"

typedef struct soxr* soxr_t;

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

    // An upper bound on the source frames the next pass reads: with this much queued
    // at the start of each pass the voice never runs dry. The first passes after
    // configure or reset also fill the resampler's delay.
    std::size_t framesForNextPass() const
    {
        const std::size_t filled = steadyPassFrames_ + consumedSinceReset_;
        return steadyPassFrames_ + (firstPassFrames_ > filled ? firstPassFrames_ - filled : 0);
    }
    bool resampling() const { return resampler_ != nullptr; }

    // Adds `quantum` output frames into `mix`, the gain moving linearly from
    // `fromGain` to `toGain` over the pass. Frames the source cannot supply are
    // silence. Answers the output frames that carried source data.
    std::size_t mixPass(FrameSource& source, float fromGain, float toGain, float* mix);

    // Forgets buffered signal (resampler history and pending output), as after a flush.
    void reset();

private:
    std::size_t gather(FrameSource& source, float* out, std::size_t frames);
    static void addScaled(float* mix, const float* in, std::size_t frames, unsigned channels, float from, float to,
                          std::size_t rampOffset, std::size_t rampLength);
    void measureFramesPerPass();

    SourceFormat format_;
    ChannelMatrix matrix_;
    unsigned outRate_ = 0;
    unsigned outChannels_ = 0;
    unsigned quantum_ = 0;
    double ratio_ = 1.0;  // output frames per input frame
    std::size_t firstPassFrames_ = 0;
    std::size_t steadyPassFrames_ = 0;
    std::size_t consumedSinceReset_ = 0;  // source frames, saturating at firstPassFrames_
    soxr_t resampler_ = nullptr;

    std::vector<float> converted_;  // one conversion chunk in source channels
    std::size_t convertedFrames_ = 0;
    std::vector<float> input_;  // mapped input awaiting the resampler (or the mix)
    std::size_t inputCapacity_ = 0;
    std::size_t inputPending_ = 0;
    std::vector<float> output_;  // resampled frames not mixed yet
    std::size_t outputCapacity_ = 0;
    std::size_t outputFrames_ = 0;
};

}  // namespace sonvelt::xaudio2
