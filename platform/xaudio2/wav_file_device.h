// The file output: an audio file (WAV by default; any container libsndfile writes) that
// mastering voices play into, paced in real time like a sound card (the engine's "null
// sink"). The target is created by the host's device selection (platform_audio.h, any
// host thread) and shared by the mastering voices opened while it was selected; their
// processing threads write to it. A write that fails (a full disk, a device that takes
// nothing) is recorded with its reason for the host to read, and nothing more is
// written: the device goes on pacing, so the engine neither stops nor rebuilds.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_device.h"

typedef struct sf_private_tag SNDFILE;

namespace sonvelt::xaudio2 {

// The header is brought up to date once a second of audio, when the last writer
// leaves and when the file is finished, so that a reader finds a valid file at any
// moment (one that ends with up to a second past what its header counts, should the
// process end without finishing it) while a pass costs one write.
//
// Threads: host threads create, finish and read the error; the processing threads of
// attached devices write. mutex_ guards file_, writers_, frames_, sinceHeader_, error_ and reason_;
// the descriptor's I/O runs under it (libsndfile calls back into the target while it
// writes).
// One writer at a time: the earliest attached device writes, devices attached while
// it plays are paced but dropped (a format probe's short-lived engine must not splice
// silence into the recording); when the writer detaches the next one takes over.
class WavFileTarget {
public:
    // Creates or truncates `path` as a 32-bit float WAV file; null when it cannot be
    // written.
    static std::shared_ptr<WavFileTarget> create(const std::string& path, unsigned rate, unsigned channels);
    // Writes through the open descriptor `fd` (taken over; closed when the file is
    // finished) in libsndfile's major format `container`, samples as 32-bit float where
    // the container takes them, else the widest integer PCM it takes. `name` is what
    // the device is called. Null with the reason in `error` when libsndfile refuses.
    static std::shared_ptr<WavFileTarget> adopt(int fd, const std::string& name, int container, unsigned rate,
                                                unsigned channels, std::string& error);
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

    // 0 while every write has succeeded; otherwise the errno of the first failure
    // (-1 when libsndfile failed without one) and a sentence in `reason`.
    int error(std::string* reason) const;
    // Completes the header, flushes the file to its storage and closes it; later writes
    // are dropped. Answers error() afterwards, so a failure to finish is reported too.
    int finish(std::string* reason);

    // libsndfile's virtual I/O on the descriptor (called with mutex_ held).
    struct Io;

private:
    WavFileTarget(std::string path, DeviceFormat format);
    void recordLocked(int errnoValue, const std::string& what);
    int closeLocked();

    const std::string path_;
    const DeviceFormat format_;
    mutable std::mutex mutex_;
    SNDFILE* file_ = nullptr;           // guarded by mutex_
    int fd_ = -1;                       // adopted descriptor, guarded by mutex_
    std::vector<const void*> writers_;  // guarded by mutex_; front() writes
    static constexpr unsigned kHeaderIntervalSeconds = 1;
    std::uint64_t frames_ = 0;       // guarded by mutex_
    std::uint64_t sinceHeader_ = 0;  // guarded by mutex_: frames written since the header was last brought up to date
    bool rewritesHeader_ = false;    // set before the target is shared: a seekable WAV file
    int error_ = 0;                  // guarded by mutex_
    int lastErrno_ = 0;              // guarded by mutex_: the last failed I/O call's errno
    std::string reason_;             // guarded by mutex_
};

// The device selection (device_select.cpp): select `target` for mastering voices
// created from now on, and the file target currently selected (null when none).
void selectWavFileTarget(std::shared_ptr<WavFileTarget> target);
std::shared_ptr<WavFileTarget> selectedWavFileTarget();

}  // namespace sonvelt::xaudio2
