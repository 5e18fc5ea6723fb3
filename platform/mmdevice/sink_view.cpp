// The device watcher's view of the sinks and the default (threads and locks:
// sink_view.h).
#include "sink_view.h"

#include <boost/locale/encoding_utf.hpp>

#include <algorithm>

namespace sonvelt::mmdevice {

namespace {

std::u16string toUtf16(const std::string& utf8)
{
    return boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::skip);
}

std::optional<std::u16string> idOf(const std::optional<std::string>& sink)
{
    return sink ? std::optional<std::u16string>(toUtf16(*sink)) : std::nullopt;
}

}  // namespace

std::optional<std::string> defaultSinkOf(const pa_server_info* info)
{
    if (info == nullptr || info->default_sink_name == nullptr || info->default_sink_name[0] == '@')
        return std::nullopt;
    return std::string(info->default_sink_name);
}

void SinkView::completeView(bool report, const xaudio2::pulse::OpenTally& contactTally)
{
    if (report) {
        std::set<std::string> before, after;
        for (const auto& [index, name] : sinks_)
            before.insert(name);
        for (const auto& [index, name] : viewSinks_)
            after.insert(name);
        for (const auto& name : before)
            if (after.count(name) == 0)
                notes_.record(DeviceEvent::Kind::Removed, toUtf16(name));
        for (const auto& name : after)
            if (before.count(name) == 0)
                notes_.record(DeviceEvent::Kind::Added, toUtf16(name));
    }
    sinks_ = std::move(viewSinks_);
    viewSinks_.clear();
    removedSinks_.clear();
    defaultSink_ = viewDefault_;
    if (report && defaultSink_) {
        notes_.record(DeviceEvent::Kind::ServerBack, idOf(defaultSink_), contactTally);
        backWithoutDefault_.reset();
    } else if (report)
        backWithoutDefault_ = contactTally;  // reported once the server names a default (PipeWire's policy comes later)
}

void SinkView::sinkAdded(std::uint32_t index, const std::string& name)
{
    if (sinks_.count(index) != 0)
        return;
    sinks_[index] = name;
    removedSinks_.erase(name);
    notes_.record(DeviceEvent::Kind::Added, toUtf16(name));
}

void SinkView::sinkRemoved(std::uint32_t index)
{
    auto it = sinks_.find(index);
    if (it == sinks_.end())
        return;
    notes_.record(DeviceEvent::Kind::Removed, toUtf16(it->second));
    removedSinks_.insert(it->second);
    sinks_.erase(it);
}

std::optional<std::string> SinkView::defaultSeen(std::optional<std::string> now)
{
    if (now == defaultSink_)
        return std::nullopt;  // another server property changed
    const std::optional<std::string> before = std::move(defaultSink_);
    defaultSink_ = now;
    if (backWithoutDefault_ && now) {
        notes_.record(DeviceEvent::Kind::ServerBack, idOf(now), *backWithoutDefault_);
        backWithoutDefault_.reset();
        return std::nullopt;
    }
    if (!before) {
        // Between a removed default and the next one the server may name none
        // (PipeWire): a sink that was there all along is where the rescue went.
        const bool rescue = now && rescueTargets_.count(*now) != 0;
        rescueTargets_.clear();
        if (!rescue)
            defaultChanged(now);
        return std::nullopt;
    }
    rescueTargets_.clear();
    if (removedSinks_.count(*before) != 0) {
        // The old default was removed: the server moves its streams to another sink
        // (or they fail, which their engine reports).
        if (!now)
            for (const auto& [index, name] : sinks_)
                rescueTargets_.insert(name);
        return std::nullopt;
    }
    // The server may tell of the new default before it has removed the old one
    // (PipeWire): the old one is looked up a little later.
    return before;
}

void SinkView::defaultChanged(const std::optional<std::string>& now)
{
    const std::string chosen = xaudio2::pulse::chosenSink();
    if (!chosen.empty() && hasSink(chosen))
        return;
    notes_.record(DeviceEvent::Kind::DefaultChanged, idOf(now));
}

void SinkView::serverBack(const xaudio2::pulse::OpenTally& before)
{
    notes_.record(DeviceEvent::Kind::ServerBack, idOf(defaultSink_), before);
}

bool SinkView::hasSink(const std::string& name) const
{
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const auto& entry) { return entry.second == name; });
}

}  // namespace sonvelt::mmdevice
