/*
 * Keeps the media clock, counts what became of the buffers and passes the volume to the renderer.
 * Each buffer notification is first matched against the feed, then settles the buffer and goes to
 * the ledger, except that replayed buffers are settled without being counted again. The clock
 * packs its mode and a 32-bit value into one atomic word, so a reader gets both from a single
 * load. Volume can be pulled through getSetting or pushed through changeVolume, both from the same
 * stored value.
 */
#include "host_objects.h"

#include <algorithm>
#include <cstdio>

#include "stream_feed.h"

namespace sonvelt::player {

std::uint32_t PlayerClock::getCurrentTime()
{
    QAV::TimeBaseInterface* timeBase = timeBase_.load(std::memory_order_acquire);
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if ((state & kFollowing) == 0 || timeBase == nullptr)
        return static_cast<std::uint32_t>(state);
    // The low 32 bits hold an offset here. Following from 1000 with the time base at 4000 stores
    // 2^32 - 3000; once the time base reads 4500, the sum wraps to 1500.
    return timeBase->getMediaTime() + static_cast<std::uint32_t>(state);  // modulo 2^32, like every media time
}

void PlayerClock::registerTimeBase(QAV::TimeBaseInterface* timeBase)
{
    timeBase_.store(timeBase, std::memory_order_release);
}

void PlayerClock::unregisterTimeBase(QAV::TimeBaseInterface* timeBase)
{
    QAV::TimeBaseInterface* current = timeBase_.load(std::memory_order_acquire);
    // Only the time base in use can be taken away; a call for a different one changes nothing.
    if (current != timeBase || timeBase == nullptr)
        return;
    const std::uint64_t state = state_.load(std::memory_order_relaxed);
    // Freezes the clock at its present reading: the sum has 32 bits, so kFollowing is clear in the
    // stored word.
    if ((state & kFollowing) != 0)
        state_.store(current->getMediaTime() + static_cast<std::uint32_t>(state), std::memory_order_release);
    timeBase_.store(nullptr, std::memory_order_release);
}

void PlayerClock::holdAt(std::uint32_t position) { state_.store(position, std::memory_order_release); }

void PlayerClock::followFrom(std::uint32_t position)
{
    QAV::TimeBaseInterface* timeBase = timeBase_.load(std::memory_order_acquire);
    if (timeBase == nullptr) {
        // With no time base the clock holds at the position, and registering one later does not
        // set it moving: followFrom has to be called again.
        state_.store(position, std::memory_order_release);
        return;
    }
    const std::uint32_t offset = position - timeBase->getMediaTime();
    state_.store(kFollowing | offset, std::memory_order_release);
}

bool PlayerClock::running() const
{
    QAV::TimeBaseInterface* timeBase = timeBase_.load(std::memory_order_acquire);
    return timeBase != nullptr && timeBase->isRunning();
}

SoundLedger::SoundLedger(std::size_t files) : started_(files) {}

void SoundLedger::recordDone(std::uint32_t stretch, std::uint32_t timestamp, std::uint32_t duration, std::size_t file)
{
    done_.fetch_add(1);
    playedMs_.fetch_add(duration);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A buffer at 1000 lasting 20 ms sets lastEnd_ to 1020; the next one of that stretch
        // counts as a break if it starts at 1040. The first buffer of another stretch is not
        // compared.
        if (primed_ && stretch == lastStretch_ && timestamp != lastEnd_)
            breaks_.fetch_add(1);
        primed_ = true;
        lastStretch_ = stretch;
        lastEnd_ = timestamp + duration;
    }
    // exchange answers the old flag, so a file counts once, at its first finished buffer, and an
    // index outside the playlist is ignored.
    if (file < started_.size() && !started_[file].exchange(true))
        filesStarted_.fetch_add(1);
}

void SoundLedger::recordDropped(std::uint32_t duration)
{
    dropped_.fetch_add(1);
    droppedMs_.fetch_add(duration);
}

PlayerComponentHost::PlayerComponentHost(StreamFeed& feed, PlayerClock& clock, SoundLedger& ledger, unsigned volume,
                                         bool verbose)
    : feed_(feed), clock_(clock), ledger_(ledger), verbose_(verbose), volume_(volume)
{
}

void PlayerComponentHost::notifyBuffer(std::int32_t, std::int32_t code, QAV::MediaBuffer* buffer)
{
    // Ownership is settled before the downcast below, which is valid only for the feed's own
    // PcmBuffer objects.
    if (buffer == nullptr || !feed_.owns(buffer))
        return;
    auto* pcm = static_cast<PcmBuffer*>(buffer);
    if (pcm->replayed() && (code == QAV::BUFFER_DONE || code == QAV::BUFFER_DROPPED)) {
        // Handed over again after a rebuild for what the old device had not played out:
        // it was counted when it first finished, and dropping the part that was heard
        // loses nothing.
        pcm->markSettled();
        return;
    }
    switch (code) {
    case QAV::BUFFER_DONE:
        pcm->markSettled();
        ledger_.recordDone(pcm->stretch, buffer->timestamp, buffer->duration, pcm->file);
        break;
    case QAV::BUFFER_DROPPED:
        pcm->markSettled();
        ledger_.recordDropped(buffer->duration);
        if (verbose_)
            std::fprintf(stderr, "sonvelt-play: buffer dropped as late: timestamp %u ms, duration %u ms, clock %u ms\n",
                         buffer->timestamp, buffer->duration, clock_.getCurrentTime());
        break;
    default: break;
    }
}

void PlayerComponentHost::registerSettingConsumer(QAV::SettingConsumer* consumer)
{
    std::lock_guard<std::mutex> lock(consumerMutex_);
    consumer_ = consumer;
}

void PlayerComponentHost::unregisterSettingConsumer(QAV::SettingConsumer* consumer)
{
    std::lock_guard<std::mutex> lock(consumerMutex_);
    // A consumer that has already been replaced cannot clear its successor's registration.
    if (consumer_ == consumer)
        consumer_ = nullptr;
}

namespace {

bool isVolumeSetting(const QAV::Setting& setting)
{
    return setting.domain == QAV::kOutputSettingDomain && setting.category.str() == "Output" &&
           setting.name.str() == "Volume";
}

}  // namespace

bool PlayerComponentHost::getSetting(const QAV::Setting* setting, QAV::PropertyValue* value)
{
    if (setting == nullptr || value == nullptr || !isVolumeSetting(*setting))
        return false;  // the channel limit is the output's own: no host value
    value->setKind(QAV::PropertyKind::UInt8);
    value->payload.raw = 0;
    value->payload.u8 = static_cast<std::uint8_t>(volume_.load());
    return true;
}

void PlayerComponentHost::changeVolume(unsigned percent)
{
    // Stored before the consumer is told, so a getSetting made from within onSettingChanged
    // already answers the new volume.
    volume_.store(percent);
    QAV::SettingConsumer* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(consumerMutex_);
        // Only the pointer is fetched under the lock; the consumer is called after its release, so
        // it may register or unregister from the callback without deadlocking.
        consumer = consumer_;
    }
    if (consumer == nullptr)
        return;
    const QAV::Setting setting(QAV::kOutputSettingDomain, QAV::StandardString<char>("Output"),
                               QAV::StandardString<char>("Volume"));
    QAV::PropertyValue value;
    value.setKind(QAV::PropertyKind::UInt8);
    value.payload.u8 = static_cast<std::uint8_t>(percent);
    consumer->onSettingChanged(&setting, &value);
}

}  // namespace sonvelt::player
