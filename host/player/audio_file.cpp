#include "audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace sonvelt::player {
namespace {

constexpr int kMinRate = 1000;
constexpr int kMaxRate = 200000;
constexpr int kMaxChannels = 64;

std::string formatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr)
        return "unknown";
    return info.name;
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::open(const std::string& path, std::string& error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot play '" + path + "': it is a directory";
        return nullptr;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = "cannot play '" + path + "': not an audio file this player reads (" + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
        error = "cannot play '" + path + "': unsupported sample rate " + std::to_string(info.samplerate) +
                " Hz (the output plays 1000 to 200000 Hz)";
        sf_close(file);
        return nullptr;
    }
    if (info.channels < 1 || info.channels > kMaxChannels) {
        error = "cannot play '" + path + "': unsupported channel count " + std::to_string(info.channels) +
                " (the output plays 1 to 64)";
        sf_close(file);
        return nullptr;
    }
    // Integer reads of float files map -1..1 onto the full range; louder samples clip
    // instead of wrapping round.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return std::unique_ptr<AudioFile>(new AudioFile(path, file, info));
}

AudioFile::AudioFile(std::string path, SNDFILE* file, const SF_INFO& info) : path_(std::move(path)), file_(file), info_(info)
{
}

AudioFile::~AudioFile() { sf_close(file_); }

std::string AudioFile::describe() const
{
    return formatName(info_.format & SF_FORMAT_TYPEMASK) + ", " + formatName(info_.format & SF_FORMAT_SUBMASK) + ", " + std::to_string(rate()) +
           " Hz, " + std::to_string(channels()) + " ch";
}

SampleType AudioFile::naturalType() const
{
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
    case SF_FORMAT_ALAC_16:
        return SampleType::Int16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_DWVW_24:
        return SampleType::Int32;
    default:
        return SampleType::Float32;
    }
}

std::uint64_t AudioFile::read(SampleType type, void* out, std::uint64_t frames)
{
    const auto n = static_cast<sf_count_t>(frames);
    if (type != SampleType::Float32 && naturalType() == SampleType::Float32)
        return readFloatAsInteger(type, out, frames);
    sf_count_t got = 0;
    switch (type) {
    case SampleType::Float32: got = sf_readf_float(file_, static_cast<float*>(out), n); break;
    case SampleType::Int16: got = sf_readf_short(file_, static_cast<short*>(out), n); break;
    case SampleType::Int32: got = sf_readf_int(file_, static_cast<int*>(out), n); break;
    }
    return got > 0 ? static_cast<std::uint64_t>(got) : 0;
}

// libsndfile's integer reads of float data either truncate (values of -1..1 become
// 0) or scale by the file's peak; float data is read as float and converted here,
// -1..1 onto the full range, clipped.
std::uint64_t AudioFile::readFloatAsInteger(SampleType type, void* out, std::uint64_t frames)
{
    scratch_.resize(frames * channels());
    const sf_count_t got = sf_readf_float(file_, scratch_.data(), static_cast<sf_count_t>(frames));
    if (got <= 0)
        return 0;
    const std::size_t samples = static_cast<std::size_t>(got) * channels();
    if (type == SampleType::Int16) {
        auto* dst = static_cast<std::int16_t*>(out);
        for (std::size_t i = 0; i < samples; ++i)
            dst[i] = static_cast<std::int16_t>(std::clamp(std::lrint(double(scratch_[i]) * 32768.0), -32768L, 32767L));
    } else {
        auto* dst = static_cast<std::int32_t*>(out);
        for (std::size_t i = 0; i < samples; ++i)
            dst[i] = static_cast<std::int32_t>(
                std::clamp(std::llrint(double(scratch_[i]) * 2147483648.0), -2147483648LL, 2147483647LL));
    }
    return static_cast<std::uint64_t>(got);
}

bool AudioFile::seek(std::uint64_t frame) { return sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) >= 0; }

}  // namespace sonvelt::player
