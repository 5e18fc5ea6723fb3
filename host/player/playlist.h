// The playlist and its segments: the files in play order, grouped into segments (runs
// of consecutive files with one rate and channel count, so one stream format each), the
// decoder's place in them, and the timeline that maps a segment's frames to the
// stream's media time. Decodes into the stream feed's buffers, stamped so consecutive
// buffers meet exactly. Used by the control thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_file.h"
#include "run_status.h"
#include "sample_type.h"
#include "stream_feed.h"

namespace sonvelt::player {

class Playlist {
public:
    // A run of consecutive files with one rate and channel count: one stream format.
    struct Segment {
        std::size_t first = 0;
        std::size_t end = 0;  // one past the last file
        std::uint32_t rate = 0;
        std::uint32_t channels = 0;
        std::uint32_t baseMs = 0;  // media time of the segment's first frame
    };

    // `forced`: the sample representation asked for (else the first file's natural
    // one); `warn` prints a warning line (a file that ended before its header said).
    Playlist(std::vector<std::unique_ptr<AudioFile>> files, std::optional<SampleType> forced, RunStatus& status,
             std::function<void(const std::string&)> warn);

    std::size_t size() const { return files_.size(); }
    AudioFile& file(std::size_t index) const { return *files_[index]; }
    const std::vector<std::unique_ptr<AudioFile>>& files() const { return files_; }
    SampleType sampleType() const { return sampleType_; }
    void setSampleType(SampleType type) { sampleType_ = type; }  // before the stream opens
    // Bytes of the largest buffer of `bufferMs` any segment needs.
    std::size_t bufferBytes(std::uint32_t bufferMs) const;

    const std::vector<Segment>& segments() const { return segments_; }
    std::size_t segment() const { return segment_; }
    const Segment& current() const { return segments_[segment_]; }
    std::size_t segmentOf(std::size_t file) const;

    // The timeline: media time of frame `frame` of the current segment, and where each
    // file of it starts.
    std::uint32_t mediaTime(std::uint64_t frame) const;
    std::uint32_t fileStart(std::size_t file) const { return mediaTime(entryFrame_[file]); }
    std::uint32_t fileDuration(std::size_t file) const;
    // The file of the current segment that media time `now` lies in, and the position
    // there (within its length when the file says how long it is).
    std::size_t fileAt(std::uint32_t now) const;
    std::uint32_t positionInFile(std::size_t file, std::uint32_t now) const;

    // Decodes from `frame` of `file` in `segment`, whose first frame is at media time
    // `baseMs`; false (the status says why) when the file cannot be opened or seeked.
    bool enter(std::size_t segment, std::size_t file, std::uint64_t frame, std::uint32_t baseMs);
    // Decodes from `frame` of `file`, a file of the current segment.
    bool seekWithin(std::size_t file, std::uint64_t frame);
    // Media time of the next frame to decode.
    std::uint32_t decodeTime() const { return mediaTime(decodeFrame_); }
    bool decodeDone() const { return decodeDone_; }

    // Numbers a new stretch of continuous feeding (after every jump of the player's:
    // seek, format change, loop); its buffers carry the number.
    std::uint32_t nextStretch() { return ++stretch_; }
    // Fills the feed's ready queue up to `target` buffers of `bufferMs` each.
    void fill(StreamFeed& feed, std::size_t target, std::uint32_t bufferMs);

    // --loop: times the playlist has begun.
    unsigned rounds() const { return rounds_; }
    void beginRound() { ++rounds_; }

private:
    bool openForDecoding(std::size_t file);
    bool decodeInto(PcmBuffer& buffer, std::uint32_t bufferMs);

    std::vector<std::unique_ptr<AudioFile>> files_;
    SampleType sampleType_;
    RunStatus& status_;
    std::function<void(const std::string&)> warn_;
    std::vector<Segment> segments_;

    // Decoder position: the file being decoded and the next frame, counted from the
    // start of the current segment.
    std::size_t segment_ = 0;
    std::size_t decodeFile_ = 0;
    std::size_t openFile_ = static_cast<std::size_t>(-1);  // the one file held open
    std::uint64_t decodeFrame_ = 0;
    bool decodeDone_ = false;
    std::vector<std::uint64_t> entryFrame_;  // per file: segment frame of its first frame
    std::size_t enteredUpTo_ = 0;            // files up to this index have an entry frame
    std::uint32_t stretch_ = 0;
    unsigned rounds_ = 1;
    std::vector<bool> warned_;  // per file: its shortfall was reported
};

}  // namespace sonvelt::player
