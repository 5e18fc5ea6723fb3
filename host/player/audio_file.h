// One input of the playlist, decoded with libsndfile: its rate, channels and length,
// and reads of whole frames in the stream's sample representation (libsndfile
// converts). A regular file is checked up front (opened, read for its header, closed)
// and opened again only while it plays, so a long playlist holds one descriptor; a
// stream (standard input, a pipe, a device) cannot be opened twice and stays open from
// the check on. A file at a rate above what the output plays is converted with libsoxr
// to the highest rate it takes by halving. Used by the player's control thread only.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sample_type.h"

typedef struct soxr* soxr_t;

namespace sonvelt::player {

class AudioFile {
public:
    // Checks `path` ("-" is standard input); null with a sentence in `error` (naming
    // the file) when it is missing, unreadable, not audio libsndfile reads, or outside
    // what the output plays (from 1,000 Hz; 1 to 64 channels). A blocking open (a pipe
    // with no writer yet) returns early when a signal arrives; `error` then says so.
    static std::unique_ptr<AudioFile> check(const std::string& path, std::string& error);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Opens the file for decoding, positioned at its start (a stream: where it stands).
    // False with a sentence in `error` when it can no longer be read as checked.
    bool open(std::string& error);
    // Gives the descriptor back (regular files; a stream stays open).
    void close();
    // Can be opened again once played (false for a stream).
    bool reopenable() const { return !stream_; }

    const std::string& path() const { return path_; }
    const std::string& device() const { return deviceId_; }  // "dev:inode", for same-file checks
    std::uint32_t rate() const { return playRate_; }         // as played
    std::uint32_t sourceRate() const { return std::uint32_t(info_.samplerate); }
    bool converted() const { return playRate_ != sourceRate(); }
    std::uint32_t channels() const { return std::uint32_t(info_.channels); }
    // Length in frames at rate(); 0 when the file does not say (a stream).
    std::uint64_t frames() const;
    bool seekable() const { return info_.seekable != 0 && !stream_; }
    std::string describe() const;  // "FLAC, 16-bit PCM, 44100 Hz, 2 ch"
    // What the file is called for the sound server's mixer: "Artist - Title" from its
    // tags, else its file name.
    const std::string& title() const { return title_; }

    // The representation that carries this file's samples without loss where the
    // output allows: 16-bit for 8/16-bit sources, 32-bit for 24/32-bit integer ones,
    // float for float and lossy ones (and for converted rates).
    SampleType naturalType() const;

    // Reads up to `frames` frames into `out` as `type`; answers the frames read (0 at
    // the end or on a read error).
    std::uint64_t read(SampleType type, void* out, std::uint64_t frames);
    // Moves the read position to `frame` (at rate()) from the start; false when the
    // file cannot.
    bool seek(std::uint64_t frame);
    // After read() answered 0: a sentence saying what was missing when the data ended
    // before the length the header gives (or a read error ended it), else "".
    std::string shortfall() const;

private:
    AudioFile(std::string path, SNDFILE* file, const SF_INFO& info, bool stream, std::string deviceId);
    std::uint64_t readSource(SampleType type, void* out, std::uint64_t frames);
    std::uint64_t readConverted(SampleType type, void* out, std::uint64_t frames);
    void resetConversion();
    void toInteger(SampleType type, const float* in, void* out, std::size_t samples);

    std::string path_;
    SNDFILE* file_ = nullptr;  // null while closed
    SF_INFO info_{};
    bool stream_ = false;
    std::string deviceId_;
    std::string title_;
    std::uint32_t playRate_ = 0;
    std::uint64_t sourcePosition_ = 0;  // source frames read since the start
    bool readFailed_ = false;
    std::string readError_;
    soxr_t resampler_ = nullptr;
    bool resamplerFlushed_ = false;  // the resampler has given out its tail
    bool inputEnded_ = false;        // the source has no more frames
    std::vector<float> pending_;     // source frames the resampler has not taken yet
    std::size_t pendingFrames_ = 0;
    std::size_t pendingOffset_ = 0;
    std::vector<float> scratch_;
    std::vector<float> converted_;
};

}  // namespace sonvelt::player
