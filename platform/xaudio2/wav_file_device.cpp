// The WAV-file target (libsndfile) and the real-time paced device that plays into it.
#include "wav_file_device.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

namespace sonvelt::xaudio2 {

std::shared_ptr<WavFileTarget> WavFileTarget::create(const std::string& path, unsigned rate, unsigned channels)
{
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return nullptr;
    // Rewrite the header after every write, so the file is a valid WAV file at any
    // moment, even if the process ends without closing it.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::shared_ptr<WavFileTarget>(new WavFileTarget(path, DeviceFormat{rate, channels}, file));
}

WavFileTarget::WavFileTarget(std::string path, DeviceFormat format, SNDFILE* file)
    : path_(std::move(path)), format_(format), file_(file)
{
}

WavFileTarget::~WavFileTarget() { sf_close(file_); }

std::string WavFileTarget::displayName() const
{
    const auto slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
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
    if (writers_.empty()) {
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        sf_write_sync(file_);
    }
}

void WavFileTarget::write(const void* writer, const float* data, std::size_t frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (writers_.empty() || writers_.front() != writer)
        return;
    frames_ += std::uint64_t(sf_writef_float(file_, data, sf_count_t(frames)));
}

std::uint64_t WavFileTarget::framesWritten() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

namespace {

// Paced by the steady clock: frame n may be written once n / rate seconds have passed
// since the device opened, less a lead of one request, the way a sound card asks for
// the next period while it plays the current one.
// Threads: the processing thread waits and writes; interrupt() from any thread.
// mutex_ guards nothing but the wake-up; interrupted_ is atomic; written_ belongs to the
// processing thread.
class WavFileDevice final : public OutputDevice {
public:
    explicit WavFileDevice(std::shared_ptr<WavFileTarget> target)
        : target_(std::move(target)), start_(std::chrono::steady_clock::now())
    {
        target_->attach(this);
    }
    ~WavFileDevice() override { target_->detach(this); }

    DeviceFormat format() const override { return target_->format(); }

    Wait waitWritable(std::size_t frames) override
    {
        const std::uint64_t due = written_ > frames ? written_ - frames : 0;
        const auto deadline =
            start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(double(due) / double(target_->format().rate)));
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, deadline, [this] { return interrupted_.load(); });
        return interrupted_.load() ? Wait::Interrupted : Wait::Ready;
    }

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

private:
    std::shared_ptr<WavFileTarget> target_;
    const std::chrono::steady_clock::time_point start_;
    std::uint64_t written_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<OutputDevice> openWavDevice(std::shared_ptr<WavFileTarget> target)
{
    return std::make_unique<WavFileDevice>(std::move(target));
}

}  // namespace sonvelt::xaudio2
