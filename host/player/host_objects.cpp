#include "host_objects.h"

#include <algorithm>
#include <cstdio>

#include "stream_feed.h"

namespace sonvelt::player {

std::uint32_t PlayerClock::getCurrentTime()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!following_ || timeBase_ == nullptr)
        return position_;
    return timeBase_->getMediaTime() + offset_;  // modulo 2^32, like every media time
}

void PlayerClock::registerTimeBase(QAV::TimeBaseInterface* timeBase)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timeBase_ = timeBase;
}

void PlayerClock::unregisterTimeBase(QAV::TimeBaseInterface* timeBase)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (timeBase_ != timeBase || timeBase == nullptr)
        return;
    if (following_)
        position_ = timeBase_->getMediaTime() + offset_;
    following_ = false;
    timeBase_ = nullptr;
}

void PlayerClock::holdAt(std::uint32_t position)
{
    std::lock_guard<std::mutex> lock(mutex_);
    following_ = false;
    position_ = position;
}

void PlayerClock::followFrom(std::uint32_t position)
{
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = position;
    if (timeBase_ == nullptr) {
        following_ = false;
        return;
    }
    offset_ = position - timeBase_->getMediaTime();
    following_ = true;
}

bool PlayerClock::hasTimeBase()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return timeBase_ != nullptr;
}

void GapDetector::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    primed_ = false;
    windowCount_ = 0;
}

void GapDetector::observe(std::int32_t lagMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    windowMin_ = windowCount_ == 0 ? lagMs : std::min(windowMin_, lagMs);
    if (++windowCount_ < kWindow)
        return;
    windowCount_ = 0;
    if (!primed_) {
        primed_ = true;
        baseline_ = windowMin_;
        return;
    }
    if (windowMin_ > baseline_ + kThresholdMs)
        gaps_.fetch_add(1);
    baseline_ = windowMin_;
}

PlayerComponentHost::PlayerComponentHost(StreamFeed& feed, PlayerClock& clock, unsigned volume, bool verbose)
    : feed_(feed), clock_(clock), verbose_(verbose), volume_(volume)
{
}

void PlayerComponentHost::notifyBuffer(std::int32_t, std::int32_t code, QAV::MediaBuffer* buffer)
{
    if (buffer == nullptr || !feed_.owns(buffer))
        return;
    auto* pcm = static_cast<PcmBuffer*>(buffer);
    switch (code) {
    case QAV::BUFFER_DONE: {
        pcm->markSettled();
        done_.fetch_add(1);
        playedMs_.fetch_add(buffer->duration);
        const std::uint32_t end = buffer->timestamp + buffer->duration;
        gaps_.observe(static_cast<std::int32_t>(clock_.getCurrentTime() - end));
        break;
    }
    case QAV::BUFFER_DROPPED:
        pcm->markSettled();
        dropped_.fetch_add(1);
        if (verbose_)
            std::fprintf(stderr, "sonvelt-play: buffer dropped as late: timestamp %u ms, duration %u ms, clock %u ms\n",
                         buffer->timestamp, buffer->duration, clock_.getCurrentTime());
        break;
    default:
        break;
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
    volume_.store(percent);
    QAV::SettingConsumer* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(consumerMutex_);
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
