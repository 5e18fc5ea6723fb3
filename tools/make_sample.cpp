// sonvelt-make-sample: writes the short sample the project plays (a gentle arpeggio
// over a held chord, faded in and out) with libsndfile. The container follows the
// file's extension (.wav, .flac, .ogg, ...). Single-threaded command-line tool.
//
//   sonvelt-make-sample OUT [SECONDS [RATE [CHANNELS]]]     (default 4 s, 48000 Hz, 2)
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The comparison is case-sensitive, and a missing or unknown extension falls back to 16-bit WAV:
// "take.FLAC" gets WAV content.
int formatFor(const std::string& path)
{
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (ext == "flac")
        return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (ext == "ogg")
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (ext == "opus")
        return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    if (ext == "aiff" || ext == "aif")
        return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

bool parsePositive(const char* text, double& out)
{
    // `end` equals `text` when nothing was parsed and must reach the terminator, so "" and "4s"
    // are both refused. NaN fails the last comparison.
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out > 0.0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The count is checked first, so argv[1] is not read when it is missing. Help exits with 0, a
    // wrong count with 2.
    if (argc < 2 || argc > 5 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "Usage: sonvelt-make-sample OUT [SECONDS [RATE [CHANNELS]]]\n");
        return argc < 2 || argc > 5 ? 2 : 0;
    }
    double seconds = 4.0;
    double rate = 48000.0;
    double channels = 2.0;
    if ((argc > 2 && !parsePositive(argv[2], seconds)) || (argc > 3 && !parsePositive(argv[3], rate)) ||
        (argc > 4 && !parsePositive(argv[4], channels))) {
        std::fprintf(stderr, "sonvelt-make-sample: SECONDS, RATE and CHANNELS are positive numbers\n");
        return 2;
    }
    const std::string path = argv[1];
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = formatFor(path);
    if (info.format == (SF_FORMAT_OGG | SF_FORMAT_OPUS))
        info.samplerate = 48000;  // Opus runs at 48 kHz
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // There is no handle after a failed open; with a null one, libsndfile reports the error of
        // that open.
        std::fprintf(stderr, "sonvelt-make-sample: cannot write '%s': %s\n", path.c_str(), sf_strerror(nullptr));
        return 1;
    }

    // A minor-ninth chord held under an arpeggio of its notes, a quarter second each.
    const double chord[] = {220.00, 261.63, 329.63, 392.00, 493.88};
    const double arpeggio[] = {440.00, 523.25, 659.25, 783.99, 987.77, 783.99, 659.25, 523.25};
    // Taken from `info`, not from the argument, so the Opus override also sets the length and
    // pitch: 4 s give 192000 frames whatever RATE was.
    const double fs = info.samplerate;
    const auto frames = static_cast<long long>(seconds * fs);
    // At most a quarter of the length, so the two fades cannot overlap: 0.3 s for a 4 s sample,
    // 0.1 s for one of 0.4 s.
    const double fade = std::min(0.3, seconds / 4.0);
    std::vector<float> block;
    const long long kBlock = 4096;
    for (long long start = 0; start < frames; start += kBlock) {
        // The last block may be shorter: 192000 frames are 46 full blocks and one of 3584.
        const long long n = std::min(kBlock, frames - start);
        block.assign(static_cast<std::size_t>(n * info.channels), 0.0f);
        for (long long i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / fs;
            double pad = 0.0;
            for (double f : chord)
                pad += std::sin(2.0 * M_PI * f * t);
            // Five sines reach at most 0.30 after this; with the lead's 0.25 the sum stays within
            // 0.55, clear of clipping.
            pad *= 0.06;
            const double step = 0.25;
            // Wraps around the table: at t = 2.6 s the step is 10, which gives note 2, 659.25 Hz.
            const auto note = static_cast<std::size_t>(t / step) % (sizeof(arpeggio) / sizeof(arpeggio[0]));
            const double within = std::fmod(t, step);
            // Rises over the first 2.5 ms, so a note does not start with a click, then decays to
            // about a tenth by the end of its step.
            const double pluck = std::exp(-within * 9.0) * std::min(1.0, within * 400.0);
            const double lead = 0.25 * pluck * std::sin(2.0 * M_PI * arpeggio[note] * t);
            double gain = 1.0;
            if (t < fade)
                gain = t / fade;
            else if (t > seconds - fade)
                gain = std::max(0.0, (seconds - t) / fade);
            // Even channels go from 0.7 at full pluck towards 1.0 as it decays, odd ones the other
            // way; mono keeps the full lead.
            for (int c = 0; c < info.channels; ++c) {
                // A little movement between the two sides.
                const double side = info.channels == 1 ? 1.0 : (c % 2 == 0 ? 1.0 - 0.3 * pluck : 0.7 + 0.3 * pluck);
                block[static_cast<std::size_t>(i * info.channels + c)] = static_cast<float>(gain * (pad + lead * side));
            }
        }
        // Counts frames, not samples, so it is compared with n without the channel factor.
        if (sf_writef_float(file, block.data(), n) != n) {
            std::fprintf(stderr, "sonvelt-make-sample: writing '%s' failed: %s\n", path.c_str(), sf_strerror(file));
            sf_close(file);
            return 1;
        }
    }
    sf_close(file);
    return 0;
}
