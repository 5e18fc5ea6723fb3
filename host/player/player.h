// One playback session of sonvelt-play: drives the plug-in through its component,
// output and port interfaces from bring-up to take-down, decodes the files into the
// stream feed, keeps the host clock on the stream's timeline, and runs the controls
// (keys, scripted actions, signals) and the progress display.
// Runs on the program's main thread (the control thread); the host objects it owns
// are also called by the renderer's threads, as their own comments say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "framework/component_interface.h"
#include "framework/plugin.h"
#include "host_objects.h"
#include "options.h"
#include "stream_feed.h"
#include "terminal.h"

namespace sonvelt::player {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;     // a file is missing, unreadable or unsupported
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitNoDevice = 3;  // no audio server, or the output cannot be opened
constexpr int kExitPlayback = 4;  // the plug-in failed or playback broke off

// How the control thread is woken: a descriptor to poll and a way to make it readable
// from any thread or a signal handler.
struct Wakeup {
    int fd = -1;
    void notify() const;
    void drain() const;
};

class Player {
public:
    Player(const Options& options, std::vector<std::unique_ptr<AudioFile>> files, GetPluginFunction entry,
           Terminal& terminal, const Wakeup& wakeup, const std::atomic<int>& signalled);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays everything and takes the stream down; answers the exit status.
    int run();

private:
    // A run of consecutive files with one rate and channel count: one stream format.
    struct Segment {
        std::size_t first = 0;
        std::size_t end = 0;  // one past the last file
        std::uint32_t rate = 0;
        std::uint32_t channels = 0;
        std::uint32_t baseMs = 0;  // media time of the segment's first frame
    };
    enum class State { Stopped, Playing, Paused };

    int bringUp();
    bool openOutput(std::vector<QAV::MediaFormat>& formats);
    bool fallBackToWav();
    int loop();
    void takeDown();
    void printSummary(int status);

    // The timeline: media time of segment frame `frame`, from the frame count.
    std::uint32_t mediaTime(std::uint64_t frame) const;
    std::uint32_t fileStart(std::size_t file) const;
    std::size_t currentFile();
    std::uint32_t positionInFile(std::size_t file);
    std::uint32_t fileDuration(std::size_t file) const;

    bool applyFormat(std::size_t segment, std::uint32_t baseMs);
    void fillReady();
    bool decodeInto(PcmBuffer& buffer);
    bool startPlayback();
    void pause();
    void resume();
    void seekTo(std::size_t file, std::uint64_t frame);
    void refeedFrom(std::size_t file);
    void settleFlush();
    void goTo(std::size_t file, std::uint32_t positionMs);
    void seekWithin(std::size_t file, std::int64_t targetMs);
    bool enterSegment(std::size_t segment, std::size_t file, std::uint64_t frame);
    bool advanceIfDrained();  // true when the last segment has played out
    void changeVolume(int percent);

    void handleKey(Key key);
    void runScript();
    void advanceScriptTime();
    void syncScriptTime();
    void watchDevice();
    void checkStall();
    void showProgress(bool force);
    void fail(int status, const std::string& message);

    static void wakeFromFeed(void* context);

    const Options& options_;
    std::vector<std::unique_ptr<AudioFile>> files_;
    GetPluginFunction entry_;
    Terminal& terminal_;
    const Wakeup& wakeup_;
    const std::atomic<int>& signalled_;
    SampleType sampleType_ = SampleType::Float32;
    std::vector<Segment> segments_;

    // Host objects; they outlive the plug-in, which is released in takeDown().
    StreamFeed feed_;
    PlayerClock clock_;
    PlayerComponentHost componentHost_;
    PlayerPluginHost pluginHost_;
    PlayerStreamDescriptor descriptor_;

    QAV::Plugin* plugin_ = nullptr;
    QAV::ComponentInterface* component_ = nullptr;
    QAV::OutputInterface* output_ = nullptr;
    QAV::PortInterface* port_ = nullptr;
    std::vector<QAV::MediaFormat> formats_;  // the port keeps a pointer into this
    QAV::MediaFormat chosenFormat_{};
    bool pluginCreated_ = false;
    bool created_ = false;
    bool attached_ = false;
    bool formatSet_ = false;
    bool wavOutput_ = false;

    // Decoder position: the file being decoded and the next frame, counted from the
    // start of the current segment.
    std::size_t segment_ = 0;
    std::size_t decodeFile_ = 0;
    std::uint64_t decodeFrame_ = 0;
    bool decodeDone_ = false;
    std::vector<std::uint64_t> entryFrame_;  // per file: segment frame of its first frame
    std::size_t enteredUpTo_ = 0;           // files up to this index have an entry frame

    State state_ = State::Stopped;
    bool needsPreroll_ = true;
    bool quitRequested_ = false;
    std::size_t shownFile_ = static_cast<std::size_t>(-1);
    int status_ = kExitOk;
    std::string error_;
    std::size_t maxFileReached_ = 0;

    using Clock = std::chrono::steady_clock;
    Clock::time_point startedAt_{};
    bool started_ = false;
    std::size_t nextAction_ = 0;
    std::uint64_t scriptMs_ = 0;  // playing time, the scripted controls' time line
    std::uint32_t scriptClockRef_ = 0;
    Clock::time_point scriptWallRef_{};
    Clock::time_point lastProgress_{};
    Clock::time_point lastDeviceCheck_{};
    std::string device_;
    std::string firstDevice_;
    unsigned deviceChanges_ = 0;
    std::uint64_t knownDiscards_ = 0;  // buffers discarded by the player's own flushes
    std::uint32_t lastClock_ = 0;
    Clock::time_point lastClockMove_{};
};

}  // namespace sonvelt::player
