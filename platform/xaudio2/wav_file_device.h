// The WAV-file output: a 32-bit float WAV file that mastering voices play into, paced
// in real time like a sound card (the engine's "null sink"). The target is created by
// the host's device selection (platform_audio.h, any host thread) and shared by the
// mastering voices opened while it was selected; their processing threads write to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_device.h"

typedef struct sf_private_tag SNDFILE;

namespace sonvelt::xaudio2 {

// Threads: host threads create it and drop the selection's reference; the processing
// threads of attached devices write. mutex_ guards file_, writers_ and frames_.
// One writer at a time: the earliest attached device writes, devices attached while
// it plays are paced but dropped (a format probe's short-lived engine must not splice
// silence into the recording); when the writer detaches the next one takes over.
class WavFileTarget {
public:
    // Creates or truncates `path`; null when it cannot be written.
    static std::shared_ptr<WavFileTarget> create(const std::string& path, unsigned rate, unsigned channels);
    ~WavFileTarget();
    WavFileTarget(const WavFileTarget&) = delete;
    WavFileTarget& operator=(const WavFileTarget&) = delete;

    DeviceFormat format() const { return format_; }
    const std::string& path() const { return path_; }
    std::string displayName() const;

    void attach(const void* writer);
    // The header is brought up to date when the last writer leaves.
    void detach(const void* writer);
    void write(const void* writer, const float* data, std::size_t frames);
    std::uint64_t framesWritten() const;

private:
    WavFileTarget(std::string path, DeviceFormat format, SNDFILE* file);

    const std::string path_;
    const DeviceFormat format_;
    mutable std::mutex mutex_;
    SNDFILE* file_;                     // guarded by mutex_
    std::vector<const void*> writers_;  // guarded by mutex_; front() writes
    std::uint64_t frames_ = 0;          // guarded by mutex_
};

}  // namespace sonvelt::xaudio2
