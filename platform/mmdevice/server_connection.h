// The device watcher's connection to the PulseAudio server (the one libpulse finds in
// the usual way): a libpulse threaded mainloop, one context at a time with its
// subscription to sink and server events, retrying a server that is not there, went
// away or never became ready, and watching a connected one for stalls. It turns what
// the server answers into calls on the sink view, and notices when the server answers
// again after an outage or a stall.
//
// Threads:
// - the mainloop thread ("sonvelt-devwatch") runs every libpulse callback and timer
//   with the mainloop lock held; the mainloop lock guards every field below and the
//   sink view. Those callbacks only record events (through the view, into the client
//   notifier); they never call a client.
// - the owner calls start() and stop() from a client thread holding no lock; start()
//   takes the mainloop lock while it sets up, stop() ends the mainloop thread first.
// Lock order: the mainloop lock, then the notifier's lock, the device-open tally's own
// lock or the engine's connection pool's (swept on the health tick); nothing takes the
// mainloop lock while holding any of them.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../pulse/routing.h"
#include "client_notifier.h"
#include "sink_view.h"

namespace sonvelt::mmdevice {

class ServerConnection {
public:
    ServerConnection(SinkView& view, ClientNotifier& notes) : view_(view), notes_(notes) {}
    ~ServerConnection() { stop(); }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Starts the mainloop and begins connecting; waits for no server. The first view
    // of the server arrives later and is the baseline for what counts as a change.
    // False only when libpulse cannot be set up at all.
    bool start();
    // Stops the mainloop thread and frees the pulse objects; called without any lock.
    void stop();

private:
    // A question in flight: is the old default sink still there?
    struct SinkCheck {
        ServerConnection* self;
        std::optional<std::string> now;
        std::string old;
        bool found = false;
        pa_time_event* timer = nullptr;  // until the question is asked
    };

    // ---- the connection: mainloop thread, or a client thread holding the mainloop lock ----
    void connectLocked();
    void freeTimerLocked(pa_time_event** timer);
    void dropContextLocked();
    void connectionFailedLocked();
    static void onRetryTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
    static void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
    static void onContextState(pa_context* context, void* userdata);

    // ---- the server's health: outages, stalls and its return ----
    static void onHealthTimer(pa_mainloop_api* api, pa_time_event* timer, const struct timeval*, void* userdata);
    void contactLocked();
    static void onPing(pa_context* context, const pa_server_info* info, void* userdata);

    // ---- the first view and the subscription, fed to the sink view ----
    static void onViewServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void onViewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    void viewCompleteLocked();
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void onNewSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    void defaultSeenLocked(const pa_server_info* info);
    void lookUpOldDefaultLocked(SinkCheck* check);

    SinkView& view_;
    ClientNotifier& notes_;

    // Guarded by the mainloop lock (see the top of this file).
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    pa_time_event* connectTimer_ = nullptr;  // while the current context connects
    pa_time_event* healthTimer_ = nullptr;   // from start to stop
    bool connected_ = false;                 // the current connection's view is in
    bool everConnected_ = false;
    bool hadOutage_ = false;                              // report the next view as a change
    bool stalled_ = false;                                // a request has waited kStallUsec
    int viewPending_ = 0;                                 // replies still missing for the view
    pa_usec_t requestSince_ = 0;                          // when the unanswered view or ping was sent; 0: none
    pa_usec_t lastContact_ = 0;                           // when the server last answered
    xaudio2::pulse::OpenTally contactTally_;              // the device-open tally when it last answered
    std::vector<std::unique_ptr<SinkCheck>> sinkChecks_;  // freed with their context at the latest
};

}  // namespace sonvelt::mmdevice
