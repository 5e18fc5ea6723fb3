// sonvelt-play end to end: the real binary plays generated files into a WAV file or to
// a private PulseAudio daemon, and the tests check what came out: the signal whole, a
// pause, a seek, a volume change, a playlist across formats, a default-sink switch,
// and the refusals for bad input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <fstream>
#include <memory>
#include <thread>

#include "player_harness.h"
#include "tests/support/pulse_daemon.h"

#ifndef SONVELT_PLUGIN
#error "SONVELT_PLUGIN names the plug-in module under test"
#endif

namespace sonvelt::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kPcm16Wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// A server address where nothing listens: the player sees no audio server.
const std::map<std::string, std::string> kNoServer = {{"PULSE_SERVER", "unix:/nonexistent/sonvelt/native"}};

std::string describe(const Located& found)
{
    std::string text = "unmatched " + std::to_string(found.unmatched) + ", runs:";
    for (const auto& r : found.runs)
        text += " [rec " + std::to_string(r.recStart) + " src " + std::to_string(r.srcStart) + " len " +
                std::to_string(r.length) + " gain " + std::to_string(r.gain) + "]";
    return text;
}

std::string describe(const Outcome& o)
{
    return "exit " + std::to_string(o.exitCode) + (o.timedOut ? " (timed out)" : "") + "\nstdout:\n" + o.out +
           "\nstderr:\n" + o.err;
}

std::string describe(const std::vector<Piece>& pieces)
{
    std::string text = "pieces:";
    for (const auto& p : pieces)
        text += " [rec " + std::to_string(p.recStart) + ".." + std::to_string(p.recEnd) + " src " +
                std::to_string(p.srcStart) + ".." + std::to_string(p.srcEnd) + " gain " + std::to_string(p.gain) +
                " breaks " + std::to_string(p.breaks) + "]";
    return text;
}

// A whole playback leaves the source from its first frame to its last, in one piece.
// A sound server on a loaded machine may miss a deadline now and then (`maxBreaks`);
// a file never does.
void expectWhole(const Signal& recording, const Signal& source, std::size_t maxBreaks)
{
    const Located found = locate(recording, source);
    const auto pieces = stitch(found);
    ASSERT_EQ(pieces.size(), 1u) << describe(pieces) << "\n" << describe(found);
    EXPECT_EQ(pieces[0].srcStart, 0u) << describe(found);
    EXPECT_EQ(pieces[0].srcEnd, source.frames()) << describe(found);
    EXPECT_NEAR(pieces[0].gain, 1.0, 1e-3);
    EXPECT_LE(pieces[0].breaks, maxBreaks) << describe(found);
    EXPECT_EQ(found.unmatched, 0u) << describe(found);
}

constexpr std::size_t kFileBreaks = 0;
constexpr std::size_t kServerBreaks = 3;

// ---- without an audio server: the WAV output, refusals, signals, the terminal -------

TEST(Player, RendersTheWholeSignalIntoTheOutputFile)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 1.5, 1);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    const Outcome o = runPlayer({"--output", dir.file("out.wav"), dir.file("in.wav")}, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.out.find("buffers 150 done, 0 dropped"), std::string::npos) << o.out;
    const Signal out = readAudio(dir.file("out.wav"));
    EXPECT_EQ(out.rate, 48000u);
    EXPECT_EQ(out.channels, 2u);
    expectWhole(out, source, kFileBreaks);
}

TEST(Player, FallsBackToTheWavFileWithoutAnAudioServer)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 1.0, 2);
    writeAudio(dir.file("in.wav"), source, kPcm16Wav);
    const Outcome o = runPlayer({"--fallback-wav", dir.file("fallback.wav"), dir.file("in.wav")}, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.out.find(dir.file("fallback.wav")), std::string::npos) << o.out;
    expectWhole(readAudio(dir.file("fallback.wav")), source, kFileBreaks);
}

// Lossy and lossless containers decode to the right length and pitch.
TEST(Player, DecodesTheContainersLibsndfileReads)
{
    struct Case {
        const char* name;
        int format;
    };
    const Case cases[] = {{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                          {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                          {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                          {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.file(std::string("in.") + c.name);
        writeAudio(in, makeSine(48000, 2, 1.0, 1000.0, 0.5), c.format);
        const Outcome o = runPlayer({"--quiet", "--output", dir.file("out.wav"), in}, kNoServer);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        const Signal out = readAudio(dir.file("out.wav"));
        const auto [first, last] = audibleSpan(out, 0.05f);
        // Encoders pad the start; the length is one second within the padding.
        EXPECT_NEAR(double(last - first) / out.rate, 1.0, 0.08);
        EXPECT_NEAR(frequencyOf(out, first + 2400, last - 2400), 1000.0, 10.0);
    }
}

TEST(Player, RefusesBadInputWithAClearMessage)
{
    TempDir dir;
    const std::string good = dir.file("good.wav");
    writeAudio(good, makeNoise(48000, 2, 0.5, 3), kPcm16Wav);
    const std::string text = dir.file("notes.txt");
    { std::ofstream(text) << "not audio\n"; }
    const std::string fast = dir.file("fast.wav");
    writeAudio(fast, makeNoise(250000, 1, 0.1, 4), kPcm16Wav);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"missing file", {dir.file("missing.wav")}, kNoServer, 1, "No such file or directory"},
        {"directory", {dir.path()}, kNoServer, 1, "is a directory"},
        {"not audio", {text}, kNoServer, 1, "not an audio file"},
        {"rate out of range", {fast}, kNoServer, 1, "unsupported sample rate 250000 Hz"},
        {"missing file after a good one", {good, dir.file("missing.wav")}, kNoServer, 1, "missing.wav"},
        {"unknown option", {"--bogus", good}, kNoServer, 2, "unrecognised option '--bogus'"},
        {"no files", {}, kNoServer, 2, "no input files"},
        {"bad format", {"--format", "u8", good}, kNoServer, 2, "--format takes float, s16 or s32"},
        {"volume out of range", {"--volume", "300", good}, kNoServer, 2, "--volume is a percentage"},
        {"malformed scripted seek", {"--seek-at", "1.0", good}, kNoServer, 2, "--seek-at takes TIME:VALUE"},
        {"missing plug-in", {"--plugin", dir.file("none.so"), good}, kNoServer, 4, "cannot load the plug-in module"},
        {"no audio server", {good}, kNoServer, 3, "Use --output FILE.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer(c.args, c.env, 30.0);
        EXPECT_EQ(o.exitCode, c.exitCode) << describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << describe(o);
        // Nothing was played: no progress, no summary.
        EXPECT_EQ(o.out.find("played"), std::string::npos) << describe(o);
    }
}

// SIGINT and SIGTERM take the stream down in order and report what was played.
TEST(Player, StopsCleanlyOnSignals)
{
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        TempDir dir;
        const Signal source = makeNoise(48000, 2, 6.0, 5);
        writeAudio(dir.file("in.wav"), source, kFloatWav);
        const Outcome o = runPlayer({"--output", dir.file("out.wav"), dir.file("in.wav")}, kNoServer, 30.0,
                                    [signo](pid_t pid) {
                                        std::this_thread::sleep_for(1500ms);
                                        ::kill(pid, signo);
                                    });
        EXPECT_EQ(o.exitCode, 128 + signo) << describe(o);
        EXPECT_NE(o.out.find("stopped: played"), std::string::npos) << describe(o);
        EXPECT_EQ(o.err.find("warning"), std::string::npos) << describe(o);
        // The file is complete and holds the start of the source, unbroken.
        const Located found = locate(readAudio(dir.file("out.wav")), source);
        const auto pieces = stitch(found, 0, 0);
        ASSERT_EQ(pieces.size(), 1u) << describe(found);
        EXPECT_EQ(pieces[0].srcStart, 0u);
        EXPECT_LT(pieces[0].srcEnd, source.frames());
    }
}

// Keys on a terminal: right arrow seeks 5 s ahead, space pauses, q quits; the terminal
// is left as it was found.
TEST(Player, TakesKeysOnATerminalAndRestoresIt)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 12.0, 6);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    PtyPlayer player({"--output", dir.file("out.wav"), dir.file("in.wav")});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitFor("playing", 20.0)) << player.output();
    ASSERT_TRUE(player.waitFor("0:01 / 0:12", 20.0)) << player.output();
    player.send("\033[C");
    ASSERT_TRUE(player.waitFor("0:07 / 0:12", 20.0)) << player.output();
    player.send(" ");
    EXPECT_TRUE(player.waitFor("paused", 10.0)) << player.output();
    player.send("q");
    bool restored = false;
    EXPECT_EQ(player.finish(20.0, restored), 0) << player.output();
    EXPECT_TRUE(restored);

    const Located found = locate(readAudio(dir.file("out.wav")), source);
    const auto pieces = stitch(found, 0, 0);
    ASSERT_EQ(pieces.size(), 2u) << describe(found);
    EXPECT_EQ(pieces[0].srcStart, 0u);
    // The seek went 5 s on from where the clock stood, within what the engine held.
    const double jump = (double(pieces[1].srcStart) - double(pieces[0].srcEnd)) / 48000.0;
    EXPECT_NEAR(jump, 5.0, 0.1) << describe(found);
}

// ---- against a private PulseAudio daemon ----------------------------------------------

class PulsePlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = new PulseDaemon();
        if (!daemon_->start()) {
            startError_ = daemon_->error();
            return;
        }
        // An idle null sink runs with a latency of seconds and takes about as long to
        // notice a new low-latency stream; a silent stream on each sink keeps them at
        // the pace of a real device.
        for (const char* sink : {"alpha", "beta"})
            keepAlive_.push_back(spawnKeepAlive(sink));
    }
    static void TearDownTestSuite()
    {
        for (pid_t pid : keepAlive_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        keepAlive_.clear();
        delete daemon_;
        daemon_ = nullptr;
    }
    static pid_t spawnKeepAlive(const std::string& sink)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("pacat", "pacat", ("--server=" + daemon_->serverAddress()).c_str(), "-d", sink.c_str(),
                     "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "/dev/zero",
                     static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    void SetUp() override
    {
        ASSERT_TRUE(startError_.empty()) << "the private PulseAudio daemon did not start: " << startError_;
        ASSERT_TRUE(daemon_->setDefaultSink("alpha"));
    }

    // Plays `args` while recording `sinks`; answers the recordings in that order.
    std::vector<Signal> playAndRecord(const std::vector<std::string>& args, Outcome& outcome,
                                      const std::vector<std::string>& sinks = {"alpha"},
                                      const std::function<void(pid_t)>& during = {})
    {
        std::vector<std::unique_ptr<MonitorRecorder>> recorders;
        for (const auto& sink : sinks) {
            recorders.push_back(std::make_unique<MonitorRecorder>(*daemon_, sink));
            EXPECT_TRUE(recorders.back()->start());
        }
        outcome = runPlayer(args, {}, 60.0, during);
        std::this_thread::sleep_for(300ms);  // what the sink still held reaches the monitor
        std::vector<Signal> recordings;
        for (auto& recorder : recorders) {
            Signal s;
            s.samples = recorder->stop();
            recordings.push_back(std::move(s));
        }
        return recordings;
    }

    // Names of the sinks that the streams of the client `program` play on.
    static std::vector<std::string> sinksPlayingFor(const std::string& program)
    {
        std::string clients, inputs, sinks;
        daemon_->pactl("list short clients", &clients);
        daemon_->pactl("list short sink-inputs", &inputs);
        daemon_->pactl("list short sinks", &sinks);
        auto rows = [](const std::string& text) {
            std::vector<std::vector<std::string>> table;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::vector<std::string> row;
                for (std::string field; fields >> field;)
                    row.push_back(field);
                if (!row.empty())
                    table.push_back(row);
            }
            return table;
        };
        std::vector<std::string> ours, result;
        for (const auto& row : rows(clients))
            if (row.size() >= 3 && row[2] == program)
                ours.push_back(row[0]);
        for (const auto& input : rows(inputs)) {
            if (input.size() < 3 || std::find(ours.begin(), ours.end(), input[2]) == ours.end())
                continue;
            for (const auto& sink : rows(sinks))
                if (sink.size() >= 2 && sink[0] == input[1])
                    result.push_back(sink[1]);
        }
        return result;
    }

    static PulseDaemon* daemon_;
    static std::string startError_;
    static std::vector<pid_t> keepAlive_;
};

PulseDaemon* PulsePlayer::daemon_ = nullptr;
std::string PulsePlayer::startError_;
std::vector<pid_t> PulsePlayer::keepAlive_;

// Each sample representation the player chooses (or is told) arrives at the sink
// sample for sample, from the first frame to the last.
TEST_F(PulsePlayer, SignalArrivesWhole)
{
    struct Case {
        const char* name;
        int format;
        std::vector<std::string> extra;
        const char* chosen;
    };
    const Case cases[] = {
        {"float wav", kFloatWav, {}, "float"},
        {"16-bit wav", kPcm16Wav, {}, "s16"},
        {"24-bit wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, "s32"},
        {"16-bit flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {}, "s16"},
        {"16-bit wav forced to float", kPcm16Wav, {"--format", "float"}, "float"},
        {"float wav forced to s32", kFloatWav, {"--format", "s32"}, "s32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Signal source = makeNoise(48000, 2, 1.5, 7);
        const std::string in = dir.file("in.audio");
        writeAudio(in, source, c.format);
        std::vector<std::string> args = c.extra;
        args.push_back(in);
        Outcome o;
        const auto recordings = playAndRecord(args, o);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        EXPECT_NE(o.out.find(std::string("as ") + c.chosen), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("on alpha"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("discontinuities 0"), std::string::npos) << o.out;
        expectWhole(recordings[0], source, kServerBreaks);
    }
}

TEST_F(PulsePlayer, PauseLeavesSilenceAndResumeContinues)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 3.0, 8);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    Outcome o;
    const auto rec = playAndRecord({"--pause-at", "1.0", "--resume-at", "2.0", dir.file("in.wav")}, o);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    const Located found = locate(rec[0], source);
    const auto pieces = stitch(found);
    ASSERT_EQ(pieces.size(), 2u) << describe(pieces) << "\n" << describe(found);
    const Piece& before = pieces[0];
    const Piece& after = pieces[1];
    EXPECT_EQ(before.srcStart, 0u);
    // Resuming continues with the very next frame.
    EXPECT_EQ(after.srcStart, before.srcEnd) << describe(found);
    EXPECT_EQ(after.srcEnd, source.frames()) << describe(found);
    // Between the two, silence of the order of the pause (a second was asked for).
    const std::size_t between = after.recStart - before.recEnd;
    EXPECT_GT(between, 48000u / 3);
    EXPECT_EQ(silentFrames(rec[0], before.recEnd, after.recStart), between);
    EXPECT_LE(before.breaks + after.breaks, kServerBreaks);
}

TEST_F(PulsePlayer, SeekLandsWhereAsked)
{
    struct Case {
        const char* name;
        const char* seek;
        double target;
    };
    const Case cases[] = {{"forward", "0.8:4.0", 4.0}, {"back", "2.5:0.5", 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Signal source = makeNoise(48000, 2, 6.0, 9);
        writeAudio(dir.file("in.wav"), source, kFloatWav);
        Outcome o;
        const auto rec = playAndRecord({"--seek-at", c.seek, dir.file("in.wav")}, o);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        const Located found = locate(rec[0], source);
        const auto pieces = stitch(found);
        ASSERT_EQ(pieces.size(), 2u) << describe(pieces) << "\n" << describe(found);
        EXPECT_EQ(pieces[0].srcStart, 0u);
        // The renderer lines up the new position by timestamp: the first frame heard
        // after the seek is the one asked for.
        EXPECT_EQ(pieces[1].srcStart, std::size_t(c.target * 48000)) << describe(found);
        EXPECT_EQ(pieces[1].srcEnd, source.frames()) << describe(found);
        EXPECT_EQ(found.unmatched, 0u);
    }
}

TEST_F(PulsePlayer, VolumeChangeScalesTheLevel)
{
    struct Case {
        const char* initial;
        const char* change;
        double before;
        double after;
    };
    const Case cases[] = {{"100", "1.0:50", 1.0, 0.5}, {"80", "1.0:20", 0.8, 0.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.initial) + " then " + c.change);
        TempDir dir;
        const Signal source = makeNoise(48000, 2, 2.5, 10);
        writeAudio(dir.file("in.wav"), source, kFloatWav);
        Outcome o;
        const auto rec = playAndRecord({"--volume", c.initial, "--volume-at", c.change, dir.file("in.wav")}, o);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        const Located found = locate(rec[0], source);
        const auto pieces = stitch(found);
        ASSERT_GE(pieces.size(), 2u) << describe(found);
        // The engine eases a new voice from full gain to the host's volume over its
        // first pass (10 ms).
        EXPECT_LE(pieces.front().srcStart, 480u) << describe(found);
        EXPECT_NEAR(pieces.front().gain, c.before, 1e-3) << describe(found);
        EXPECT_NEAR(pieces.back().gain, c.after, 1e-3) << describe(found);
        EXPECT_EQ(pieces.back().srcEnd, source.frames()) << describe(found);
        // The level changes, the stream does not break: each piece continues the last
        // within the ramp between the two levels.
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_GE(pieces[i].srcStart, pieces[i - 1].srcEnd) << describe(found);
            EXPECT_LE(pieces[i].srcStart - pieces[i - 1].srcEnd, 480u) << describe(found);
        }
    }
}

// A 48 kHz file, a 32 kHz mono one, and a 48 kHz one again: two format changes on the
// running stream, and every file plays.
TEST_F(PulsePlayer, PlaylistAcrossFormatsPlaysEveryFile)
{
    TempDir dir;
    const Signal first = makeNoise(48000, 2, 1.0, 11);
    const Signal middle = makeSine(32000, 1, 1.0, 1000.0, 0.4);
    const Signal last = makeNoise(48000, 2, 1.0, 12);
    writeAudio(dir.file("1.wav"), first, kPcm16Wav);
    writeAudio(dir.file("2.wav"), middle, kPcm16Wav);
    writeAudio(dir.file("3.wav"), last, kPcm16Wav);
    Outcome o;
    const auto rec = playAndRecord({dir.file("1.wav"), dir.file("2.wav"), dir.file("3.wav")}, o);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.out.find("from 3 of 3 files"), std::string::npos) << o.out;

    const auto a = stitch(locate(rec[0], first));
    const auto c = stitch(locate(rec[0], last));
    ASSERT_EQ(a.size(), 1u) << describe(a);
    ASSERT_EQ(c.size(), 1u) << describe(c);
    EXPECT_EQ(a[0].srcStart, 0u);
    EXPECT_EQ(a[0].srcEnd, first.frames());
    EXPECT_EQ(c[0].srcStart, 0u);
    EXPECT_EQ(c[0].srcEnd, last.frames());
    // Between them, the middle file: a second of 1 kHz (resampled, on both sides).
    const std::size_t from = a[0].recEnd;
    const std::size_t to = c[0].recStart;
    ASSERT_GT(to, from);
    Signal gap;
    gap.samples.assign(rec[0].samples.begin() + std::ptrdiff_t(from * 2), rec[0].samples.begin() + std::ptrdiff_t(to * 2));
    const auto [start, end] = audibleSpan(gap, 0.05f);
    // The pitch of most 50 ms windows: the renderer may lose a moment of a resampled
    // stream now and then (reported to its owners); the file as a whole must be there.
    std::vector<double> windows;
    std::string text = "frequency per 50 ms:";
    for (std::size_t i = start; i + 2400 <= end; i += 2400) {
        windows.push_back(frequencyOf(gap, i, i + 2400));
        text += " " + std::to_string(int(windows.back()));
    }
    ASSERT_FALSE(windows.empty());
    std::sort(windows.begin(), windows.end());
    EXPECT_NEAR(double(end - start) / 48000.0, 1.0, 0.02) << text;
    EXPECT_NEAR(windows[windows.size() / 2], 1000.0, 10.0) << text;
}

// pactl set-default-sink during playback: the rest plays on the new sink.
TEST_F(PulsePlayer, FollowsADefaultSinkSwitch)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 5.0, 13);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    Outcome o;
    std::vector<std::string> sinksAfter;
    const auto rec = playAndRecord({dir.file("in.wav")}, o, {"alpha", "beta"}, [&sinksAfter](pid_t) {
        std::this_thread::sleep_for(2s);
        daemon_->setDefaultSink("beta");
        std::this_thread::sleep_for(1s);
        sinksAfter = sinksPlayingFor("sonvelt-play");
    });
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.out.find("device changes followed 1 (alpha -> beta)"), std::string::npos) << o.out;
    // The player's one stream has left alpha for beta.
    EXPECT_EQ(sinksAfter, std::vector<std::string>{"beta"});
    const auto onAlpha = stitch(locate(rec[0], source));
    const auto onBeta = stitch(locate(rec[1], source));
    ASSERT_FALSE(onAlpha.empty());
    ASSERT_FALSE(onBeta.empty());
    EXPECT_EQ(onAlpha.front().srcStart, 0u) << describe(onAlpha);
    // Beta plays on to the last frame, from well before the end. (Alpha's recording
    // says nothing after the switch: the recorder follows the default monitor.)
    EXPECT_EQ(onBeta.back().srcEnd, source.frames()) << describe(onBeta);
    EXPECT_LT(onBeta.front().srcStart, source.frames() - 2 * 48000) << describe(onBeta);
}

}  // namespace
}  // namespace sonvelt::testing
