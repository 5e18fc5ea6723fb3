// One playback session of sonvelt-play, from bring-up to take-down, made of four parts
// with one job each: the session with the plug-in (PluginSession), the playlist and its
// segments (Playlist), the watch over the device (DeviceWatch), and the terminal and
// progress (Progress). The player itself keeps the stream's transport (start, pause,
// seeks, format changes between segments, the end), the host clock on the stream's
// timeline, and the controls (keys, scripted actions, signals) in its control loop.
// Runs on the program's main thread (the control thread); the host objects the session
// owns are also called by the renderer's threads, as their own comments say. The
// control thread never connects to the sound server itself (device names come from
// DeviceNames), so it answers keys and signals whatever the server does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "device_watch.h"
#include "framework/plugin.h"
#include "options.h"
#include "output_file.h"
#include "playlist.h"
#include "plugin_session.h"
#include "progress.h"
#include "run_status.h"
#include "terminal.h"

namespace sonvelt::player {

// How the control thread is woken: a descriptor to poll and a way to make it readable
// from any thread or a signal handler.
struct Wakeup {
    int fd = -1;
    void notify() const;
    void drain() const;
};

class Player {
public:
    // `output`: the file to render into (--output), or the fall-back file
    // (--fallback-wav), or null; checked, not yet opened.
    Player(const Options& options, std::vector<std::unique_ptr<AudioFile>> files, GetPluginFunction entry,
           OutputFile* output, Terminal& terminal, const Wakeup& wakeup, const std::atomic<int>& signalled);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays everything and takes the stream down; answers the exit status.
    int run();

private:
    enum class State { Stopped, Playing, Paused };

    int bringUp();
    int loop();
    void takeDown();

    // The clock as the display and the scripted controls see it: never back within
    // one stretch.
    std::uint32_t position();
    std::size_t currentFile() { return playlist_.fileAt(position()); }
    std::uint32_t positionInFile(std::size_t file) { return playlist_.positionInFile(file, position()); }

    void fillReady();
    bool startPlayback();
    void pause();
    void resume();
    void seekTo(std::size_t file, std::uint64_t frame);
    void refeed();
    void settleFlush();
    void goTo(std::size_t file, std::uint32_t positionMs);
    void seekWithin(std::size_t file, std::int64_t targetMs);
    bool enterSegment(std::size_t segment, std::size_t file, std::uint64_t frame);
    bool applyFormat(std::size_t segment, std::uint32_t baseMs);
    bool advanceIfDrained();  // true when the last segment has played out
    // How far past the end the clock runs before the end is heard; *measured: from the
    // output's figure (false: the fixed wait of an output that has none yet).
    std::int32_t drainMs(bool* measured) const;
    void changeVolume(int percent);
    void flowStarts();

    void handleKey(Key key);
    void runScript();
    void advanceScriptTime();
    void syncScriptTime();
    void watchOutput();
    void noteDeviceName();
    void showProgress(bool force);

    static void wakeFromFeed(void* context);

    const Options& options_;
    const Wakeup& wakeup_;
    const std::atomic<int>& signalled_;
    RunStatus status_;
    // The parts; the watch and the display read the session's host objects and the
    // playlist, so they come after them.
    PluginSession session_;
    DeviceWatch watch_;
    Playlist playlist_;
    Progress progress_;

    State state_ = State::Stopped;
    bool started_ = false;
    bool needsPreroll_ = true;
    bool quitRequested_ = false;
    bool userStopped_ = false;
    std::uint32_t shownPosition_ = 0;  // the highest clock reading of this stretch
    int drainLeftMs_ = 0;              // while playing out the end: the clock's way to go

    using Clock = std::chrono::steady_clock;
    std::size_t nextAction_ = 0;
    std::uint64_t scriptMs_ = 0;  // playing time, the scripted controls' time line
    std::uint32_t scriptClockRef_ = 0;
    Clock::time_point scriptWallRef_{};
};

}  // namespace sonvelt::player
