// Routing and properties of the platform's PulseAudio streams (routing.h).
//
// Locks: `Settings::mutex` guards the chosen sink and the properties; `Live::mutex`
// guards the list of live streams; each live stream's `Entry::mutex` guards its
// fields. Order: a device's mainloop lock, then Live::mutex (a stream is published
// while its device opens it); Entry::mutex, then that stream's mainloop lock (an
// update of the properties). Nothing takes Live::mutex while holding an Entry::mutex
// or a mainloop lock after an Entry::mutex, so no cycle forms. The tally has its own
// mutex, taken alone.
#include "routing.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace sonvelt::xaudio2::pulse {
namespace {

constexpr const char* kDefaultName = "Sonvelt";
// How long a device waits for the server to say whether the chosen sink exists.
constexpr pa_usec_t kSinkLookupTimeoutUsec = 2 * PA_USEC_PER_SEC;

struct Settings {
    std::mutex mutex;
    std::string sink;
    std::string application, icon, role, title;
    std::uint64_t generation = 0;  // counts changes of the four above
};
Settings& settings()
{
    static auto* state = new Settings();  // lives to process end: devices may open during exit
    return *state;
}

// The properties a stream carries, from the current settings, and their generation.
// The caller frees it.
pa_proplist* currentProperties(std::uint64_t* generation = nullptr)
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (generation != nullptr)
        *generation = s.generation;
    pa_proplist* properties = pa_proplist_new();
    const std::string& name = !s.title.empty()         ? s.title
                              : !s.application.empty() ? s.application
                                                       : std::string(kDefaultName);
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, name.c_str());
    if (!s.application.empty())
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, s.application.c_str());
    if (!s.icon.empty())
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, s.icon.c_str());
    if (!s.role.empty())
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, s.role.c_str());
    return properties;
}

bool validText(const std::string& text) { return text.empty() || pa_utf8_valid(text.c_str()) != nullptr; }

}  // namespace

struct RoutedStream::Entry {
    std::mutex mutex;
    bool alive = false;
    pa_stream* stream = nullptr;  // one reference of our own while alive
    LoopAccess* loop = nullptr;
};

namespace {

struct Live {
    std::mutex mutex;
    std::vector<std::weak_ptr<RoutedStream::Entry>> streams;
};
Live& live()
{
    static auto* state = new Live();
    return *state;
}

// Gives every live stream the current properties; called on a host thread, with no
// lock held. The server applies them asynchronously.
void updateLiveStreams()
{
    std::vector<std::shared_ptr<RoutedStream::Entry>> entries;
    {
        Live& l = live();
        std::lock_guard<std::mutex> lock(l.mutex);
        for (const auto& weak : l.streams)
            if (auto entry = weak.lock())
                entries.push_back(std::move(entry));
    }
    pa_proplist* properties = currentProperties();
    for (const auto& entry : entries) {
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (!entry->alive)
            continue;
        entry->loop->lock();
        if (pa_stream_get_state(entry->stream) == PA_STREAM_READY) {
            if (pa_operation* op = pa_stream_proplist_update(entry->stream, PA_UPDATE_REPLACE, properties, nullptr,
                                                             nullptr))
                pa_operation_unref(op);
        }
        entry->loop->unlock();
    }
    pa_proplist_free(properties);
}

void signalLoop(pa_stream*, void* loop) { static_cast<LoopAccess*>(loop)->signal(); }

// Whether the server has a sink called `name`; waits with the mainloop lock held
// (released while waiting), at most kSinkLookupTimeoutUsec. False on any failure.
bool serverHasSink(pa_context* context, LoopAccess* loop, const std::string& name)
{
    struct Lookup {
        LoopAccess* loop;
        bool found = false;
        bool expired = false;
    } lookup{loop};
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<Lookup*>(user);
        if (eol == 0 && info != nullptr)
            self->found = true;
        self->loop->signal();
    };
    auto onTimeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* self = static_cast<Lookup*>(user);
        self->expired = true;
        self->loop->signal();
    };
    pa_operation* op = pa_context_get_sink_info_by_name(context, name.c_str(), onSink, &lookup);
    if (op == nullptr)
        return false;
    pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + kSinkLookupTimeoutUsec, onTimeout,
                                                 &lookup);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !lookup.expired &&
           pa_context_get_state(context) == PA_CONTEXT_READY)
        loop->wait();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);  // no callback with `lookup` after this
    pa_operation_unref(op);
    if (timer != nullptr)
        loop->api()->time_free(timer);
    return lookup.found;
}

}  // namespace

std::string chosenSink()
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sink;
}

void chooseSink(const std::string& name)
{
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = name;
}

bool setIdentity(const std::string& application, const std::string& icon, const std::string& role)
{
    if (!validText(application) || !validText(icon) || !validText(role))
        return false;
    {
        Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.application = application;
        s.icon = icon;
        s.role = role;
        ++s.generation;
    }
    updateLiveStreams();
    return true;
}

bool setTitle(const std::string& title)
{
    if (!validText(title))
        return false;
    {
        Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.title = title;
        ++s.generation;
    }
    updateLiveStreams();
    return true;
}

RoutedStream::RoutedStream() : entry_(std::make_shared<Entry>()) {}

RoutedStream::~RoutedStream()
{
    pa_stream* stream = nullptr;
    LoopAccess* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(entry_->mutex);
        entry_->alive = false;
        std::swap(stream, entry_->stream);
        loop = entry_->loop;
    }
    if (stream != nullptr) {
        loop->lock();
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        loop->unlock();
    }
    Live& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.streams.erase(std::remove_if(l.streams.begin(), l.streams.end(),
                                   [this](const std::weak_ptr<Entry>& weak) {
                                       auto entry = weak.lock();
                                       return !entry || entry == entry_;
                                   }),
                    l.streams.end());
}

pa_stream* RoutedStream::create(pa_context* context, const pa_sample_spec* spec, const pa_channel_map* map)
{
    pa_proplist* properties = currentProperties(&createdWith_);
    pa_stream* stream = pa_stream_new_with_proplist(context, nullptr, spec, map, properties);
    pa_proplist_free(properties);
    return stream;
}

int RoutedStream::connect(pa_stream* stream, LoopAccess* loop, const pa_buffer_attr* attr, pa_stream_flags_t flags)
{
    const std::string chosen = chosenSink();
    // A chosen sink that is gone (unplugged, unloaded) leaves the choice to the server,
    // so that a rebuild after its removal still ends in sound.
    const bool pinned = !chosen.empty() && serverHasSink(pa_stream_get_context(stream), loop, chosen);
    pa_stream_set_moved_callback(stream, &signalLoop, loop);
    const int result = pa_stream_connect_playback(stream, pinned ? chosen.c_str() : nullptr, attr, flags, nullptr,
                                                  nullptr);
    if (result < 0)
        return result;
    // Not yet shared with any other thread: no lock needed for the fields.
    entry_->stream = pa_stream_ref(stream);
    entry_->loop = loop;
    entry_->alive = true;
    Live& l = live();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.streams.push_back(entry_);
    return result;
}

void RoutedStream::ready()
{
    // No Entry::mutex here: the mainloop lock is held, and updates take Entry::mutex
    // before the mainloop lock. The stream pointer is this thread's own while alive.
    std::uint64_t now = 0;
    pa_proplist* properties = currentProperties(&now);
    if (now != createdWith_ && entry_->stream != nullptr) {
        if (pa_operation* op = pa_stream_proplist_update(entry_->stream, PA_UPDATE_REPLACE, properties, nullptr,
                                                         nullptr))
            pa_operation_unref(op);
        createdWith_ = now;
    }
    pa_proplist_free(properties);
}

// ---- the sink listing: a short-lived connection of its own on a plain mainloop ----

bool listSinks(std::vector<SinkInfo>* sinks, std::chrono::milliseconds timeout)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr)
        return false;
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    struct Listing {
        bool expired = false;
        std::string defaultSink;
        std::vector<SinkInfo> sinks;
    } listing;
    auto onTimeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        static_cast<Listing*>(user)->expired = true;
    };
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onTimeout, &listing);

    pa_context* context = pa_context_new(api, kDefaultName);
    bool ok = context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    auto runUntil = [&](auto done) {
        while (ok && !done() && !listing.expired) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0)
                ok = false;
        }
        ok = ok && done();
    };
    runUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });

    pa_operation* info = nullptr;
    pa_operation* list = nullptr;
    if (ok) {
        auto onServer = [](pa_context*, const pa_server_info* server, void* user) {
            if (server != nullptr && server->default_sink_name != nullptr)
                static_cast<Listing*>(user)->defaultSink = server->default_sink_name;
        };
        auto onSink = [](pa_context*, const pa_sink_info* sink, int eol, void* user) {
            if (eol == 0 && sink != nullptr && sink->name != nullptr)
                static_cast<Listing*>(user)->sinks.push_back(
                    SinkInfo{sink->name, sink->description != nullptr ? sink->description : "", false});
        };
        info = pa_context_get_server_info(context, onServer, &listing);
        list = pa_context_get_sink_info_list(context, onSink, &listing);
        ok = info != nullptr && list != nullptr;
        runUntil([&] {
            return pa_operation_get_state(info) != PA_OPERATION_RUNNING &&
                   pa_operation_get_state(list) != PA_OPERATION_RUNNING;
        });
        ok = ok && pa_operation_get_state(info) == PA_OPERATION_DONE &&
             pa_operation_get_state(list) == PA_OPERATION_DONE;
    }
    for (pa_operation* op : {info, list})
        if (op != nullptr) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
    if (context != nullptr) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    if (timer != nullptr)
        api->time_free(timer);
    pa_mainloop_free(loop);
    if (!ok)
        return false;
    for (SinkInfo& sink : listing.sinks)
        sink.isDefault = sink.name == listing.defaultSink;
    *sinks = std::move(listing.sinks);
    return true;
}

// ---- the tally of device opens ----

namespace {

struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    OpenTally counts;
};
Tally& tally()
{
    static auto* state = new Tally();
    return *state;
}

}  // namespace

OpenTally openTally()
{
    Tally& t = tally();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.counts;
}

OpenAttempt::OpenAttempt()
{
    Tally& t = tally();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        ++t.counts.inProgress;
    }
    t.changed.notify_all();
}

OpenAttempt::~OpenAttempt()
{
    if (!finished_)
        finish(false);
}

void OpenAttempt::finish(bool succeeded)
{
    if (finished_)
        return;
    finished_ = true;
    Tally& t = tally();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        --t.counts.inProgress;
        ++(succeeded ? t.counts.succeeded : t.counts.failed);
    }
    t.changed.notify_all();
}

namespace {

// Waits, with the tally's mutex, until `done` holds, at most `timeout` and no longer
// than `cancel` stays false; answers the tally then. In slices, so that `cancel` (set
// without this mutex) is seen soon.
template <typename Done>
OpenTally waitForTally(Done done, std::chrono::milliseconds timeout, const std::atomic<bool>& cancel)
{
    Tally& t = tally();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(t.mutex);
    for (auto now = std::chrono::steady_clock::now(); !done(t.counts) && !cancel.load() && now < deadline;
         now = std::chrono::steady_clock::now())
        t.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                               deadline - now));
    return t.counts;
}

}  // namespace

OpenTally waitForOpens(std::chrono::milliseconds timeout, const std::atomic<bool>& cancel)
{
    return waitForTally([](const OpenTally& counts) { return counts.inProgress == 0; }, timeout, cancel);
}

OpenTally waitForOpenChange(const OpenTally& seen, std::chrono::milliseconds timeout, const std::atomic<bool>& cancel)
{
    return waitForTally([&seen](const OpenTally& counts) { return counts != seen; }, timeout, cancel);
}

}  // namespace sonvelt::xaudio2::pulse
