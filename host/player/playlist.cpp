/*
 * Turns a list of audio files into timestamped PCM buffers, one segment at a time. enter() or
 * seekWithin() places the decoder, then fill() takes buffers from the feed and decodeInto() reads
 * into them, moving to the next file of the segment by itself. Running out of files or a failed
 * open sets decodeDone_, and filling stays off until the decoder is placed again; crossing into
 * another segment is left to the caller. Decoding records in entryFrame_ where each file began,
 * and the timeline queries read those entries back.
 */
#include "playlist.h"

#include <algorithm>

namespace sonvelt::player {

// files_ is declared before sampleType_, so front() reads the list already moved in; without a
// forced type the list must not be empty.
Playlist::Playlist(std::vector<std::unique_ptr<AudioFile>> files, std::optional<SampleType> forced, RunStatus& status,
                   std::function<void(const std::string&)> warn)
    : files_(std::move(files)), sampleType_(forced ? *forced : files_.front()->naturalType()), status_(status),
      warn_(std::move(warn)), entryFrame_(files_.size(), 0), warned_(files_.size(), false)
{
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Only neighbours are merged, which keeps the play order: stereo files at 44100, 44100,
        // 48000 and 44100 Hz give the segments [0,2), [2,3) and [3,4).
        if (segments_.empty() || segments_.back().rate != files_[i]->rate() ||
            segments_.back().channels != files_[i]->channels())
            segments_.push_back({i, i + 1, files_[i]->rate(), files_[i]->channels(), 0});
        else
            segments_.back().end = i + 1;
    }
}

std::size_t Playlist::bufferBytes(std::uint32_t bufferMs) const
{
    std::size_t capacity = 0;
    // At least one frame is counted even when the division gives 0. At 44100 Hz, 20 ms is 882
    // frames, or 3528 bytes for two channels of 2-byte samples.
    for (const auto& segment : segments_)
        capacity = std::max<std::size_t>(capacity, std::size_t(std::max(1u, segment.rate * bufferMs / 1000)) *
                                                       segment.channels * bytesPerSample(sampleType_));
    return capacity;
}

std::size_t Playlist::segmentOf(std::size_t file) const
{
    // The segments cover every file without gaps, so the search ends for any valid index; it has
    // no bound for others.
    std::size_t segment = 0;
    while (file >= segments_[segment].end)
        ++segment;
    return segment;
}

std::uint32_t Playlist::mediaTime(std::uint64_t frame) const
{
    const Segment& s = segments_[segment_];
    return s.baseMs + static_cast<std::uint32_t>(frame * 1000 / s.rate);
}

std::uint32_t Playlist::fileDuration(std::size_t file) const
{
    return static_cast<std::uint32_t>(files_[file]->frames() * 1000 / files_[file]->rate());
}

std::size_t Playlist::fileAt(std::uint32_t now) const
{
    const Segment& s = segments_[segment_];
    // decodeFile_ equals s.end once the segment is decoded, hence the clamp. The decoder runs
    // ahead of the clock, so the search walks back from it, and the signed difference keeps the
    // order right when media time wraps past 32 bits.
    std::size_t file = std::max(s.first, std::min(decodeFile_, s.end - 1));
    while (file > s.first && static_cast<std::int32_t>(now - fileStart(file)) < 0)
        --file;
    return file;
}

std::uint32_t Playlist::positionInFile(std::size_t file, std::uint32_t now) const
{
    const std::int32_t pos = static_cast<std::int32_t>(now - fileStart(file));
    const std::uint32_t at = static_cast<std::uint32_t>(std::max(pos, 0));
    return files_[file]->frames() > 0 ? std::min(at, fileDuration(file)) : at;
}

bool Playlist::enter(std::size_t segment, std::size_t file, std::uint64_t frame, std::uint32_t baseMs)
{
    segment_ = segment;
    segments_[segment].baseMs = baseMs;
    // Segment frames are counted from the start of this file, so decoding begins frame * 1000 /
    // rate ms after baseMs.
    entryFrame_[file] = 0;
    enteredUpTo_ = file;
    decodeFile_ = file;
    decodeDone_ = false;
    if (!openForDecoding(file))
        return false;
    if (frame != 0 && !files_[file]->seek(frame)) {
        status_.fail(kExitInput, "cannot seek in '" + files_[file]->path() + "'");
        return false;
    }
    decodeFrame_ = frame;
    return true;
}

bool Playlist::seekWithin(std::size_t file, std::uint64_t frame)
{
    // Files not reached yet get their start from the stated lengths: after a first file of 1000
    // frames and a second of 500, the third starts at 1500.
    for (std::size_t f = enteredUpTo_ + 1; f <= file; ++f)
        entryFrame_[f] = entryFrame_[f - 1] + files_[f - 1]->frames();
    decodeFile_ = file;
    // A backward seek lowers this mark too, so the starts of later files are worked out afresh.
    enteredUpTo_ = file;
    decodeDone_ = false;
    if (!openForDecoding(file))
        return false;
    if (!files_[file]->seek(frame)) {
        status_.fail(kExitInput, "cannot seek in '" + files_[file]->path() + "'");
        return false;
    }
    decodeFrame_ = entryFrame_[file] + frame;
    return true;
}

// Opens `file` for decoding, closing the one open before, so a playlist holds one
// descriptor however long it is.
bool Playlist::openForDecoding(std::size_t file)
{
    // openFile_ begins as the largest index, so the size check skips the close on the first call.
    if (openFile_ != file && openFile_ < files_.size())
        files_[openFile_]->close();
    openFile_ = file;
    std::string error;
    if (!files_[file]->open(error)) {
        status_.fail(kExitInput, error);
        decodeDone_ = true;
        return false;
    }
    return true;
}

bool Playlist::decodeInto(PcmBuffer& buffer, std::uint32_t bufferMs)
{
    const Segment& s = segments_[segment_];
    const std::uint32_t frameBytes = s.channels * bytesPerSample(sampleType_);
    const std::uint64_t frames = std::min<std::uint64_t>(std::max(1u, s.rate * bufferMs / 1000),
                                                         buffer.capacityBytes() / frameBytes);
    while (decodeFile_ < s.end && status_.ok()) {
        const std::uint64_t got = files_[decodeFile_]->read(sampleType_, buffer.data(), frames);
        if (got == 0) {
            const std::string shortfall = files_[decodeFile_]->shortfall();
            if (!shortfall.empty() && !warned_[decodeFile_]) {
                warned_[decodeFile_] = true;
                warn_("sonvelt-play: warning: " + shortfall);
            }
            if (++decodeFile_ < s.end) {
                // The start comes from the frames really decoded, so a file shorter than its
                // header said leaves no gap before the next.
                entryFrame_[decodeFile_] = decodeFrame_;
                enteredUpTo_ = decodeFile_;
                if (!openForDecoding(decodeFile_))
                    return false;
            }
            continue;
        }
        // Timestamps come from the frame count, so consecutive buffers meet exactly.
        const std::uint32_t start = mediaTime(decodeFrame_);
        decodeFrame_ += got;
        buffer.auxWord = 0;
        buffer.length = static_cast<std::uint32_t>(got * frameBytes);
        buffer.timestamp = start;
        // The difference of two rounded times keeps rounding from adding up: buffers of 1024
        // frames at 44100 Hz start at 0, 23, 46, 69, 92 and 116 ms, so the fifth lasts 24 ms.
        buffer.duration = mediaTime(decodeFrame_) - start;
        buffer.file = decodeFile_;
        buffer.stretch = stretch_;
        return true;
    }
    decodeDone_ = true;
    return false;
}

void Playlist::fill(StreamFeed& feed, std::size_t target, std::uint32_t bufferMs)
{
    while (!decodeDone_ && feed.readyCount() < target) {
        PcmBuffer* buffer = feed.acquire();
        // With no free buffer decodeDone_ stays false, so a later call carries on from the same
        // frame.
        if (buffer == nullptr)
            return;
        if (!decodeInto(*buffer, bufferMs)) {
            buffer->markSettled();
            buffer->release();
            return;
        }
        feed.publish(buffer);
    }
}

}  // namespace sonvelt::player
