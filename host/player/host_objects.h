// The player's host objects as the plug-in sees them: the plug-in host, the component
// host with its buffer notifications and settings, the media clock slaved to the
// renderer's time base, the ledger of what the notifications said, and the stream
// descriptor. Created by the player on its
// control thread; the threads that call each one are named on the class.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/host_contract.h"
#include "framework/property_value.h"
#include "framework/time_base_interface.h"
#include "host/host_bases.h"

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
// Lock-free: timeBase_ and state_ are atomics written by the control thread only.
// Readers load timeBase_ first, and writers that drop the time base store the held
// position before clearing it, so a reader never follows a time base that has gone. The
// time base is the renderer itself, alive until the plug-in's last release, so a read
// that loaded it just before an unregister still calls a live object.
class PlayerClock final : public host::HostClockBase {
public:
    std::uint32_t getCurrentTime() override;
    void registerTimeBase(QAV::TimeBaseInterface* timeBase) override;
    void unregisterTimeBase(QAV::TimeBaseInterface* timeBase) override;

    // Stands still at `position` (before a format exists, or while one changes).
    void holdAt(std::uint32_t position);
    // From now on reads `position` plus the time base's progress since this call.
    void followFrom(std::uint32_t position);
    bool hasTimeBase() const { return timeBase_.load(std::memory_order_acquire) != nullptr; }
    // The renderer says its stream runs (it has a voice on a device and plays).
    bool running() const;

private:
    static constexpr std::uint64_t kFollowing = std::uint64_t(1) << 32;
    std::atomic<QAV::TimeBaseInterface*> timeBase_{nullptr};
    // kFollowing | offset while following, else the held position.
    std::atomic<std::uint64_t> state_{0};
};

// What the renderer's notifications say about the sound: buffers finished, dropped as
// late; breaks in the run of finished buffers (a finished buffer that does not start
// where the one before it ended, within one stretch the player fed without a jump of
// its own: its buffers carry the stretch's number); files that began to sound.
// Threads: record* on the renderer's feeder and audio engine threads; readers on the
// control thread. Locks: mutex_ guards the run (lastStretch_, lastEnd_, primed_); the
// counters are atomics.
class SoundLedger {
public:
    explicit SoundLedger(std::size_t files);

    void recordDone(std::uint32_t stretch, std::uint32_t timestamp, std::uint32_t duration, std::size_t file);
    void recordDropped(std::uint32_t duration);

    std::uint64_t done() const { return done_.load(); }
    std::uint64_t playedMs() const { return playedMs_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t droppedMs() const { return droppedMs_.load(); }
    std::uint64_t breaks() const { return breaks_.load(); }
    std::size_t filesStarted() const { return filesStarted_.load(); }

private:
    std::mutex mutex_;
    bool primed_ = false;
    std::uint32_t lastStretch_ = 0;
    std::uint32_t lastEnd_ = 0;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> playedMs_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> droppedMs_{0};
    std::atomic<std::uint64_t> breaks_{0};
    std::vector<std::atomic<bool>> started_;
    std::atomic<std::size_t> filesStarted_{0};
};

// Threads: notifyBuffer on the renderer's feeder and audio engine threads; the setting
// operations and getClock on the control thread (create, destroy, port events, which
// may call getSetting while the renderer holds its transport lock: answered at once).
// Locks: consumerMutex_ guards consumer_; counters and the volume are atomics.
class PlayerComponentHost final : public host::ComponentHostBase {
public:
    // `verbose`: each late buffer is also reported on standard error.
    PlayerComponentHost(StreamFeed& feed, PlayerClock& clock, SoundLedger& ledger, unsigned volume, bool verbose);

    void notifyBuffer(std::int32_t streamId, std::int32_t code, QAV::MediaBuffer* buffer) override;
    void registerSettingConsumer(QAV::SettingConsumer* consumer) override;
    void unregisterSettingConsumer(QAV::SettingConsumer* consumer) override;
    bool getSetting(const QAV::Setting* setting, QAV::PropertyValue* value) override;
    QAV::HostClock* getClock() override { return &clock_; }

    // Control thread: stores the ("Output", "Volume") setting and tells the consumer.
    void changeVolume(unsigned percent);
    unsigned volume() const { return volume_.load(); }

private:
    StreamFeed& feed_;
    PlayerClock& clock_;
    SoundLedger& ledger_;
    const bool verbose_;
    std::atomic<unsigned> volume_;
    std::mutex consumerMutex_;
    QAV::SettingConsumer* consumer_ = nullptr;
};

// Threads: getStreamId on the control thread (openPort).
class PlayerStreamDescriptor final : public QAV::StreamDescriptor {
public:
    std::int32_t getStreamId() override { return 1; }
};

}  // namespace sonvelt::player
