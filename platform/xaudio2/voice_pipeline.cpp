// Conversion, channel mapping, resampling and mixing of one source voice.
#include "voice_pipeline.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonvelt::xaudio2 {

namespace {

// 20-bit quality: well past what the 16- and 24-bit sources need audibly, and cheap
// enough for hundreds of voices' worth of real time on one core.
constexpr unsigned long kResamplerQuality = SOXR_HQ;
constexpr std::size_t kConvertChunkFrames = 256;

soxr_t createResampler(unsigned inRate, unsigned outRate, unsigned channels)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(kResamplerQuality, 0);
    // One thread: the resampler runs inside our processing thread, never beside it.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t resampler = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        soxr_delete(resampler);
        return nullptr;
    }
    return resampler;
}

}  // namespace

VoicePipeline::~VoicePipeline() { soxr_delete(resampler_); }

bool VoicePipeline::configure(const SourceFormat& format, unsigned outRate, unsigned outChannels, unsigned quantum)
{
    soxr_delete(resampler_);
    resampler_ = nullptr;
    format_ = format;
    outRate_ = outRate;
    outChannels_ = outChannels;
    quantum_ = quantum;
    matrix_.configure(format.channels, outChannels);
    ratio_ = double(outRate) / double(format.sampleRate);

    convertedFrames_ = kConvertChunkFrames;
    converted_.assign(convertedFrames_ * format.channels, 0.0f);
    inputPending_ = 0;
    outputFrames_ = 0;
    consumedSinceReset_ = 0;
    if (format.sampleRate == outRate) {
        inputCapacity_ = quantum;
        input_.assign(inputCapacity_ * outChannels, 0.0f);
        output_.clear();
        outputCapacity_ = 0;
        firstPassFrames_ = steadyPassFrames_ = quantum;
        return true;
    }
    resampler_ = createResampler(format.sampleRate, outRate, outChannels);
    if (resampler_ == nullptr)
        return false;
    inputCapacity_ = std::size_t(std::ceil(quantum / ratio_)) + 2;
    input_.assign(inputCapacity_ * outChannels, 0.0f);
    outputCapacity_ = 4 * std::size_t(quantum) + 64;
    output_.assign(outputCapacity_ * outChannels, 0.0f);
    measureFramesPerPass();
    return steadyPassFrames_ > 0;
}

// How much input the pass loop of mixPass consumes is a matter of counts only (the
// resampler's output count does not depend on the signal), so running the same loop on
// a scratch resampler over silence gives the exact consumption of every pass; the
// first pass also fills the resampler's delay; the largest of the following passes
// bounds the steady state.
void VoicePipeline::measureFramesPerPass()
{
    firstPassFrames_ = steadyPassFrames_ = 0;
    soxr_t probe = createResampler(format_.sampleRate, outRate_, outChannels_);
    if (probe == nullptr)
        return;
    std::vector<float> silence(inputCapacity_ * outChannels_, 0.0f);
    std::vector<float> sink(outputCapacity_ * outChannels_, 0.0f);
    std::size_t fifo = 0;
    std::size_t largest = 0;
    for (int pass = 0; pass < 64; ++pass) {
        std::size_t consumed = 0;
        for (int step = 0; fifo < quantum_ && step < 1000; ++step) {
            std::size_t want = std::size_t(std::ceil(double(quantum_ - fifo) / ratio_));
            want = std::clamp<std::size_t>(want, 1, inputCapacity_);
            std::size_t used = 0, produced = 0;
            soxr_process(probe, silence.data(), want, &used, sink.data(), outputCapacity_ - fifo, &produced);
            consumed += used;
            fifo += produced;
            if (used == 0 && produced == 0)
                break;
        }
        fifo -= std::min<std::size_t>(fifo, quantum_);
        if (pass == 0)
            firstPassFrames_ = consumed + 2;
        else
            largest = std::max(largest, consumed);
    }
    soxr_delete(probe);
    steadyPassFrames_ = largest + 2;
}

void VoicePipeline::reset()
{
    consumedSinceReset_ = 0;
    inputPending_ = 0;
    outputFrames_ = 0;
    if (resampler_ != nullptr)
        soxr_clear(resampler_);
}

std::size_t VoicePipeline::gather(FrameSource& source, float* out, std::size_t frames)
{
    std::size_t done = 0;
    while (done < frames) {
        const SourceSpan span = source.peek();
        if (span.frames == 0)
            break;
        const std::size_t n = std::min({span.frames, frames - done, convertedFrames_});
        convertToFloat(format_, span.data, n, converted_.data());
        matrix_.apply(converted_.data(), n, out + done * outChannels_);
        source.advance(n);
        done += n;
    }
    consumedSinceReset_ = std::min(consumedSinceReset_ + done, firstPassFrames_);
    return done;
}

void VoicePipeline::addScaled(float* mix, const float* in, std::size_t frames, unsigned channels, float from, float to,
                              std::size_t rampOffset, std::size_t rampLength)
{
    if (from == to) {
        const std::size_t samples = frames * channels;
        for (std::size_t i = 0; i < samples; ++i)
            mix[i] += to * in[i];
        return;
    }
    const float step = (to - from) / float(rampLength);
    for (std::size_t f = 0; f < frames; ++f) {
        const float gain = from + step * float(rampOffset + f + 1);
        for (unsigned c = 0; c < channels; ++c)
            mix[f * channels + c] += gain * in[f * channels + c];
    }
}

std::size_t VoicePipeline::mixPass(FrameSource& source, float fromGain, float toGain, float* mix)
{
    if (resampler_ == nullptr) {
        const std::size_t got = gather(source, input_.data(), quantum_);
        addScaled(mix, input_.data(), got, outChannels_, fromGain, toGain, 0, quantum_);
        return got;
    }
    for (int step = 0; outputFrames_ < quantum_ && step < 1000; ++step) {
        std::size_t want = std::size_t(std::ceil(double(quantum_ - outputFrames_) / ratio_));
        want = std::clamp<std::size_t>(want, 1, inputCapacity_);
        if (inputPending_ < want)
            inputPending_ += gather(source, input_.data() + inputPending_ * outChannels_, want - inputPending_);
        if (inputPending_ == 0)
            break;  // the source ran dry; what the resampler holds comes with later input
        std::size_t used = 0, produced = 0;
        soxr_process(resampler_, input_.data(), inputPending_, &used, output_.data() + outputFrames_ * outChannels_,
                     outputCapacity_ - outputFrames_, &produced);
        if (used > 0 && used < inputPending_)
            std::memmove(input_.data(), input_.data() + used * outChannels_,
                         (inputPending_ - used) * outChannels_ * sizeof(float));
        inputPending_ -= used;
        outputFrames_ += produced;
        if (used == 0 && produced == 0)
            break;
    }
    const std::size_t got = std::min<std::size_t>(outputFrames_, quantum_);
    addScaled(mix, output_.data(), got, outChannels_, fromGain, toGain, 0, quantum_);
    outputFrames_ -= got;
    if (outputFrames_ > 0)
        std::memmove(output_.data(), output_.data() + got * outChannels_, outputFrames_ * outChannels_ * sizeof(float));
    return got;
}

}  // namespace sonvelt::xaudio2
