// The device layer under the audio engine: the small interface a mastering voice
// plays through, and the front that opens whichever device the host selected
// (platform_audio.h): the PulseAudio default sink, a WAV file paced in real time, or a
// manually pumped device for tests and benchmarks. A device is opened on the thread
// that creates the mastering voice and then driven by the engine's processing thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../win32/types.h"

namespace sonvelt::xaudio2 {

struct DeviceFormat {
    unsigned rate = 0;
    unsigned channels = 0;
};

// Threads: waitWritable, waitRequest, write and park come from the processing thread
// only; interrupt and wake from any thread. Implementations say which lock guards
// their state.
class OutputDevice {
public:
    virtual ~OutputDevice() = default;

    // Rate and channel count of the float32 interleaved frames write() takes.
    virtual DeviceFormat format() const = 0;

    enum class Wait { Ready, Interrupted, Lost };
    // Blocks until `frames` frames can be written without blocking, until interrupt()
    // has been called, or until the device is lost (server gone, stream failed).
    virtual Wait waitWritable(std::size_t frames) = 0;
    // Blocks until the device asks for audio and answers in *frames how much it takes
    // now: a whole number of quanta, at least one. A device that takes no audio for
    // about a second is lost. By default one quantum per waitWritable.
    virtual Wait waitRequest(std::size_t quantum, std::size_t* frames)
    {
        *frames = quantum;
        return waitWritable(quantum);
    }
    // As waitRequest, for an engine that may park (canPark) and would do so at `until`:
    // answers Ready with *frames = 0 once `until` has passed or wake() was called before
    // the device asked for anything, so that the engine parks on time even when the
    // server asks again only much later. Devices that cannot park ignore `until`.
    virtual Wait waitRequestUntil(std::size_t quantum, std::size_t* frames, std::chrono::steady_clock::time_point until)
    {
        (void)until;
        return waitRequest(quantum, frames);
    }
    // Queues `frames` frames for playback; false when the device is lost.
    virtual bool write(const float* data, std::size_t frames) = 0;
    // Makes every present and future wait answer Interrupted.
    virtual void interrupt() = 0;

    // A device that can pause (the server holds the stream corked) lets the engine
    // stop processing while nothing plays. park() pauses it, when it has played out
    // what was written, and blocks until wake() (Ready), interrupt() or a loss; the
    // next waitRequest resumes it. A wake() that comes before park() makes it return
    // at once. Devices that cannot pause keep their pace with silent passes.
    virtual bool canPark() const { return false; }
    virtual Wait park() { return Wait::Ready; }
    virtual void wake() {}

    // How much of what was written, in microseconds, had not been heard yet at `at`, a
    // moment up to now: for a device found `lost` the engine gives the moment it was
    // found lost, since what the device held then is gone unheard whenever it is asked;
    // for one still playing it asks what would be lost if the device were closed now.
    // 0 for a device that writes within the pass (files), and while parked. Any thread.
    virtual unsigned unheardUsec(std::chrono::steady_clock::time_point at, bool lost) const
    {
        (void)at;
        (void)lost;
        return 0;
    }
};

// What a device that plays with a delay (a sound server) has been given and not yet
// played out, estimated from the server's latency figure: the figure, measured at one
// moment and counting everything written up to it, plus what was written since, less
// the time since then (the server plays in real time), never below 0 or above the
// figure and what was written together. Without a figure yet, the first write since
// the start counts as measured with a figure of 0. A server may hold audio that its
// figure leaves out (`unreported`, in flight beyond the stream's buffer): it is gone
// when the server goes, but a stream closed while the server plays on still sounds it,
// so it counts only for a lost device. Threads: the thread that serves the
// device records (measured, wrote, stopped); any thread asks (unheardUsec). mutex_
// guards every field; a leaf lock, held for a few instructions.
class UnheardEstimate {
public:
    using Clock = std::chrono::steady_clock;

    explicit UnheardEstimate(unsigned rate = 0) : rate_(rate) {}
    void setRate(unsigned rate)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rate_ = rate;
    }

    // The server's figure, `usec`, as it stood at `at`, with every write up to then in
    // it, and what it holds beyond that without reporting it.
    void measured(std::uint64_t usec, std::uint64_t unreportedUsec, Clock::time_point at)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        figureUsec_ = usec;
        unreportedUsec_ = unreportedUsec;
        measuredAt_ = at;
        framesSince_ = 0;
        anchored_ = true;
    }
    // `frames` handed to the server at `at` (counted whether or not the server took them:
    // a write that fails on a lost device is not heard either).
    void wrote(std::uint64_t frames, Clock::time_point at)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!anchored_) {
            figureUsec_ = 0;
            unreportedUsec_ = 0;
            measuredAt_ = at;
            framesSince_ = 0;
            anchored_ = true;
        }
        framesSince_ += frames;
    }
    // Corked, flushed or taken down: nothing of it is waiting to be heard, and the next
    // figure starts afresh.
    void stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        anchored_ = false;
        figureUsec_ = 0;
        unreportedUsec_ = 0;
        framesSince_ = 0;
    }

    unsigned unheardUsec(Clock::time_point at, bool lost) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!anchored_ || rate_ == 0)
            return 0;
        const std::uint64_t writtenUsec = framesSince_ * 1000000 / rate_;
        const std::uint64_t most = figureUsec_ + (lost ? unreportedUsec_ : 0) + writtenUsec;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - measuredAt_).count();
        const std::uint64_t played = elapsed > 0 ? std::uint64_t(elapsed) : 0;
        const std::uint64_t left = played >= most ? 0 : most - played;
        return unsigned(std::min<std::uint64_t>(left, 0xFFFFFFFFu));
    }

private:
    mutable std::mutex mutex_;
    unsigned rate_ = 0;
    bool anchored_ = false;  // a figure (or the first write) to count from
    std::uint64_t figureUsec_ = 0;
    std::uint64_t unreportedUsec_ = 0;
    Clock::time_point measuredAt_{};
    std::uint64_t framesSince_ = 0;
};

// How the engine is driven by the opened device.
enum class DeviceKind {
    Paced,   // a processing thread waits on the device and runs the passes
    Manual,  // no thread: a test or benchmark runs each pass (engine_testing.h)
};

struct OpenedDevice {
    std::unique_ptr<OutputDevice> device;  // null for Manual
    DeviceKind kind = DeviceKind::Paced;
    DeviceFormat format;
};

// Lets a host give up the device opens of an engine it no longer wants (its own
// teardown while a rebuild waits on a server that does not answer). Once cancelled it
// stays cancelled: an open in progress stops waiting at once and fails, later ones fail
// before they start. Threads: cancel() from any thread; the opening thread attaches the
// way to break its wait for the span of one open. mutex_ guards wake_ and wakeUser_, so
// cancel() never wakes a wait that has already ended.
class OpenCancel {
public:
    void cancel()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true);
        if (wake_ != nullptr)
            wake_(wakeUser_);
    }
    bool cancelled() const { return cancelled_.load(); }
    // Called by the opening thread: `wake` (null detaches) breaks its wait from any thread.
    void attach(void (*wake)(void*), void* user)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = wake;
        wakeUser_ = user;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    void (*wake_)(void*) = nullptr;
    void* wakeUser_ = nullptr;
};

// Opens the currently selected device. `requested` fields of 0 mean the device's own
// rate or channel count. Answers S_OK, XAUDIO2_E_NO_DEVICE when there is no server or
// no sink (or `cancel` was cancelled before or during the open), or
// XAUDIO2_E_INVALID_CALL when the device cannot take the requested format.
HRESULT openSelectedDevice(DeviceFormat requested, OpenedDevice* opened, OpenCancel* cancel);

// Backends (one file each).
HRESULT openPulseDevice(DeviceFormat requested, std::unique_ptr<OutputDevice>* device, OpenCancel* cancel);
// The sink the newest open PulseAudio device of the process plays on; with none open,
// the server's default sink; "" when no server answers.
std::string describePulseSink();

class WavFileTarget;
std::unique_ptr<OutputDevice> openWavDevice(std::shared_ptr<WavFileTarget> target);

}  // namespace sonvelt::xaudio2
