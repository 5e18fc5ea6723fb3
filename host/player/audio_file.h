// One input file decoded with libsndfile: its rate, channels and length, and reads of
// whole frames in the stream's sample representation (libsndfile converts). Used by
// the player's control thread only.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sample_type.h"

namespace sonvelt::player {

class AudioFile {
public:
    // Opens and checks `path`; null with a sentence in `error` (naming the file) when it
    // is missing, unreadable, not audio libsndfile reads, or outside what the output
    // plays (1,000 to 200,000 Hz, 1 to 64 channels).
    static std::unique_ptr<AudioFile> open(const std::string& path, std::string& error);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::string& path() const { return path_; }
    std::uint32_t rate() const { return static_cast<std::uint32_t>(info_.samplerate); }
    std::uint32_t channels() const { return static_cast<std::uint32_t>(info_.channels); }
    std::uint64_t frames() const { return info_.frames > 0 ? static_cast<std::uint64_t>(info_.frames) : 0; }
    bool seekable() const { return info_.seekable != 0; }
    std::string describe() const;  // "FLAC, 16-bit PCM, 44100 Hz, 2 ch"

    // The representation that carries this file's samples without loss where the
    // output allows: 16-bit for 8/16-bit sources, 32-bit for 24/32-bit integer ones,
    // float for float and lossy ones.
    SampleType naturalType() const;

    // Reads up to `frames` frames into `out` as `type`; answers the frames read (0 at
    // the end or on a read error).
    std::uint64_t read(SampleType type, void* out, std::uint64_t frames);
    // Moves the read position to `frame` from the start; false when the file cannot.
    bool seek(std::uint64_t frame);

private:
    AudioFile(std::string path, SNDFILE* file, const SF_INFO& info);
    std::uint64_t readFloatAsInteger(SampleType type, void* out, std::uint64_t frames);
    std::string path_;
    SNDFILE* file_;
    SF_INFO info_;
    std::vector<float> scratch_;
};

}  // namespace sonvelt::player
