/*
 * Reads audio files and pipes through libsndfile and gives out frames as Float32, Int16 or Int32,
 * with soxr changing the rate where needed. check validates a path and builds the object; a
 * regular file is then closed until open, while a stream keeps its one descriptor throughout. read
 * goes either straight to the source or through the resampler, and both ways advance
 * sourcePosition_, counted in source frames. open and seek reset that position together with the
 * conversion state, and shortfall compares it with the header's promise once reading has ended.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "stop_signals.h"

namespace sonvelt::player {
namespace {

constexpr int kMinRate = 1000;
// Not a limit for refusing files: the constructor halves a higher source rate until it fits.
constexpr int kMaxRate = 200000;
constexpr int kMaxChannels = 64;
constexpr std::uint64_t kChunkFrames = 4096;  // source frames per read while converting

std::string formatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format;
    // The lookup knows a container or a sample encoding by itself, not the two combined, so
    // describe masks the format and asks twice.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr)
        return "unknown";
    return info.name;
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", value);
    return text;
}

// Opens the descriptor of `path`; -1 with errno set. A pipe with no writer blocks here
// until one comes.
int openDescriptor(const std::string& path)
{
    // Standard input is duplicated so that closing the audio file later leaves descriptor 0 open
    // for another opening. A pipe is not rewound.
    if (path == "-") {
        // A regular file on standard input is read again from its start; the copy shares
        // the offset the last reading left.
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            ::lseek(fd, 0, SEEK_SET);
        return fd;
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// Returns null with `error` filled when the input cannot be played. Until sf_open_fd takes the
// descriptor, each failing path has to close it here; after that, sf_close does it.
std::unique_ptr<AudioFile> AudioFile::check(const std::string& path, std::string& error)
{
    const std::string name = path == "-" ? "standard input" : "'" + path + "'";
    int fd = -1;
    {
        // A pipe with no writer waits here for one; a stop signal ends the program. (Once
        // checked, a pipe stays open, so only the check can wait.)
        WaitWithoutEnd wait;
        // A stop seen before the open is turned into EINTR, so it gets the same message as an open
        // that a signal interrupted.
        if (wait.stopped())
            errno = EINTR;
        else
            fd = openDescriptor(path);
    }
    if (fd < 0) {
        error = errno == EINTR ? "interrupted while opening " + name
                               : "cannot open " + name + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Opening a directory read-only succeeds, so it has to be recognised here to get a clear
    // message.
    if (S_ISDIR(st.st_mode)) {
        error = "cannot play " + name + ": it is a directory";
        ::close(fd);
        return nullptr;
    }
    SF_INFO info{};
    // From here libsndfile owns the descriptor, and it closes it when it refuses the
    // file as well: closing it again would close whatever another thread of the
    // process (the audio server's connection) had opened under that number meanwhile.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) {
        error = "cannot play " + name + ": not an audio file this player reads (" + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    // Only the lower bound is refused, because the constructor can bring a high rate down but does
    // not raise a low one.
    if (info.samplerate < kMinRate) {
        error = "cannot play " + name + ": unsupported sample rate " + std::to_string(info.samplerate) +
                " Hz (the output plays from 1000 Hz)";
        sf_close(file);
        return nullptr;
    }
    if (info.channels < 1 || info.channels > kMaxChannels) {
        error = "cannot play " + name + ": unsupported channel count " + std::to_string(info.channels) +
                " (the output plays 1 to 64)";
        sf_close(file);
        return nullptr;
    }
    const bool stream = !S_ISREG(st.st_mode);
    // Device and inode numbers identify the file itself, so two paths that lead to the same file
    // give the same text.
    std::unique_ptr<AudioFile> checked(new AudioFile(path, file, info, stream,
                                                     std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)));
    // A regular file can be opened again by path, so it holds no descriptor while it waits. A
    // stream must stay open, since the header bytes already consumed could not be read a second
    // time.
    if (!stream)
        checked->close();
    return checked;
}

AudioFile::AudioFile(std::string path, SNDFILE* file, const SF_INFO& info, bool stream, std::string deviceId)
    : path_(std::move(path)), file_(file), info_(info), stream_(stream), deviceId_(std::move(deviceId))
{
    // Halving keeps a simple ratio to the source: 352800 becomes 176400, and 705600 takes two
    // steps to reach the same rate. A rate within the limit is left as it is.
    playRate_ = std::uint32_t(info_.samplerate);
    while (playRate_ > std::uint32_t(kMaxRate))
        playRate_ /= 2;
    // Clipping is set here as well as in open, because open finds a stream's file already present
    // and skips its own setup.
    if (file_ != nullptr) {
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        const char* title = sf_get_string(file_, SF_STR_TITLE);
        const char* artist = sf_get_string(file_, SF_STR_ARTIST);
        // An artist without a title is ignored, and the name then comes from the path:
        // "/music/a.flac" gives "a.flac".
        if (title != nullptr && *title != '\0')
            title_ = artist != nullptr && *artist != '\0' ? std::string(artist) + " - " + title : std::string(title);
    }
    if (title_.empty()) {
        const auto slash = path_.rfind('/');
        title_ = path_ == "-" ? "standard input" : slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }
}

AudioFile::~AudioFile()
{
    if (file_ != nullptr)
        sf_close(file_);
    soxr_delete(resampler_);
}

bool AudioFile::open(std::string& error)
{
    // True for a regular file that check or close has closed; a stream comes here with its file
    // still open.
    if (file_ == nullptr) {
        const int fd = openDescriptor(path_);
        if (fd < 0) {
            error = "cannot open '" + path_ + "': " + std::strerror(errno);
            return false;
        }
        SF_INFO info{};
        file_ = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // libsndfile's, refused or not (see check)
        if (file_ == nullptr) {
            error = "cannot play '" + path_ + "': " + sf_strerror(nullptr);
            return false;
        }
        // playRate_ and the resampler were set up for the checked rate and channel count, so a
        // file that now differs in either is refused. A new length or encoding is accepted, and
        // info_ takes it over below.
        if (info.samplerate != info_.samplerate || info.channels != info_.channels) {
            error = "cannot play '" + path_ + "': it changed since it was checked";
            sf_close(file_);
            file_ = nullptr;
            return false;
        }
        info_ = info;
        // Integer reads of float files map -1..1 onto the full range; louder samples clip
        // instead of wrapping round.
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    sourcePosition_ = 0;
    readFailed_ = false;
    readError_.clear();
    if (converted()) {
        // The resampler outlives close and is reused at the next opening. Clearing it drops the
        // old signal but keeps its rates and channel count, which the comparison above guarantees
        // are still right.
        if (resampler_ == nullptr) {
            soxr_error_t failure = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            resampler_ = soxr_create(double(sourceRate()), double(playRate_), channels(), &failure, &io, &quality,
                                     nullptr);
            if (failure != nullptr) {
                soxr_delete(resampler_);
                resampler_ = nullptr;
                error = "cannot convert the rate of '" + path_ + "': " + failure;
                return false;
            }
        } else {
            soxr_clear(resampler_);
        }
        resetConversion();
    }
    return true;
}

void AudioFile::close()
{
    // A closed stream could not be opened again at the same data, so its file is left to the
    // destructor.
    if (stream_ || file_ == nullptr)
        return;
    sf_close(file_);
    file_ = nullptr;
}

// Length in frames at the play rate, or 0 when unknown. For example, 3528000 source frames at
// 352800 Hz are 1764000 frames at 176400 Hz.
std::uint64_t AudioFile::frames() const
{
    // A stream's header may promise "as long as it goes" (a huge or negative count).
    if (info_.frames <= 0 || info_.frames >= SF_COUNT_MAX / 2)
        return 0;
    // Multiplying before dividing keeps the ratio's fraction; the result rounds down.
    return static_cast<std::uint64_t>(info_.frames) * playRate_ / sourceRate();
}

std::string AudioFile::describe() const
{
    std::string text = formatName(info_.format & SF_FORMAT_TYPEMASK) + ", " +
                       formatName(info_.format & SF_FORMAT_SUBMASK) + ", " + std::to_string(sourceRate()) + " Hz, " +
                       std::to_string(channels()) + " ch";
    if (converted())
        text += ", converted to " + std::to_string(playRate_) + " Hz";
    return text;
}

// The representation that suits the source best. Converted audio is Float32 because the resampler
// produces floats. readSource also relies on this answer to tell when an integer read needs its
// own scaling, so moving an encoding between groups changes how it is read.
SampleType AudioFile::naturalType() const
{
    if (converted())
        return SampleType::Float32;
    switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_ALAC_16: return SampleType::Int16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_DWVW_24: return SampleType::Int32;
    default: return SampleType::Float32;
    }
}

// Returns frames, not samples, at the play rate. 0 means no file, nothing requested, the end or a
// read error; shortfall tells the last two apart.
std::uint64_t AudioFile::read(SampleType type, void* out, std::uint64_t frames)
{
    if (file_ == nullptr || frames == 0)
        return 0;
    return converted() ? readConverted(type, out, frames) : readSource(type, out, frames);
}

std::uint64_t AudioFile::readSource(SampleType type, void* out, std::uint64_t frames)
{
    const auto n = static_cast<sf_count_t>(frames);
    sf_count_t got = 0;
    if (type != SampleType::Float32 && naturalType() == SampleType::Float32) {
        // libsndfile's integer reads of float data either truncate (values of -1..1
        // become 0) or scale by the file's peak; float data is read as float and
        // converted here, -1..1 onto the full range, clipped.
        scratch_.resize(std::size_t(frames) * channels());  // no more than `out` holds
        got = sf_readf_float(file_, scratch_.data(), n);
        if (got > 0)
            toInteger(type, scratch_.data(), out, std::size_t(got) * channels());
    } else {
        switch (type) {
        case SampleType::Float32: got = sf_readf_float(file_, static_cast<float*>(out), n); break;
        case SampleType::Int16: got = sf_readf_short(file_, static_cast<short*>(out), n); break;
        case SampleType::Int32: got = sf_readf_int(file_, static_cast<int*>(out), n); break;
        }
    }
    // Zero frames can mean either the normal end or a failure; only libsndfile's error state
    // separates them, so it is kept for shortfall.
    if (got <= 0) {
        if (sf_error(file_) != SF_ERR_NO_ERROR) {
            readFailed_ = true;
            readError_ = sf_strerror(file_);
        }
        return 0;
    }
    sourcePosition_ += std::uint64_t(got);
    return static_cast<std::uint64_t>(got);
}

// Reads source frames as float, converts the rate, then the representation. Source
// frames read but not yet taken by the resampler wait in pending_.
std::uint64_t AudioFile::readConverted(SampleType type, void* out, std::uint64_t frames)
{
    const std::size_t ch = channels();
    converted_.resize(std::size_t(frames) * ch);  // no more than `out` holds
    // The size is the same on each call for a given channel count, so source frames left over from
    // the previous call stay in place.
    pending_.resize(kChunkFrames * ch);
    std::uint64_t produced = 0;
    // One pass may yield less than requested, or nothing while the filter is still filling, so the
    // loop goes on until the request is met or the tail is exhausted.
    while (produced < frames && !resamplerFlushed_) {
        if (pendingFrames_ == 0 && !inputEnded_) {
            const sf_count_t got = sf_readf_float(file_, pending_.data(), sf_count_t(kChunkFrames));
            if (got > 0) {
                pendingFrames_ = std::size_t(got);
                pendingOffset_ = 0;
                sourcePosition_ += std::uint64_t(got);
            } else {
                // An error ends the input just as the end of data does, so what was read before it
                // is still played.
                inputEnded_ = true;
                if (sf_error(file_) != SF_ERR_NO_ERROR) {
                    readFailed_ = true;
                    readError_ = sf_strerror(file_);
                }
            }
        }
        // Without input left the resampler is given none (null), so it gives out its tail.
        const float* in = pendingFrames_ > 0 ? pending_.data() + pendingOffset_ * ch : nullptr;
        std::size_t used = 0;
        std::size_t done = 0;
        soxr_process(resampler_, in, pendingFrames_, &used, converted_.data() + produced * ch,
                     std::size_t(frames - produced), &done);
        // The resampler may take only part of a chunk: if it uses 1000 of 4096 frames, the offset
        // becomes 1000 and 3096 wait for the next pass. A new chunk is read only when none are
        // left.
        pendingOffset_ += used;
        pendingFrames_ -= used;
        produced += done;
        // `in` is null only after the input has ended, and the loop guarantees room for output, so
        // producing nothing here means the tail is fully drained.
        if (in == nullptr && done == 0)
            resamplerFlushed_ = true;
    }
    if (produced == 0)
        return 0;
    const std::size_t samples = std::size_t(produced) * ch;
    if (type == SampleType::Float32)
        std::memcpy(out, converted_.data(), samples * sizeof(float));
    else
        toInteger(type, converted_.data(), out, samples);
    return produced;
}

void AudioFile::resetConversion()
{
    resamplerFlushed_ = false;
    inputEnded_ = false;
    pendingFrames_ = 0;
    pendingOffset_ = 0;
}

// Scales -1..1 to the full integer range. For Int16, 0.5 gives 16384 and -1.0 gives -32768, while
// 1.0 gives 32768 and is clamped to 32767. Callers handle Float32 themselves, as anything but
// Int16 is written as 32-bit integers.
void AudioFile::toInteger(SampleType type, const float* in, void* out, std::size_t samples)
{
    if (type == SampleType::Int16) {
        auto* dst = static_cast<std::int16_t*>(out);
        for (std::size_t i = 0; i < samples; ++i)
            dst[i] = static_cast<std::int16_t>(std::clamp(std::lrint(double(in[i]) * 32768.0), -32768L, 32767L));
    } else {
        auto* dst = static_cast<std::int32_t*>(out);
        // The product is formed in double and rounded to long long because 1.0 gives 2147483648,
        // one more than 32 bits can hold, and must survive until the clamp.
        for (std::size_t i = 0; i < samples; ++i)
            dst[i] = static_cast<std::int32_t>(std::clamp(std::llrint(double(in[i]) * 2147483648.0), -2147483648LL,
                                                          2147483647LL));
    }
}

// `frame` counts at the play rate: frame 176400 of a 352800 Hz source played at 176400 Hz is
// source frame 352800. A refused seek leaves the position and conversion state as they were.
bool AudioFile::seek(std::uint64_t frame)
{
    if (file_ == nullptr)
        return false;
    const std::uint64_t source = frame * sourceRate() / playRate_;
    if (sf_seek(file_, static_cast<sf_count_t>(source), SEEK_SET) < 0)
        return false;
    sourcePosition_ = source;
    readFailed_ = false;
    // Pending frames and filter history belong to the old place and would be heard after the jump.
    // The reset also clears the end marks, so seeking back from the end can read again.
    if (resampler_ != nullptr) {
        soxr_clear(resampler_);
        resetConversion();
    }
    return true;
}

// Meaningful after read has returned 0; earlier, frames not yet read would count as missing. Empty
// when the data reached the promised length, or none was promised, and no read failed.
std::string AudioFile::shortfall() const
{
    const std::uint64_t promised =
        info_.frames > 0 && info_.frames < SF_COUNT_MAX / 2 ? static_cast<std::uint64_t>(info_.frames) : 0;
    if (!readFailed_ && (promised == 0 || sourcePosition_ >= promised))
        return {};
    // Both counts are in source frames, hence the source rate: 441000 promised and 396900 read at
    // 44100 Hz report 10.0 s, 9.0 s and 1.0 s missing.
    const double rate = double(sourceRate());
    std::string text = "'" + path_ + "' ends early";
    if (promised > sourcePosition_)
        text += ": its header gives " + seconds(double(promised) / rate) + ", the data holds " +
                seconds(double(sourcePosition_) / rate) + " (" + seconds(double(promised - sourcePosition_) / rate) +
                " missing)";
    // A read error can occur without a known shortage, so the separator depends on whether the
    // missing time was written first.
    if (readFailed_)
        text += (promised > sourcePosition_ ? "; " : ": ") + std::string("read error: ") + readError_;
    return text;
}

}  // namespace sonvelt::player
