// The player's host objects as the plug-in sees them: the plug-in host, the component
// host with its buffer notifications and settings, the media clock slaved to the
// renderer's time base, and the stream descriptor. Created by the player on its
// control thread; the threads that call each one are named on the class.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/host_contract.h"
#include "host/host_bases.h"
#include "framework/property_value.h"
#include "framework/time_base_interface.h"

namespace sonvelt::player {

class StreamFeed;

// Threads: pluginDestroying/pluginDestroyed on the control thread (the last release).
class PlayerPluginHost final : public host::PluginHostBase {
public:
    void pluginDestroying(QAV::Plugin*) override { destroying_.fetch_add(1); }
    void pluginDestroyed(QAV::Plugin*) override { destroyed_.fetch_add(1); }

    bool destroyedOnce() const { return destroying_.load() == 1 && destroyed_.load() == 1; }

private:
    std::atomic<int> destroying_{0};
    std::atomic<int> destroyed_{0};
};

// The host's media clock. Before the stream has a format it stands still at the start
// position; afterwards it follows the renderer's time base from a base position:
// reading = base + (timeBase now - timeBase at the re-base), in 32-bit milliseconds.
// Threads: getCurrentTime from the renderer's feeder and audio engine threads and the
// control thread; everything else from the control thread.
// Locks: mutex_ guards timeBase_, following_, position_ and offset_. It is held while
// reading the time base (which takes only the renderer's clock lock; the renderer never
// calls the host clock while holding that).
class PlayerClock final : public host::HostClockBase {
public:
    std::uint32_t getCurrentTime() override;
    void registerTimeBase(QAV::TimeBaseInterface* timeBase) override;
    void unregisterTimeBase(QAV::TimeBaseInterface* timeBase) override;

    // Stands still at `position` (before a format exists, or while one changes).
    void holdAt(std::uint32_t position);
    // From now on reads `position` plus the time base's progress since this call.
    void followFrom(std::uint32_t position);
    bool hasTimeBase();

private:
    std::mutex mutex_;
    QAV::TimeBaseInterface* timeBase_ = nullptr;
    bool following_ = false;
    std::uint32_t position_ = 0;
    std::uint32_t offset_ = 0;
};

// Notices audible gaps from the buffer notifications: when a buffer finishes, the
// clock should stand a steady distance from its end; silence inserted by the renderer
// (an underrun, a gap) moves that distance up for good. A jitter-proof baseline is the
// smallest distance over a short window.
// Threads: observe on the audio engine thread, reset and gaps on the control thread.
// Locks: mutex_ guards every field.
class GapDetector {
public:
    void reset();
    void observe(std::int32_t lagMs);
    std::uint64_t gaps() const { return gaps_.load(); }

private:
    static constexpr int kWindow = 16;
    static constexpr std::int32_t kThresholdMs = 15;
    std::mutex mutex_;
    bool primed_ = false;
    std::int32_t baseline_ = 0;
    std::int32_t windowMin_ = 0;
    int windowCount_ = 0;
    std::atomic<std::uint64_t> gaps_{0};
};

// Threads: notifyBuffer on the renderer's feeder and audio engine threads; the setting
// operations and getClock on the control thread (create, destroy, port events, which
// may call getSetting while the renderer holds its transport lock: answered at once).
// Locks: consumerMutex_ guards consumer_; counters and the volume are atomics.
class PlayerComponentHost final : public host::ComponentHostBase {
public:
    // `verbose`: each late buffer is also reported on standard error.
    PlayerComponentHost(StreamFeed& feed, PlayerClock& clock, unsigned volume, bool verbose);

    void notifyBuffer(std::int32_t streamId, std::int32_t code, QAV::MediaBuffer* buffer) override;
    void registerSettingConsumer(QAV::SettingConsumer* consumer) override;
    void unregisterSettingConsumer(QAV::SettingConsumer* consumer) override;
    bool getSetting(const QAV::Setting* setting, QAV::PropertyValue* value) override;
    QAV::HostClock* getClock() override { return &clock_; }

    // Control thread: stores the ("Output", "Volume") setting and tells the consumer.
    void changeVolume(unsigned percent);
    unsigned volume() const { return volume_.load(); }

    std::uint64_t buffersDone() const { return done_.load(); }
    std::uint64_t playedMs() const { return playedMs_.load(); }  // durations of the buffers done
    std::uint64_t buffersDropped() const { return dropped_.load(); }
    GapDetector& gapDetector() { return gaps_; }

private:
    StreamFeed& feed_;
    PlayerClock& clock_;
    const bool verbose_;
    std::atomic<unsigned> volume_;
    std::mutex consumerMutex_;
    QAV::SettingConsumer* consumer_ = nullptr;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> playedMs_{0};
    std::atomic<std::uint64_t> dropped_{0};
    GapDetector gaps_;
};

// Threads: getStreamId on the control thread (openPort).
class PlayerStreamDescriptor final : public QAV::StreamDescriptor {
public:
    std::int32_t getStreamId() override { return 1; }
};

}  // namespace sonvelt::player
