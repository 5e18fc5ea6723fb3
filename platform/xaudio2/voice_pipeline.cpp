// Conversion, channel mapping, resampling and mixing of one source voice.
#include "voice_pipeline.h"

#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace sonvelt::xaudio2 {

namespace {

constexpr std::size_t kConvertChunkFrames = 256;

// Set-ups in order of preference. All are linear phase, so a waveform keeps its shape
// and its timing. The first keeps libsoxr's high quality (20-bit precision, flat to
// 91% of the lower Nyquist frequency) and lets full rejection begin 5% above Nyquist
// instead of at it: what that lets through lies above 95% of Nyquist (above 20.9 kHz
// at 44.1 kHz), and the shorter filter fits the smallest transform, which cuts the
// look-ahead from about 21 ms to under 5 ms at 44.1 and 96 kHz. The second trades band
// width for a shorter filter at rates where the first needs more.
//
// Every libsoxr filter of useful quality needs about a hundred source frames of
// look-ahead (half its filter and a transform's block), which below about 24 kHz is
// more than the budget (12 ms at 8 kHz even for its low-quality recipe, which is also
// 2 dB down at 80% of Nyquist). There the speexdsp resampler plays: a windowed-sinc
// FIR that needs only half its filter ahead, at the highest of its quality levels that
// fits the budget; where the ratio is not whole, behind it libsoxr's low-quality
// recipe from the largest whole multiple of the rate (11.025 kHz: 44.1 kHz; its
// look-ahead there is half a millisecond and its pass band far above the signal's).
// Measured with tones (level, look-ahead, flat to, images and noise, cost of a pass):
// 22.05 kHz level 8, 4.2 ms, 90% of Nyquist, -109 dB, 16 us; 16 kHz level 7, 4 ms,
// 90%, -108 dB, 9 us; 11.025 kHz level 5, 4.4 ms, 90%, -94 dB, 9 us; 8 kHz level 4,
// 4 ms, 85%, -86 dB, 5 us (44.1 kHz's high quality: 7 us);
// 1 kHz level 0, 4 ms, 50%, -64 dB. Where nothing fits the budget, the least look-ahead
// within kLookaheadCapSeconds plays; cubic interpolation (two frames, weak image
// rejection) only when nothing else does.
constexpr ResamplerSetup kSetups[] = {
    {"high quality", ResamplerLibrary::Soxr, SOXR_HQ, 50.0, 0.0, 1.05},
    {"high quality, 80% band", ResamplerLibrary::Soxr, SOXR_HQ, 50.0, 0.8, 1.1},
    {"speexdsp 10", ResamplerLibrary::Speex, 10, 0, 0, 0},
    {"speexdsp 9", ResamplerLibrary::Speex, 9, 0, 0, 0},
    {"speexdsp 8", ResamplerLibrary::Speex, 8, 0, 0, 0},
    {"speexdsp 7", ResamplerLibrary::Speex, 7, 0, 0, 0},
    {"speexdsp 6", ResamplerLibrary::Speex, 6, 0, 0, 0},
    {"speexdsp 5", ResamplerLibrary::Speex, 5, 0, 0, 0},
    {"low quality", ResamplerLibrary::Soxr, SOXR_LQ, 50.0, 0.0, 0.0},
    {"speexdsp 4", ResamplerLibrary::Speex, 4, 0, 0, 0},
    {"speexdsp 3", ResamplerLibrary::Speex, 3, 0, 0, 0},
    {"speexdsp 2", ResamplerLibrary::Speex, 2, 0, 0, 0},
    {"speexdsp 1", ResamplerLibrary::Speex, 1, 0, 0, 0},
    {"speexdsp 0", ResamplerLibrary::Speex, 0, 0, 0, 0},
    {"cubic", ResamplerLibrary::Soxr, SOXR_QQ, 50.0, 0.0, 0.0},
};

// Rates that always get the first set-up, whatever their look-ahead.
bool commonRate(unsigned rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

// The look-ahead a set-up may take before a less preferred one is tried.
constexpr double kLookaheadBudgetSeconds = 0.0045;
// The most look-ahead a filter may take; beyond it only cubic interpolation plays.
constexpr double kLookaheadCapSeconds = 0.025;
// Source frames added to libsoxr's measured look-ahead: its output count drifts by a
// fraction of a source frame over long runs (its phase is a floating-point sum; at
// 8 kHz a pass every five seconds came up eight output frames short without it). The
// speexdsp resampler keeps its phase as a whole fraction and does not drift.
constexpr std::size_t kLookaheadMarginFrames = 2;
// Room for the look-ahead to grow on the processing thread (without allocating) if a
// pass still comes up short with all its input read.
constexpr std::size_t kLookaheadGrowthFrames = 32;

}  // namespace

namespace {

soxr_t createSoxr(const ResamplerSetup& setup, unsigned inRate, unsigned outRate, unsigned channels)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(setup.recipe, 0);
    quality.phase_response = setup.phaseResponse;
    if (setup.passbandEnd > 0)
        quality.passband_end = setup.passbandEnd;
    if (setup.stopbandBegin > 0)
        quality.stopband_begin = setup.stopbandBegin;
    // One thread: the resampler runs inside our processing thread, never beside it.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // The smallest transforms: the block the resampler waits for is the transform
    // less the filter, so small transforms mean a short look-ahead.
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;
    soxr_t resampler = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        soxr_delete(resampler);
        return nullptr;
    }
    return resampler;
}

// The second stage behind speexdsp where the ratio is not whole (see ResamplerSetup).
constexpr ResamplerSetup kSecondStage = {"low quality", ResamplerLibrary::Soxr, SOXR_LQ, 50.0, 0.0, 0.0};
// Frames the buffer between the two stages holds; a call runs the stages in turns.
constexpr std::size_t kMiddleFrames = 1024;

}  // namespace

bool Resampler::create(const ResamplerSetup& setup, unsigned inRate, unsigned outRate, unsigned channels)
{
    destroy();
    channels_ = channels;
    if (setup.library == ResamplerLibrary::Soxr) {
        soxr_ = createSoxr(setup, inRate, outRate, channels);
        return soxr_ != nullptr;
    }
    // A whole ratio for speexdsp: its direct mode, one fixed filter per phase.
    const unsigned multiple = outRate > inRate ? outRate / inRate : 1;
    const unsigned middleRate = inRate * multiple;
    if (middleRate != outRate) {
        middle_.assign(kMiddleFrames * channels, 0.0f);
        middleFrames_ = kMiddleFrames;
        soxr_ = createSoxr(kSecondStage, middleRate, outRate, channels);
        if (soxr_ == nullptr) {
            destroy();
            return false;
        }
    }
    int error = RESAMPLER_ERR_SUCCESS;
    speex_ = speex_resampler_init(channels, inRate, middleRate, int(setup.recipe), &error);
    if (speex_ == nullptr || error != RESAMPLER_ERR_SUCCESS) {
        destroy();
        return false;
    }
    // Output frame 0 stands for input frame 0, not for the half filter of zeros the
    // resampler starts with.
    speex_resampler_skip_zeros(speex_);
    return true;
}

void Resampler::destroy()
{
    soxr_delete(soxr_);
    soxr_ = nullptr;
    if (speex_ != nullptr)
        speex_resampler_destroy(speex_);
    speex_ = nullptr;
    middle_.clear();
    middleFrames_ = middlePending_ = 0;
}

void Resampler::process(const float* in, std::size_t inFrames, std::size_t* used, float* out, std::size_t outFrames,
                        std::size_t* produced)
{
    *used = *produced = 0;
    auto speex = [this](const float* from, std::size_t fromFrames, std::size_t* taken, float* to, std::size_t toFrames,
                        std::size_t* given) {
        spx_uint32_t inLength = spx_uint32_t(fromFrames), outLength = spx_uint32_t(toFrames);
        if (speex_resampler_process_interleaved_float(speex_, from, &inLength, to, &outLength) != RESAMPLER_ERR_SUCCESS)
            inLength = outLength = 0;
        *taken = inLength;
        *given = outLength;
    };
    if (speex_ == nullptr) {
        if (soxr_ != nullptr)
            soxr_process(soxr_, in, inFrames, used, out, outFrames, produced);
        return;
    }
    if (soxr_ == nullptr) {
        speex(in, inFrames, used, out, outFrames, produced);
        return;
    }
    // Two stages: fill the middle from the input, empty it into the output, until
    // neither moves.
    for (;;) {
        std::size_t taken = 0, given = 0;
        if (*used < inFrames && middlePending_ < middleFrames_)
            speex(in + *used * channels_, inFrames - *used, &taken, middle_.data() + middlePending_ * channels_,
                  middleFrames_ - middlePending_, &given);
        *used += taken;
        middlePending_ += given;
        std::size_t drained = 0, made = 0;
        soxr_process(soxr_, middle_.data(), middlePending_, &drained, out + *produced * channels_,
                     outFrames - *produced, &made);
        if (drained > 0 && drained < middlePending_)
            std::memmove(middle_.data(), middle_.data() + drained * channels_,
                         (middlePending_ - drained) * channels_ * sizeof(float));
        middlePending_ -= drained;
        *produced += made;
        if (*produced == outFrames || (taken == 0 && given == 0 && drained == 0 && made == 0))
            return;
    }
}

void Resampler::clear()
{
    if (soxr_ != nullptr)
        soxr_clear(soxr_);
    if (speex_ != nullptr) {
        speex_resampler_reset_mem(speex_);
        speex_resampler_skip_zeros(speex_);
    }
    middlePending_ = 0;
}

namespace {

// Source frames the pipeline must have read once `outputFrames` have been played.
std::uint64_t inputFor(std::uint64_t outputFrames, unsigned inRate, unsigned outRate)
{
    return (outputFrames * inRate + outRate - 1) / outRate;
}

}  // namespace

// How far ahead of the smooth demand (inputFor) the resampler's input must run so that
// every pass gets a whole quantum. How much output the resampler hands out depends
// only on how much input it has taken, not on the signal or the channel count, so a
// mono resampler fed silence in small steps shows, for each pass, the input it first
// completes that pass with; the look-ahead is the largest excess over two seconds of
// passes, plus a margin for the slow drift of the resampler's output count (at 8 kHz a
// pass every five seconds came up eight output frames short without it). Answers false
// when the set-up cannot be created for these rates.
//
// Small steps all the way cost tens of millions of instructions at the first resampled
// voice of a process (a resampler call per 1/16 ms of input). So a scout resampler
// runs ahead in steps of `coarseSteps` small steps, and the measuring one follows in
// the same large steps wherever the scout's step completes no pass; only across a step
// that does, it goes in small steps. Both have then taken the same input, so they hand
// out the same output and the answer is the one small steps all the way would give.
// `coarseSteps` 1 is that plain walk.
bool measureResamplerLookahead(const ResamplerSetup& setup, unsigned inRate, unsigned outRate, unsigned quantum,
                               std::size_t* lookahead, std::size_t coarseSteps, std::size_t* calls,
                               std::size_t giveUpAbove)
{
    constexpr std::uint64_t kPasses = 200;
    const std::size_t step = std::max(1u, inRate / 16000);  // over-estimates by under 1/16 ms
    // Only speexdsp alone, at a whole ratio, keeps its phase exactly.
    const bool exact = setup.library == ResamplerLibrary::Speex && outRate % inRate == 0;
    const std::size_t margin = exact ? 0 : kLookaheadMarginFrames;
    // A scout pays only where a pass takes several of its steps.
    const std::size_t passInput = std::max<std::size_t>(1, std::size_t(inputFor(quantum, inRate, outRate)));
    std::size_t coarse = step * std::max<std::size_t>(1, coarseSteps);
    if (coarse * 4 > passInput)
        coarse = step;
    std::vector<float> silence(coarse, 0.0f);  // before the probes: out of memory leaks nothing
    std::vector<float> sink(std::size_t(quantum) * 4 + std::max<std::size_t>(64, coarse * 2), 0.0f);
    Resampler probe, scout;
    if (!probe.create(setup, inRate, outRate, 1) || (coarse > step && !scout.create(setup, inRate, outRate, 1)))
        return false;
    // Feeds `frames` of silence and collects all the output they complete.
    auto feed = [&](Resampler& resampler, std::size_t frames, std::uint64_t& in, std::uint64_t& out) {
        std::size_t used = 0, produced = 0;
        if (calls != nullptr)
            ++*calls;
        resampler.process(silence.data(), frames, &used, sink.data(), sink.size(), &produced);
        in += used;
        out += produced;
        for (;;) {
            std::size_t more = 0, none = 0;
            resampler.process(silence.data(), 0, &none, sink.data(), sink.size(), &more);
            if (more == 0)
                break;
            out += more;
        }
    };
    std::uint64_t in = 0, out = 0, pass = 0, scoutIn = 0, scoutOut = 0;
    std::int64_t largest = 0;
    const std::uint64_t limit = inputFor(kPasses * quantum, inRate, outRate) * 4 + 100000;
    while (pass < kPasses && in < limit) {
        if (coarse > step) {
            feed(scout, coarse, scoutIn, scoutOut);
            if (scoutOut < (pass + 1) * quantum) {
                feed(probe, coarse, in, out);  // no pass completes in this step
                continue;
            }
        }
        // Small steps across the step that completes a pass, up to where the scout is.
        const std::uint64_t until = coarse > step ? scoutIn : in + step;
        while (in < until && pass < kPasses) {
            const std::uint64_t before = in;
            feed(probe, std::min<std::uint64_t>(step, until - in), in, out);
            while (pass < kPasses && out >= (pass + 1) * quantum) {
                const std::int64_t excess = std::int64_t(in) -
                                            std::int64_t(inputFor((pass + 1) * quantum, inRate, outRate));
                largest = std::max(largest, excess);
                ++pass;
            }
            if (std::uint64_t(largest) + margin > giveUpAbove)
                return false;  // it only grows
            if (in == before)
                break;  // takes no more input: the limit check ends the walk
        }
        if (coarse > step && pass < kPasses && in != scoutIn)  // they parted: walk plainly
            return measureResamplerLookahead(setup, inRate, outRate, quantum, lookahead, 1, calls, giveUpAbove);
    }
    if (pass < kPasses)
        return false;
    *lookahead = std::size_t(largest) + margin;
    return true;
}

std::span<const ResamplerSetup> resamplerSetups() { return kSetups; }

std::size_t resamplerLookaheadBudget(unsigned inRate) { return std::size_t(kLookaheadBudgetSeconds * inRate); }

ResamplerChoice chooseResampler(unsigned inRate, unsigned outRate, unsigned quantum)
{
    if (inRate == outRate || inRate == 0 || outRate == 0 || quantum == 0)
        return {};
    static std::mutex mutex;
    static std::map<std::tuple<unsigned, unsigned, unsigned>, ResamplerChoice> chosen;
    const auto key = std::make_tuple(inRate, outRate, quantum);
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = chosen.find(key); it != chosen.end())
        return it->second;

    const std::size_t budget = resamplerLookaheadBudget(inRate);
    const std::size_t cap = std::size_t(kLookaheadCapSeconds * inRate);
    const ResamplerSetup& cubic = kSetups[std::size(kSetups) - 1];
    const std::size_t noLimit = std::numeric_limits<std::size_t>::max();
    ResamplerChoice best;
    // The first set-up that fits the budget. A walk stops as soon as its look-ahead
    // passes what it must stay under, so set-ups that cannot win cost little.
    for (const ResamplerSetup& setup : kSetups) {
        std::size_t lookahead = 0;
        if (&setup != &cubic &&
            measureResamplerLookahead(setup, inRate, outRate, quantum, &lookahead, kLookaheadCoarseSteps, nullptr,
                                      commonRate(inRate) ? noLimit : budget)) {
            best = {&setup, lookahead};
            break;
        }
    }
    // None does: the least look-ahead within the cap (the first of equals), else cubic
    // interpolation.
    if (best.setup == nullptr) {
        for (const ResamplerSetup& setup : kSetups) {
            const std::size_t limit = best.setup == nullptr ? cap : best.lookaheadFrames - 1;
            std::size_t lookahead = 0;
            if (&setup != &cubic && measureResamplerLookahead(setup, inRate, outRate, quantum, &lookahead,
                                                              kLookaheadCoarseSteps, nullptr, limit))
                best = {&setup, lookahead};
        }
    }
    if (std::size_t lookahead = 0;
        best.setup == nullptr && measureResamplerLookahead(cubic, inRate, outRate, quantum, &lookahead))
        best = {&cubic, lookahead};
    chosen[key] = best;
    return best;
}

VoicePipeline::~VoicePipeline() = default;

bool VoicePipeline::configure(const SourceFormat& format, unsigned outRate, unsigned outChannels, unsigned quantum)
{
    resampler_.destroy();
    setup_ = nullptr;
    lookahead_ = 0;
    lookaheadLimit_ = 0;
    format_ = format;
    outRate_ = outRate;
    outChannels_ = outChannels;
    quantum_ = quantum;
    matrix_.configure(format.channels, outChannels);

    convertedFrames_ = kConvertChunkFrames;
    converted_.assign(convertedFrames_ * format.channels, 0.0f);
    inputPending_ = 0;
    consumed_ = produced_ = 0;
    if (format.sampleRate == outRate) {
        inputCapacity_ = quantum;
        input_.assign(inputCapacity_ * outChannels, 0.0f);
        output_.clear();
        return true;
    }
    const ResamplerChoice choice = chooseResampler(format.sampleRate, outRate, quantum);
    if (choice.setup == nullptr)
        return false;
    if (!resampler_.create(*choice.setup, format.sampleRate, outRate, outChannels))
        return false;
    setup_ = choice.setup;
    lookahead_ = choice.lookaheadFrames;
    // The first pass reads the look-ahead and one pass's input; later ones one pass's.
    inputCapacity_ = std::size_t(inputFor(quantum, format.sampleRate, outRate)) + 2 + lookahead_ +
                     kLookaheadGrowthFrames;
    lookaheadLimit_ = lookahead_ + kLookaheadGrowthFrames;
    input_.assign(inputCapacity_ * outChannels, 0.0f);
    output_.assign(std::size_t(quantum) * outChannels, 0.0f);
    return true;
}

std::size_t VoicePipeline::framesForNextPass() const
{
    if (!resampler_.valid())
        return quantum_;
    const std::uint64_t target = inputFor(produced_ + quantum_, format_.sampleRate, outRate_) + lookahead_;
    return target > consumed_ ? std::size_t(target - consumed_) : 0;
}

void VoicePipeline::reset()
{
    consumed_ = produced_ = 0;
    inputPending_ = 0;
    resampler_.clear();
}

std::size_t VoicePipeline::gather(FrameSource& source, float* out, std::size_t frames)
{
    // With as many channels in as out the matrix is the identity: convert in place.
    const bool direct = matrix_.inChannels() == matrix_.outChannels();
    std::size_t done = 0;
    while (done < frames) {
        const SourceSpan span = source.peek();
        if (span.frames == 0)
            break;
        if (direct) {
            const std::size_t n = std::min(span.frames, frames - done);
            convertToFloat(format_, span.data, n, out + done * outChannels_);
            source.advance(n);
            done += n;
            continue;
        }
        const std::size_t n = std::min({span.frames, frames - done, convertedFrames_});
        convertToFloat(format_, span.data, n, converted_.data());
        matrix_.apply(converted_.data(), n, out + done * outChannels_);
        source.advance(n);
        done += n;
    }
    consumed_ += done;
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
    if (!resampler_.valid()) {
        const std::size_t got = gather(source, input_.data(), quantum_);
        addScaled(mix, input_.data(), got, outChannels_, fromGain, toGain, 0, quantum_);
        return got;
    }
    // Read what this pass stands for (the first pass after a reset: the look-ahead as
    // well), hand all of it to the resampler, and take one quantum out.
    const std::size_t wanted = std::min(framesForNextPass(), inputCapacity_ - inputPending_);
    const std::size_t read = gather(source, input_.data() + inputPending_ * outChannels_, wanted);
    inputPending_ += read;
    std::size_t got = 0;
    for (int step = 0; got < quantum_ && step < 64; ++step) {
        std::size_t used = 0, produced = 0;
        resampler_.process(input_.data(), inputPending_, &used, output_.data() + got * outChannels_, quantum_ - got,
                           &produced);
        if (used > 0 && used < inputPending_)
            std::memmove(input_.data(), input_.data() + used * outChannels_,
                         (inputPending_ - used) * outChannels_ * sizeof(float));
        inputPending_ -= used;
        got += produced;
        if (used == 0 && produced == 0)
            break;  // short of input: the source ran dry; the rest comes with later input
    }
    if (got < quantum_ && read == wanted && lookahead_ < lookaheadLimit_) {
        // Short with all its input: the measured look-ahead was not enough. Keep more
        // from now on (what this pass lacked, in source frames, and one more).
        const std::size_t lacking = std::size_t(inputFor(quantum_ - got, format_.sampleRate, outRate_)) + 1;
        lookahead_ = std::min(lookahead_ + lacking, lookaheadLimit_);
    }
    addScaled(mix, output_.data(), got, outChannels_, fromGain, toGain, 0, quantum_);
    produced_ += got;
    return got;
}

}  // namespace sonvelt::xaudio2
