// The file target (libsndfile) and the real-time paced device that plays into it.
#include "wav_file_device.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "platform_audio.h"
#include "xaudio2.h"

namespace sonvelt::xaudio2 {
namespace {

std::string describeErrno(int value) { return value > 0 ? std::strerror(value) : "unknown error"; }

// The sample encoding a container stores: the one asked for, else float where it can,
// else the widest integer PCM, else its own codec.
bool chooseSubtype(SF_INFO& info, int container)
{
    if ((container & SF_FORMAT_SUBMASK) != 0) {
        info.format = container;
        return sf_format_check(&info) != 0;
    }
    static constexpr int kSubtypes[] = {SF_FORMAT_FLOAT,  SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                                        SF_FORMAT_VORBIS, SF_FORMAT_OPUS,   SF_FORMAT_MPEG_LAYER_III};
    for (int subtype : kSubtypes) {
        info.format = container | subtype;
        if (sf_format_check(&info))
            return true;
    }
    return false;
}

}  // namespace

// Virtual I/O on the adopted descriptor, so that the errno of a failed write reaches
// the host. Called by libsndfile inside sf_* calls made with mutex_ held.
struct WavFileTarget::Io {
    static sf_count_t length(void* user)
    {
        auto* self = static_cast<WavFileTarget*>(user);
        struct stat st {};
        if (::fstat(self->fd_, &st) != 0) {
            self->lastErrno_ = errno;
            return -1;
        }
        return S_ISREG(st.st_mode) ? sf_count_t(st.st_size) : 0;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        auto* self = static_cast<WavFileTarget*>(user);
        const off_t at = ::lseek(self->fd_, off_t(offset), whence);
        if (at < 0)
            self->lastErrno_ = errno;
        return sf_count_t(at);
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* user)
    {
        auto* self = static_cast<WavFileTarget*>(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(self->fd_, static_cast<char*>(ptr) + done, std::size_t(count - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                self->lastErrno_ = errno;
            if (n <= 0)
                break;
            done += n;
        }
        return done;
    }
    static sf_count_t write(const void* ptr, sf_count_t count, void* user)
    {
        auto* self = static_cast<WavFileTarget*>(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(self->fd_, static_cast<const char*>(ptr) + done, std::size_t(count - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                self->lastErrno_ = n < 0 ? errno : ENOSPC;  // a write of nothing: the device is full
                break;
            }
            done += n;
        }
        return done;
    }
    static sf_count_t tell(void* user)
    {
        auto* self = static_cast<WavFileTarget*>(user);
        return sf_count_t(::lseek(self->fd_, 0, SEEK_CUR));
    }
};

std::shared_ptr<WavFileTarget> WavFileTarget::create(const std::string& path, unsigned rate, unsigned channels)
{
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return nullptr;
    std::shared_ptr<WavFileTarget> target(new WavFileTarget(path, DeviceFormat{rate, channels}));
    target->file_ = file;
    target->rewritesHeader_ = true;
    return target;
}

std::shared_ptr<WavFileTarget> WavFileTarget::adopt(int fd, const std::string& name, int container, unsigned rate,
                                                    unsigned channels, std::string& error)
{
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    if (!chooseSubtype(info, (container & SF_FORMAT_TYPEMASK) != 0 ? container : SF_FORMAT_WAV | container)) {
        error = "libsndfile cannot write that container at " + std::to_string(rate) + " Hz with " +
                std::to_string(channels) + " channels";
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<WavFileTarget> target(new WavFileTarget(name, DeviceFormat{rate, channels}));
    std::lock_guard<std::mutex> lock(target->mutex_);
    target->fd_ = fd;
    struct stat st {};
    const bool stream = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (stream) {
        // libsndfile knows which containers it can write without seeking back. It gets a
        // duplicate of its own: it closes a descriptor that it refuses even when told
        // not to, and closing ours again after that closed whatever another thread of
        // the process had opened under the same number meanwhile.
        const int owned = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (owned < 0)
            target->lastErrno_ = errno;
        else
            target->file_ = sf_open_fd(owned, SFM_WRITE, &info, SF_TRUE);
    } else {
        SF_VIRTUAL_IO io{&Io::length, &Io::seek, &Io::read, &Io::write, &Io::tell};
        target->file_ = sf_open_virtual(&io, SFM_WRITE, &info, target.get());
    }
    if (target->file_ == nullptr) {
        error = target->lastErrno_ != 0 ? describeErrno(target->lastErrno_) : sf_strerror(nullptr);
        ::close(fd);
        target->fd_ = -1;
        return nullptr;
    }
    target->rewritesHeader_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && !stream;
    return target;
}

WavFileTarget::WavFileTarget(std::string path, DeviceFormat format) : path_(std::move(path)), format_(format) {}

WavFileTarget::~WavFileTarget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

std::string WavFileTarget::displayName() const
{
    const auto slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void WavFileTarget::recordLocked(int errnoValue, const std::string& what)
{
    if (error_ != 0)
        return;  // the first failure is the one that says why
    error_ = errnoValue != 0 ? errnoValue : -1;
    reason_ = what;
}

int WavFileTarget::closeLocked()
{
    if (file_ == nullptr)
        return error_;
    lastErrno_ = 0;
    if (error_ == 0)
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0 && error_ == 0)
        recordLocked(lastErrno_, lastErrno_ != 0 ? describeErrno(lastErrno_) : sf_error_number(closed));
    if (fd_ >= 0) {
        // Flush to storage: a file system that accepted the data into its cache may
        // still fail to store it. Descriptors that cannot be synced (pipes, devices)
        // answer EINVAL.
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && error_ == 0)
            recordLocked(errno, describeErrno(errno));
        if (::close(fd_) != 0 && errno != EINTR && error_ == 0)
            recordLocked(errno, describeErrno(errno));
        fd_ = -1;
    }
    return error_;
}

void WavFileTarget::attach(const void* writer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writers_.push_back(writer);
}

void WavFileTarget::detach(const void* writer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
    if (writers_.empty() && file_ != nullptr && error_ == 0) {
        sinceHeader_ = 0;
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        sf_write_sync(file_);
    }
}

void WavFileTarget::write(const void* writer, const float* data, std::size_t frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (writers_.empty() || writers_.front() != writer || file_ == nullptr || error_ != 0)
        return;
    lastErrno_ = 0;
    const sf_count_t written = sf_writef_float(file_, data, sf_count_t(frames));
    if (written > 0) {
        frames_ += std::uint64_t(written);
        sinceHeader_ += std::uint64_t(written);
    }
    if (written != sf_count_t(frames)) {
        const int code = sf_error(file_);
        recordLocked(lastErrno_, lastErrno_ != 0 ? describeErrno(lastErrno_)
                                 : code != 0     ? sf_error_number(code)
                                                 : "short write");
        return;
    }
    if (rewritesHeader_ && sinceHeader_ >= format_.rate * kHeaderIntervalSeconds) {
        sinceHeader_ = 0;
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
}

std::uint64_t WavFileTarget::framesWritten() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

int WavFileTarget::error(std::string* reason) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason != nullptr)
        *reason = reason_;
    return error_;
}

int WavFileTarget::finish(std::string* reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
    if (reason != nullptr)
        *reason = reason_;
    return error_;
}

namespace {

// Paced by the steady clock: frame n may be written once n / rate seconds have passed
// since the device opened, less a lead of one request, the way a sound card asks for
// the next period while it plays the current one. While the engine is parked (nothing
// plays) the device keeps the file's timeline without passes: it wakes once every
// kParkedInterval, and when woken to play, and writes the silence due by then in one
// piece, so the file grows in real time as a sink's recording would.
// Threads: the processing thread waits, parks and writes; interrupt() and wake() from
// any thread. mutex_ guards woken_ and the wake-ups; interrupted_ is atomic; written_
// and silence_ belong to the processing thread.
class WavFileDevice final : public OutputDevice {
public:
    explicit WavFileDevice(std::shared_ptr<WavFileTarget> target)
        : target_(std::move(target)), start_(std::chrono::steady_clock::now()),
          silence_(std::size_t(std::max(1u, target_->format().rate / 10)) * target_->format().channels, 0.0f)
    {
        target_->attach(this);
    }
    ~WavFileDevice() override { target_->detach(this); }

    DeviceFormat format() const override { return target_->format(); }

    Wait waitWritable(std::size_t frames) override
    {
        const std::uint64_t due = written_ > frames ? written_ - frames : 0;
        const auto deadline = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(double(due) / double(target_->format().rate)));
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, deadline, [this] { return interrupted_.load(); });
        return interrupted_.load() ? Wait::Interrupted : Wait::Ready;
    }

    // A failed write is the target's to report; the device plays on (as silence), so
    // the engine keeps its pace and the host decides what to do.
    bool write(const float* data, std::size_t frames) override
    {
        target_->write(this, data, frames);
        written_ += frames;
        return true;
    }

    void interrupt() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_.store(true);
        }
        wake_.notify_all();
    }

    bool canPark() const override { return true; }

    Wait park() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_until(lock, std::chrono::steady_clock::now() + kParkedInterval,
                             [this] { return interrupted_.load() || woken_; });
            if (interrupted_.load())
                return Wait::Interrupted;
            const bool woken = std::exchange(woken_, false);
            lock.unlock();
            writeSilenceDue();
            if (woken)
                return Wait::Ready;
            lock.lock();
        }
    }

    void wake() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    }

private:
    static constexpr std::chrono::seconds kParkedInterval{1};

    // Writes silence up to the frame the clock has reached, in pieces of silence_.
    void writeSilenceDue()
    {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const auto due = std::uint64_t(elapsed * double(target_->format().rate));
        const std::size_t piece = silence_.size() / target_->format().channels;
        while (written_ < due) {
            const std::size_t frames = std::size_t(std::min<std::uint64_t>(due - written_, piece));
            write(silence_.data(), frames);
        }
    }

    std::shared_ptr<WavFileTarget> target_;
    const std::chrono::steady_clock::time_point start_;
    std::uint64_t written_ = 0;
    const std::vector<float> silence_;  // a tenth of a second
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::atomic<bool> interrupted_{false};
};

void copyText(const std::string& text, char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

std::unique_ptr<OutputDevice> openWavDevice(std::shared_ptr<WavFileTarget> target)
{
    return std::make_unique<WavFileDevice>(std::move(target));
}

}  // namespace sonvelt::xaudio2

using namespace sonvelt::xaudio2;

extern "C" {

bool SonveltUseAudioFileDevice(int fd, const char* name, int container, unsigned sampleRate, unsigned channels,
                               char* error, std::size_t errorSize)
{
    sampleRate = sampleRate != 0 ? sampleRate : 48000;
    channels = channels != 0 ? channels : 2;
    if (fd < 0 || name == nullptr || *name == '\0' || sampleRate < XAUDIO2_MIN_SAMPLE_RATE ||
        sampleRate > XAUDIO2_MAX_SAMPLE_RATE || channels == 0 || channels > XAUDIO2_MAX_CHANNELS) {
        copyText("invalid file device parameters", error, errorSize);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::string reason;
    auto target = WavFileTarget::adopt(fd, name, container, sampleRate, channels, reason);
    if (!target) {
        copyText(reason, error, errorSize);
        return false;
    }
    selectWavFileTarget(std::move(target));
    return true;
}

int SonveltAudioFileError(char* reason, std::size_t size)
{
    const std::shared_ptr<WavFileTarget> target = selectedWavFileTarget();
    std::string text;
    const int code = target ? target->error(&text) : 0;
    copyText(text, reason, size);
    return code;
}

int SonveltFinishAudioFile(char* reason, std::size_t size)
{
    const std::shared_ptr<WavFileTarget> target = selectedWavFileTarget();
    SonveltUseDefaultDevice();
    std::string text;
    const int code = target ? target->finish(&text) : 0;
    copyText(text, reason, size);
    return code;
}

}  // extern "C"
