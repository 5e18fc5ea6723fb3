// One playback session of sonvelt-play: drives the plug-in through its component,
// output and port interfaces from bring-up to take-down, decodes the files into the
// stream feed, keeps the host clock on the stream's timeline, and runs the controls
// (keys, scripted actions, signals), the watch over the output and the progress display.
// Runs on the program's main thread (the control thread); the host objects it owns
// are also called by the renderer's threads, as their own comments say. The control
// thread never connects to the sound server itself (device names come from
// DeviceNames), so it answers keys and signals whatever the server does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "device_names.h"
#include "framework/component_interface.h"
#include "framework/plugin.h"
#include "host_objects.h"
#include "options.h"
#include "output_file.h"
#include "stream_feed.h"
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
    bool startFileOutput();
    bool fallBackToFile();
    int loop();
    void takeDown();
    void finishOutput();
    void printSummary(int status);

    // The timeline: media time of segment frame `frame`, from the frame count.
    std::uint32_t mediaTime(std::uint64_t frame) const;
    std::uint32_t fileStart(std::size_t file) const;
    std::uint32_t position();  // the clock, never back within one stretch
    std::size_t currentFile();
    std::uint32_t positionInFile(std::size_t file);
    std::uint32_t fileDuration(std::size_t file) const;

    bool applyFormat(std::size_t segment, std::uint32_t baseMs);
    bool openForDecoding(std::size_t file);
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
    void watchOutput();
    void checkOutputFile();
    void noteDeviceName();
    void showProgress(bool force);
    void say(const std::string& line);  // a message unless --quiet
    void fail(int status, const std::string& message);
    std::uint64_t unaskedDiscards() const { return feed_.discarded() - ownDiscards_; }
    std::uint64_t unaskedDiscardMs() const { return feed_.discardedMs() - ownDiscardMs_; }

    static void wakeFromFeed(void* context);

    // Counts what the renderer lets go of during one of the player's own flushes,
    // resets and format changes as the player's, not as losses.
    class OwnDiscards {
    public:
        explicit OwnDiscards(Player& player);
        ~OwnDiscards();

    private:
        Player& player_;
        std::uint64_t count_;
        std::uint64_t ms_;
    };

    const Options& options_;
    std::vector<std::unique_ptr<AudioFile>> files_;
    GetPluginFunction entry_;
    OutputFile* output_;
    Terminal& terminal_;
    const Wakeup& wakeup_;
    const std::atomic<int>& signalled_;
    SampleType sampleType_ = SampleType::Float32;
    std::vector<Segment> segments_;

    // Host objects; they outlive the plug-in, which is released in takeDown().
    StreamFeed feed_;
    PlayerClock clock_;
    SoundLedger ledger_;
    PlayerComponentHost componentHost_;
    PlayerPluginHost pluginHost_;
    PlayerStreamDescriptor descriptor_;
    DeviceNames names_;

    QAV::Plugin* plugin_ = nullptr;
    QAV::ComponentInterface* component_ = nullptr;
    QAV::OutputInterface* output_face_ = nullptr;
    QAV::PortInterface* port_ = nullptr;
    std::vector<QAV::MediaFormat> formats_;  // the port keeps a pointer into this
    QAV::MediaFormat chosenFormat_{};
    bool pluginCreated_ = false;
    bool created_ = false;
    bool attached_ = false;
    bool formatSet_ = false;
    bool fileOutput_ = false;  // rendering into output_ (chosen, or fallen back to)

    // Decoder position: the file being decoded and the next frame, counted from the
    // start of the current segment.
    std::size_t segment_ = 0;
    std::size_t decodeFile_ = 0;
    std::size_t openFile_ = static_cast<std::size_t>(-1);  // the one file held open
    std::uint64_t decodeFrame_ = 0;
    bool decodeDone_ = false;
    std::vector<std::uint64_t> entryFrame_;  // per file: segment frame of its first frame
    std::size_t enteredUpTo_ = 0;            // files up to this index have an entry frame
    std::uint32_t stretch_ = 0;              // numbers the stretches of continuous feeding
    std::uint32_t shownPosition_ = 0;        // the highest clock reading of this stretch
    unsigned rounds_ = 1;                    // --loop: times the playlist has begun

    State state_ = State::Stopped;
    bool needsPreroll_ = true;
    bool quitRequested_ = false;
    bool userStopped_ = false;
    std::size_t shownFile_ = static_cast<std::size_t>(-1);
    int status_ = kExitOk;
    std::string error_;
    std::vector<bool> warned_;  // per file: its shortfall was reported

    using Clock = std::chrono::steady_clock;
    bool started_ = false;
    std::size_t nextAction_ = 0;
    std::uint64_t scriptMs_ = 0;  // playing time, the scripted controls' time line
    std::uint32_t scriptClockRef_ = 0;
    Clock::time_point scriptWallRef_{};
    Clock::time_point lastProgress_{};

    // The output watch: finished buffers should keep flowing while the stream plays.
    std::uint64_t ownDiscards_ = 0;
    std::uint64_t ownDiscardMs_ = 0;
    std::uint64_t seenDone_ = 0;
    std::uint64_t seenDiscards_ = 0;
    Clock::time_point lastFlow_{};
    Clock::time_point lastDisturbance_{};
    Clock::time_point disturbedSince_{};
    bool disturbed_ = false;  // the renderer lost its device or is rebuilding
    bool flowedSinceDisturbance_ = false;
    bool waiting_ = false;  // shown as "waiting for the audio server"

    // Device names: the first, the newest, and how many rebuilds were followed.
    std::string device_;
    std::string firstDevice_;
    unsigned namesSeen_ = 0;
    bool announcePending_ = false;  // a "now on" line once the new name is known
    unsigned deviceChanges_ = 0;
    std::string pendingPlaying_;  // a "Playing" line waiting for the device name
    Clock::time_point pendingPlayingSince_{};
};

}  // namespace sonvelt::player
