// sonvelt-play end to end: the real binary plays generated files into a WAV file or to
// a private PulseAudio daemon, and the tests check what came out: the signal whole, a
// pause, a seek, a volume change, a playlist across formats, a default-sink switch,
// and the refusals for bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "player_harness.h"
#include "tests/support/pipewire_session.h"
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

// A recording of one second of a 1 kHz tone: its audible length and its pitch.
void expectOneSecondOf1kHz(const Signal& out, double lengthTolerance, double pitchTolerance)
{
    const auto [first, last] = audibleSpan(out, 0.05f);
    EXPECT_NEAR(double(last - first) / out.rate, 1.0, lengthTolerance);
    EXPECT_NEAR(frequencyOf(out, first + 2400, last - 2400), 1000.0, pitchTolerance);
}

// How a device change left the programme: the pieces of the source heard on each of
// several recordings, set on one time line (each recording's start, in ms on a common
// clock), and of the whole the longest silence between two pieces heard one after the
// other, the source skipped (forward jumps beyond the furthest frame heard so far) and
// the source heard twice (pieces that start before the furthest frame heard so far: the
// server may sound a few frames twice as it moves a stream, and a rebuild that plays
// again more than the old device held plays the difference twice).
struct Continuity {
    double gapMs = 0.0;
    double skippedMs = 0.0;
    double repeatedMs = 0.0;
    double longestRepeatMs = 0.0;  // the most heard twice at one place
    std::size_t firstFrame = 0;    // of the source, the first heard
    std::size_t lastFrame = 0;     // one past the furthest heard
    std::string text;
};

Continuity continuity(const std::vector<std::vector<Piece>>& recordings, const std::vector<double>& startedMs,
                      unsigned rate)
{
    struct Heard {
        double startMs, endMs;
        std::size_t srcStart, srcEnd;
    };
    const double msPerFrame = 1000.0 / rate;
    std::vector<Heard> heard;
    for (std::size_t r = 0; r < recordings.size(); ++r)
        for (const Piece& p : recordings[r])
            heard.push_back({startedMs[r] + double(p.recStart) * msPerFrame,
                             startedMs[r] + double(p.recEnd) * msPerFrame, p.srcStart, p.srcEnd});
    std::sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) { return a.startMs < b.startMs; });
    // The same sound on two recordings at once is one sound (seen with PipeWire: after
    // the switch the recording of the old sink carried the new sink's sound as well).
    const auto echo = [&heard](std::size_t i) {
        for (std::size_t k = 0; k < i; ++k)
            if (heard[k].srcStart == heard[i].srcStart && heard[k].srcEnd == heard[i].srcEnd &&
                heard[i].startMs - heard[k].startMs < 25.0)
                return true;
        return false;
    };
    std::vector<Heard> once;
    for (std::size_t i = 0; i < heard.size(); ++i)
        if (!echo(i))
            once.push_back(heard[i]);
    heard.swap(once);
    Continuity c;
    c.text = "heard (ms on the common time line: source frames):";
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const Heard& h = heard[i];
        char line[128];
        std::snprintf(line, sizeof(line), " [%.1f..%.1f: %zu..%zu]", h.startMs, h.endMs, h.srcStart, h.srcEnd);
        c.text += line;
        if (i == 0) {
            c.firstFrame = h.srcStart;
        } else {
            c.gapMs = std::max(c.gapMs, h.startMs - heard[i - 1].endMs);
            if (h.srcStart > c.lastFrame)
                c.skippedMs += double(h.srcStart - c.lastFrame) * msPerFrame;
            else {
                const double again = double(std::min(h.srcEnd, c.lastFrame) - h.srcStart) * msPerFrame;
                c.repeatedMs += again;
                c.longestRepeatMs = std::max(c.longestRepeatMs, again);
            }
        }
        c.lastFrame = std::max(c.lastFrame, h.srcEnd);
    }
    return c;
}

double msSince(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// The player decodes buffers of 40 ms, one file's audio per buffer: a file's last buffer
// holds what is left of it.
constexpr std::uint32_t kPlayerBufferMs = 40;
std::string buffersDone(std::uint32_t filesMs, std::size_t files)
{
    const std::size_t perFile = (filesMs + kPlayerBufferMs - 1) / kPlayerBufferMs;
    return "buffers " + std::to_string(perFile * files) + " done";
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
    EXPECT_NE(o.err.find(buffersDone(1500, 1) + ", 0 dropped"), std::string::npos) << o.err;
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
    EXPECT_NE(o.err.find(dir.file("fallback.wav")), std::string::npos) << o.err;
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
        // Encoders pad the start; the length is one second within the padding.
        expectOneSecondOf1kHz(readAudio(dir.file("out.wav")), 0.08, 10.0);
    }
}

TEST(Player, RefusesBadInputWithAClearMessage)
{
    TempDir dir;
    const std::string good = dir.file("good.wav");
    writeAudio(good, makeNoise(48000, 2, 0.5, 3), kPcm16Wav);
    const std::string text = dir.file("notes.txt");
    {
        std::ofstream(text) << "not audio\n";
    }
    const std::string slow = dir.file("slow.wav");
    writeAudio(slow, makeNoise(500, 1, 0.5, 4), kPcm16Wav);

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
        {"rate out of range", {slow}, kNoServer, 1, "unsupported sample rate 500 Hz"},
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
        EXPECT_EQ(o.err.find("played"), std::string::npos) << describe(o);
        EXPECT_EQ(o.out, "") << describe(o);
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
        EXPECT_NE(o.err.find("stopped: played"), std::string::npos) << describe(o);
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

// ---- the user's files are never harmed --------------------------------------------------

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the directory holds besides `except`: an output left half-written (a temporary
// file) shows up here.
std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    std::string listing;
    const std::string command = "ls -A '" + dir + "'";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        }
        ::pclose(pipe);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An output that is an input, by name, by a hard link or through a symbolic link, is
// refused before anything is opened for writing, and the input stays as it was.
TEST(Player, RefusesAnOutputThatIsAnInput)
{
    TempDir dir;
    const std::string in = dir.file("song.wav");
    writeAudio(in, makeNoise(48000, 2, 1.0, 20), kPcm16Wav);
    ASSERT_EQ(::link(in.c_str(), dir.file("hard.wav").c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), dir.file("soft.wav").c_str()), 0);
    const std::string before = fileBytes(in);
    for (const char* output : {"song.wav", "hard.wav", "soft.wav"}) {
        SCOPED_TRACE(output);
        const Outcome o = runPlayer({"-o", dir.file(output), in}, kNoServer, 30.0);
        EXPECT_EQ(o.exitCode, 2) << describe(o);
        EXPECT_NE(o.err.find("it is the same file as an input"), std::string::npos) << describe(o);
        EXPECT_EQ(fileBytes(in), before);
        EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"hard.wav", "soft.wav", "song.wav"}));
    }
}

// A start that fails (the plug-in does not load, or is no plug-in) leaves an existing
// output file exactly as it was, and nothing beside it.
TEST(Player, ExistingOutputIsIntactAfterAFailedStart)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    writeAudio(in, makeNoise(48000, 2, 0.5, 21), kPcm16Wav);
    const std::string existing = dir.file("existing.wav");
    writeAudio(existing, makeNoise(48000, 2, 0.3, 22), kFloatWav);
    const std::string before = fileBytes(existing);
    struct Case {
        const char* name;
        std::string plugin;
        const char* message;
    };
    const Case cases[] = {{"missing module", dir.file("none.so"), "cannot load the plug-in module"},
                          {"not a plug-in", "libm.so.6", "cannot load the plug-in module"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer({"--plugin", c.plugin, "-o", existing, in}, kNoServer, 30.0);
        EXPECT_EQ(o.exitCode, 4) << describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << describe(o);
        EXPECT_EQ(fileBytes(existing), before);
        EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"existing.wav", "in.wav"}));
    }
}

// A file system that fills up ends the run with the file and the reason named, a
// non-zero exit, and no half-written file; an existing file of that name stays whole.
TEST(Player, FullFileSystemEndsTheRunAndLeavesNoPartialFile)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const Signal source = makeNoise(48000, 2, 2.0, 23);
    writeAudio(in, source, kPcm16Wav);
    // A small file system of its own where the test may mount one (2 s of float stereo
    // is 768 KB); otherwise the kernel's always-full device through a link.
    const std::string mount = dir.file("small");
    ::mkdir(mount.c_str(), 0755);
    const bool mounted = std::system(("mount -t tmpfs -o size=256k tmpfs '" + mount + "' 2>/dev/null").c_str()) == 0;
    std::string target;
    std::string existing;
    if (mounted) {
        target = mount + "/out.wav";
        writeAudio(target, makeNoise(48000, 2, 0.2, 24), kFloatWav);  // 77 KB: leaves room for a start
        existing = fileBytes(target);
    } else {
        target = dir.file("full.wav");
        ASSERT_EQ(::symlink("/dev/full", target.c_str()), 0);
    }
    const Outcome o = runPlayer({"-o", target, in}, kNoServer, 30.0);
    EXPECT_EQ(o.exitCode, 3) << describe(o);
    EXPECT_NE(o.err.find("cannot write '" + target + "': No space left on device"), std::string::npos) << describe(o);
    EXPECT_EQ(o.err.find("finished"), std::string::npos) << describe(o);
    if (mounted) {
        // It did start: some audio was played before the disk filled.
        EXPECT_NE(o.err.find("ended: played"), std::string::npos) << describe(o);
        EXPECT_EQ(fileBytes(target), existing);
        EXPECT_EQ(entriesOf(mount), std::vector<std::string>{"out.wav"});
        std::system(("umount '" + mount + "'").c_str());
    }
}

// The output is written as a temporary file and moved into place only when complete:
// a stop by the user completes it too, and it replaces the old file, permissions kept.
TEST(Player, OutputReplacesAnExistingFileOnlyWhenComplete)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const Signal source = makeNoise(48000, 2, 4.0, 25);
    writeAudio(in, source, kPcm16Wav);
    const std::string out = dir.file("out.wav");
    writeAudio(out, makeNoise(48000, 2, 0.2, 26), kFloatWav);
    ::chmod(out.c_str(), 0640);
    bool partialSeen = false;
    const Outcome o = runPlayer({"-o", out, in}, kNoServer, 30.0, [&](pid_t pid) {
        std::this_thread::sleep_for(1500ms);
        // While it renders the old file is still there, with a temporary one beside it.
        partialSeen = entriesOf(dir.path()).size() == 3 && readAudio(out).seconds() < 0.3;
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(o.exitCode, 130) << describe(o);
    EXPECT_TRUE(partialSeen);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto pieces = stitch(locate(readAudio(out), source), 0, 0);
    ASSERT_EQ(pieces.size(), 1u) << describe(pieces);
    EXPECT_EQ(pieces[0].srcStart, 0u);
    EXPECT_GT(pieces[0].srcEnd, 24000u);  // what was rendered before the stop, from the start
}

// An output that cannot be written is named with the reason and the output's exit
// status, and nothing is left behind.
TEST(Player, ReportsAnOutputThatCannotBeWritten)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    writeAudio(in, makeNoise(48000, 2, 0.5, 28), kPcm16Wav);
    ::mkdir(dir.file("folder").c_str(), 0755);
    struct Case {
        const char* name;
        std::string output;
        const char* message;
    };
    const Case cases[] = {
        {"missing directory", dir.file("nowhere/out.wav"), "cannot create a file in"},
        {"a directory", dir.file("folder"), "it is a directory"},
        {"a pipe for a container that must seek", dir.file("pipe.wav"), "does not support pipe write"},
    };
    ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    const int reader = ::open(dir.file("pipe.wav").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer({"-o", c.output, in}, kNoServer, 30.0);
        EXPECT_EQ(o.exitCode, 3) << describe(o);
        EXPECT_NE(o.err.find("cannot write '" + c.output + "'"), std::string::npos) << describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << describe(o);
    }
    ::close(reader);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"folder", "in.wav", "pipe.wav"}));
}

// -o picks the container from the extension through libsndfile, and says so when the
// extension names none.
TEST(Player, OutputContainerFollowsTheExtension)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const Signal source = makeNoise(48000, 2, 1.0, 27);
    writeAudio(in, source, kPcm16Wav);
    struct Case {
        const char* name;
        int major;
    };
    for (const Case& c :
         {Case{"out.flac", SF_FORMAT_FLAC}, Case{"out.WAV", SF_FORMAT_WAV}, Case{"out.aiff", SF_FORMAT_AIFF}}) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer({"-q", "-o", dir.file(c.name), in}, kNoServer, 30.0);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        SF_INFO info{};
        SNDFILE* file = sf_open(dir.file(c.name).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        sf_close(file);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
        expectWhole(readAudio(dir.file(c.name)), source, kFileBreaks);
    }
    const Outcome o = runPlayer({"-o", dir.file("out.xyz"), in}, kNoServer, 30.0);
    EXPECT_EQ(o.exitCode, 2) << describe(o);
    EXPECT_NE(o.err.find("cannot tell which container to write from the name"), std::string::npos) << describe(o);
    EXPECT_NE(o.err.find("flac"), std::string::npos) << describe(o);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"in.wav", "out.WAV", "out.aiff", "out.flac"}));
}

// ---- inputs and options ----------------------------------------------------------------

// Every number is checked against its range as it is parsed; the refusals say what
// was wrong, and nothing plays.
TEST(Player, RefusesOptionValuesOutOfRange)
{
    TempDir dir;
    const std::string good = dir.file("good.wav");
    writeAudio(good, makeNoise(48000, 2, 0.5, 30), kPcm16Wav);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"volume that wraps", {"--volume=-4294967200", good}, "--volume is a percentage from 0 to 100"},
        {"volume above 100", {"--volume", "101", good}, "--volume is a percentage"},
        {"volume with a fraction", {"--volume", "50.5", good}, "--volume is a percentage"},
        {"seek position out of range", {"--seek-at", "1:1e30", good}, "--seek-at: '1e30' is not a position"},
        {"seek time negative", {"--seek-at=-1:2", good}, "--seek-at: '-1' is not a time"},
        {"seek time not a number", {"--seek-at", "nan:2", good}, "--seek-at: 'nan' is not a time"},
        {"pause time too far", {"--pause-at", "99999999999", good}, "--pause-at: '99999999999' is not a time"},
        {"volume-at above 100", {"--volume-at", "1:150", good}, "is not a volume percentage from 0 to 100"},
        {"start malformed", {"--start", "1:75", good}, "--start takes a position"},
        {"start past the end", {"--start", "3", good}, "--start is past the end"},
        {"server wait negative", {"--server-wait=-5", good}, "--server-wait takes whole seconds from 0 to 3600"},
        {"server wait too long", {"--server-wait", "4000", good}, "--server-wait takes whole seconds"},
        {"loop over standard input", {"--loop", "-"}, "--loop cannot read standard input again"},
        {"standard input twice", {"-", "-"}, "standard input ('-') can be read only once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer(c.args, kNoServer, 30.0);
        EXPECT_EQ(o.exitCode, 2) << describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << describe(o);
        EXPECT_EQ(o.err.find("played"), std::string::npos) << describe(o);
    }
}

// --start takes a clock position and begins inside the first file.
TEST(Player, StartsAtAClockPosition)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 3.0, 31);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    const Outcome o = runPlayer({"-q", "--start", "0:01.5", "-o", dir.file("out.wav"), dir.file("in.wav")}, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_EQ(o.err, "");
    const auto pieces = stitch(locate(readAudio(dir.file("out.wav")), source), 0, 0);
    ASSERT_EQ(pieces.size(), 1u) << describe(pieces);
    EXPECT_EQ(pieces[0].srcStart, 72000u);
    EXPECT_EQ(pieces[0].srcEnd, source.frames());
}

// The whole playlist of 100 files plays with a limit of 64 descriptors: files are
// opened one at a time as they play.
TEST(Player, PlaysAPlaylistLongerThanTheDescriptorLimit)
{
    TempDir dir;
    Signal whole;
    whole.rate = 48000;
    whole.channels = 2;
    std::vector<std::string> args = {"-o", dir.file("out.wav")};
    for (int i = 0; i < 100; ++i) {
        const Signal part = makeNoise(48000, 2, 0.03, 100 + std::uint32_t(i));
        whole.samples.insert(whole.samples.end(), part.samples.begin(), part.samples.end());
        const std::string name = dir.file("part" + std::to_string(i) + ".wav");
        writeAudio(name, part, kPcm16Wav);
        args.push_back(name);
    }
    RunOptions run;
    run.env = kNoServer;
    run.maxOpenFiles = 64;
    const Outcome o = runPlayer(args, run);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("from 100 of 100 files"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("discontinuities 0"), std::string::npos) << o.err;
    expectWhole(readAudio(dir.file("out.wav")), whole, kFileBreaks);
}

// The summary counts what the renderer reported: three same-format files all counted,
// every buffer done, no gap.
TEST(Player, SummaryCountsEveryFileOfAPlaylist)
{
    TempDir dir;
    std::vector<std::string> args = {"-o", dir.file("out.wav")};
    for (int i = 0; i < 3; ++i) {
        writeAudio(dir.file(std::to_string(i) + ".wav"), makeNoise(48000, 2, 0.5, 40 + std::uint32_t(i)), kPcm16Wav);
        args.push_back(dir.file(std::to_string(i) + ".wav"));
    }
    const Outcome o = runPlayer(args, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("sonvelt-play: finished: played 1.5 s from 3 of 3 files; " + buffersDone(500, 3) +
                         ", 0 dropped, 0 discarded; discontinuities 0; device changes followed 0"),
              std::string::npos)
        << o.err;
}

// The summary tells what reached the output. At the common rates a run says
// "finished" with no loss, the file holds all of it, and the time played is what the
// file holds (a resampled file reports no discontinuity). Where the engine drops late
// buffers (very low rates today) the summary says how much was lost instead of a
// clean "finished", and the file is short by it. (At those rates the engine can also
// lose audio without telling the renderer; that loss is out of the player's sight, so
// a clean summary is not held against the file there.)
TEST(Player, SummaryMatchesWhatTheOutputHolds)
{
    for (unsigned rate : {1000u, 8000u, 22050u, 44100u, 96000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        TempDir dir;
        writeAudio(dir.file("in.wav"), makeNoise(rate, 1, 2.0, 45), kPcm16Wav);
        const Outcome o = runPlayer({"-o", dir.file("out.wav"), dir.file("in.wav")}, kNoServer);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        const Signal out = readAudio(dir.file("out.wav"));
        const auto [first, last] = audibleSpan(out, 1e-3f);
        const double heard = double((last - first) - silentFrames(out, first, last, 1e-5f)) / out.rate;
        const auto at = o.err.find(": played ");
        ASSERT_NE(at, std::string::npos) << o.err;
        const double played = std::atof(o.err.c_str() + at + 9);
        const bool clean = o.err.find("sonvelt-play: finished: ") != std::string::npos;
        const bool lossy = o.err.find("sonvelt-play: finished with losses: ") != std::string::npos;
        EXPECT_NE(clean, lossy) << o.err;
        if (lossy) {
            EXPECT_NE(o.err.find("; lost "), std::string::npos) << o.err;
            EXPECT_LT(heard, 1.98) << o.err;
        }
        if (rate >= 22050) {
            EXPECT_TRUE(clean) << o.err;
            EXPECT_NEAR(heard, 2.0, 0.03) << o.err;
            EXPECT_NEAR(played, heard, 0.06) << o.err;
            EXPECT_NE(o.err.find("0 dropped, 0 discarded; discontinuities 0"), std::string::npos) << o.err;
        }
    }
}

// Standard input plays as a file, and --loop plays the list again until told to stop.
TEST(Player, ReadsStandardInputAndLoops)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 0.5, 50);
    writeAudio(dir.file("in.wav"), source, kPcm16Wav);
    {
        RunOptions run;
        run.env = kNoServer;
        run.stdinPath = dir.file("in.wav");
        const Outcome o = runPlayer({"-o", dir.file("stdin.wav"), "-"}, run);
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        EXPECT_NE(o.err.find("Playing - ("), std::string::npos) << o.err;
        expectWhole(readAudio(dir.file("stdin.wav")), source, kFileBreaks);
    }
    const Outcome o = runPlayer({"--loop", "--quit-at", "1.25", "-o", dir.file("loop.wav"), dir.file("in.wav")},
                                kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("(3 rounds)"), std::string::npos) << o.err;
    const auto pieces = stitch(locate(readAudio(dir.file("loop.wav")), source), 0, 0);
    ASSERT_EQ(pieces.size(), 3u) << describe(pieces);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(pieces[i].srcStart, 0u) << describe(pieces);
    EXPECT_EQ(pieces[0].srcEnd, source.frames());
    EXPECT_EQ(pieces[1].srcEnd, source.frames());
}

// A file whose data ends before its header says plays what there is and ends with a
// warning naming the file and what was missing.
TEST(Player, WarnsAboutATruncatedFile)
{
    TempDir dir;
    const std::string in = dir.file("cut.flac");
    writeAudio(in, makeSine(48000, 2, 3.0, 440.0, 0.5), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_EQ(::truncate(in.c_str(), off_t(fileBytes(in).size() / 5)), 0);
    const Outcome o = runPlayer({"-o", dir.file("out.wav"), in}, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("warning: '" + in + "' ends early: its header gives 3.0 s, the data holds"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("missing)"), std::string::npos) << o.err;
}

// Rates above what the output takes are converted by the player (and said so with
// --verbose): a 384 kHz file plays at its length and pitch.
TEST(Player, ConvertsRatesAboveWhatTheOutputPlays)
{
    TempDir dir;
    const std::string in = dir.file("fast.wav");
    writeAudio(in, makeSine(384000, 2, 1.0, 1000.0, 0.5), kFloatWav);
    const Outcome o = runPlayer({"-v", "-o", dir.file("out.wav"), in}, kNoServer);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("is 384000 Hz; the player converts it to 192000 Hz"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("discontinuities 0"), std::string::npos) << o.err;
    expectOneSecondOf1kHz(readAudio(dir.file("out.wav")), 0.01, 5.0);
}

// A pipe with nobody at its other end: the open waits, and a stop signal ends it at once
// (input and output alike), leaving nothing behind.
TEST(Player, StopSignalEndsAWaitForAPipe)
{
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string in = dir.file("in.wav");
    writeAudio(in, makeNoise(48000, 2, 0.5, 60), kPcm16Wav);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {{"input", {fifo}}, {"output", {"-o", fifo + ".au", in}}};
    ASSERT_EQ(::mkfifo((fifo + ".au").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runPlayer(c.args, kNoServer, 20.0, [&](pid_t pid) {
            std::this_thread::sleep_for(700ms);
            ::kill(pid, SIGINT);
        });
        EXPECT_FALSE(o.timedOut);
        EXPECT_EQ(o.exitCode, 130) << describe(o);
        EXPECT_EQ(o.err.find("played"), std::string::npos) << describe(o);
        EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"in.wav", "pipe", "pipe.au"}));
    }
}

// -q prints nothing but errors; without a terminal the progress goes to standard
// error, so standard output stays clean.
TEST(Player, QuietPrintsOnlyErrorsAndStandardOutputStaysClean)
{
    TempDir dir;
    writeAudio(dir.file("in.wav"), makeNoise(48000, 2, 0.5, 61), kPcm16Wav);
    const Outcome quiet = runPlayer({"-q", "-o", dir.file("out.wav"), dir.file("in.wav")}, kNoServer);
    ASSERT_EQ(quiet.exitCode, 0) << describe(quiet);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    const Outcome plain = runPlayer({"-o", dir.file("out.wav"), dir.file("in.wav")}, kNoServer);
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(plain.err.find("playing on out.wav"), std::string::npos) << plain.err;
    const Outcome failing = runPlayer({"-q", dir.file("missing.wav")}, kNoServer);
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_NE(failing.err.find("missing.wav"), std::string::npos);
}

// --help and --version; the exit statuses are documented in --help and the manual page,
// and every option of --help is in the manual page and the bash completion.
TEST(Player, DocumentsItsOptionsEverywhere)
{
    const Outcome version = runPlayer({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("sonvelt-play ", 0), 0u) << version.out;
    const Outcome help = runPlayer({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const std::string manual = fileBytes(SONVELT_MANUAL);
    const std::string completion = fileBytes(SONVELT_COMPLETION);
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(completion.empty());
    for (const char* status : {"0", "1", "2", "3", "4", "128"})
        EXPECT_NE(manual.find(std::string(".B ") + status + "\n"), std::string::npos) << status;
    std::istringstream lines(help.out);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("--");
        if (line.rfind("  -", 0) != 0 || at == std::string::npos)
            continue;
        const auto end = line.find_first_of(" =", at);
        const std::string option = line.substr(at, end - at);
        ++options;
        // The manual page writes a minus as \-.
        std::string escaped;
        for (char ch : option)
            escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(manual.find(escaped), std::string::npos) << option;
        EXPECT_NE(completion.find(option), std::string::npos) << option;
    }
    EXPECT_GE(options, 15);
}

// Esc alone quits after a short wait, as a key of its own; an arrow still seeks.
TEST(Player, SingleEscapeIsAKey)
{
    TempDir dir;
    writeAudio(dir.file("in.wav"), makeNoise(48000, 2, 10.0, 62), kFloatWav);
    PtyPlayer player({"--output", dir.file("out.wav"), dir.file("in.wav")});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitFor("0:01 / 0:10", 20.0)) << player.output();
    player.send("\033");
    bool restored = false;
    EXPECT_EQ(player.finish(5.0, restored), 0) << player.output();
    EXPECT_TRUE(restored);
    EXPECT_NE(player.output().find("stopped: played"), std::string::npos) << player.output();
}

// Started as a background job it plays to the end without taking the terminal (a
// background job that changes the terminal is stopped by the kernel).
TEST(Player, PlaysAsABackgroundJobWithoutTakingTheTerminal)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 1.0, 63);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    PtyPlayer player({"--output", dir.file("out.wav"), dir.file("in.wav")}, true);
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(player.waitFor("job ended: 0", 20.0)) << player.output();
    bool restored = false;
    player.finish(5.0, restored);
    EXPECT_TRUE(restored);
    EXPECT_NE(player.output().find("finished: played 1.0 s"), std::string::npos) << player.output();
    expectWhole(readAudio(dir.file("out.wav")), source, kFileBreaks);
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
    // `started`, when given, receives for each recording the moment its first frames
    // arrived, so recordings of two sinks can be set on one time line (to within the
    // recorder's 10 ms fragments).
    std::vector<Signal> playAndRecord(const std::vector<std::string>& args, Outcome& outcome,
                                      const std::vector<std::string>& sinks = {"alpha"},
                                      const std::function<void(pid_t)>& during = {},
                                      std::vector<std::chrono::steady_clock::time_point>* started = nullptr)
    {
        std::vector<std::unique_ptr<MonitorRecorder>> recorders;
        for (const auto& sink : sinks) {
            recorders.push_back(std::make_unique<MonitorRecorder>(*daemon_, sink));
            EXPECT_TRUE(recorders.back()->start());
            if (started != nullptr)
                started->push_back(std::chrono::steady_clock::now());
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

    // The process id of the private daemon: the pulseaudio process whose command line
    // names its runtime directory.
    static pid_t daemonPid()
    {
        const std::string marker = daemon_->runtimeDir() + "/native";
        std::string listing;
        FILE* pipe = ::popen("ls /proc", "r");
        if (pipe == nullptr)
            return -1;
        char line[64];
        pid_t found = -1;
        while (std::fgets(line, sizeof(line), pipe) != nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(line));
            if (pid <= 0)
                continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            const std::string cmdline(std::istreambuf_iterator<char>(in), {});
            if (cmdline.rfind("pulseaudio", 0) == 0 && cmdline.find(marker) != std::string::npos)
                found = pid;
        }
        ::pclose(pipe);
        return found;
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
        EXPECT_NE(o.err.find(std::string("as ") + c.chosen), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("on alpha"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("sonvelt-play: finished: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("discontinuities 0"), std::string::npos) << o.err;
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
    EXPECT_NE(o.err.find("from 3 of 3 files"), std::string::npos) << o.err;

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
    gap.samples.assign(rec[0].samples.begin() + std::ptrdiff_t(from * 2),
                       rec[0].samples.begin() + std::ptrdiff_t(to * 2));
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

// What a switch or a restart may skip: the audio that sat in the old device's buffer
// when it went away (PulseAudio: 21-30 ms here, its 30 ms target; PipeWire's pulse
// server holds more, 58-74 ms here), and what a rebuild's new voice plays before the
// first buffer fed again arrives (a pass or two: the voice's media time runs on through
// them and it lines up inside that buffer at the time reached, so this is the time the
// feeder takes to hand the buffer over, not the player's buffer length). What the player
// gave the renderer is fed again, so nothing more is skipped: before, a switch or a restart
// skipped everything the renderer held as well (200-225 ms on PulseAudio, 259-268 ms on
// PipeWire). A user's move is held to this; a rebuild to the tighter bounds below.
constexpr double kChangeSkipMs = 100.0;

// A rebuild plays again what the old device had not played out (the renderer's clock goes
// back by the device's unheard figure, and the player hands its last finished buffers over
// again), so a switch or a restart skips and repeats only what that figure misses: on
// PulseAudio 0-3 ms either way here (before: a switch skipped 21-27 ms, a restart 22-30 ms);
// a switch's move of the old stream may sound up to the old sink's latency twice (10 ms).
// PipeWire's pulse server reports no sink latency and moves in quanta of 21 ms: its move
// of the old stream skipped 21 ms by itself, the rebuild after it 0-17 ms, and a restart
// repeated 4-19 ms (before: about 57 ms skipped). The restart's skip is how late the
// engine finds the server gone, which takes its processing thread 5-7 ms longer under
// ThreadSanitizer. A buffer (40 ms) played twice fails either way.
struct RebuildBounds {
    double switchSkipMs, restartSkipMs, repeatMs;
};
RebuildBounds rebuildBounds()
{
    const char* server = std::getenv("SONVELT_TEST_SERVER");
    if (server != nullptr && std::string(server) == "pipewire")
        return {45.0, 25.0, 25.0};
#if defined(__SANITIZE_THREAD__)
    return {5.0, 12.0, 10.0};
#else
    return {5.0, 5.0, 10.0};
#endif
}

// pactl set-default-sink during playback: the rest plays on the new sink, and the
// programme goes on where it was: the server moves the old engine's stream to the new
// default at once, the renderer then rebuilds its engine there, and the player feeds
// again what the rebuild let go of.
TEST_F(PulsePlayer, FollowsADefaultSinkSwitch)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 5.0, 13);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    Outcome o;
    std::vector<std::string> sinksAfter;
    std::vector<std::chrono::steady_clock::time_point> started;
    const auto rec = playAndRecord(
        {dir.file("in.wav")}, o, {"alpha", "beta"},
        [&sinksAfter](pid_t) {
            std::this_thread::sleep_for(2s);
            daemon_->setDefaultSink("beta");
            std::this_thread::sleep_for(1s);
            sinksAfter = sinksPlayingFor("sonvelt-play");
        },
        &started);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("device changes followed 1 (alpha -> beta)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("fed again after the renderer let go of them"), std::string::npos) << o.err;
    // What the rebuild played again and dropped up to the clock was no loss, and what it
    // played again was counted once.
    EXPECT_NE(o.err.find("finished: played 5.0 s from 1 of 1 file; " + buffersDone(5000, 1) +
                         ", 0 dropped, 0 discarded; discontinuities 0"),
              std::string::npos)
        << o.err;
    // The player's one stream has left alpha for beta.
    EXPECT_EQ(sinksAfter, std::vector<std::string>{"beta"});
    const auto onAlpha = stitch(locate(rec[0], source));
    const auto onBeta = stitch(locate(rec[1], source));
    ASSERT_FALSE(onAlpha.empty());
    ASSERT_FALSE(onBeta.empty());
    EXPECT_EQ(onAlpha.front().srcStart, 0u) << describe(onAlpha);
    // Beta plays on to the last frame, from well before the end. (Alpha's recording
    // says nothing after the switch: the stream has moved.)
    EXPECT_EQ(onBeta.back().srcEnd, source.frames()) << describe(onBeta);
    EXPECT_LT(onBeta.front().srcStart, source.frames() - 2 * 48000) << describe(onBeta);
    const Continuity c = continuity({onAlpha, onBeta}, {0.0, msSince(started[0], started[1])}, 48000);
    std::printf(
        "default-sink switch: gap %.1f ms, skipped %.1f ms, heard twice %.1f ms (at most %.1f ms at one place)\n",
        c.gapMs, c.skippedMs, c.repeatedMs, c.longestRepeatMs);
    EXPECT_EQ(c.firstFrame, 0u) << c.text;
    EXPECT_EQ(c.lastFrame, source.frames()) << c.text;
    const RebuildBounds bounds = rebuildBounds();
    EXPECT_LE(c.skippedMs, bounds.switchSkipMs) << c.text;
    EXPECT_LE(c.longestRepeatMs, bounds.repeatMs) << c.text;
    // The silence is the new stream's start, well under what a lost queue costs.
    EXPECT_LE(c.gapMs, 100.0) << c.text;
}

// The server is killed for 5 s and comes back: the player waits (and says so), goes on
// from where the sound stopped (the renderer's clock stands still without a device, and
// the player feeds again what the engine's end let go of), and its summary tells what
// happened: one device change, the buffers fed again. The player is held (SIGSTOP)
// while the server comes back and the recorder starts, so the recording misses nothing.
TEST_F(PulsePlayer, WaitsForAServerThatComesBack)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 10.0, 70);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    MonitorRecorder before(*daemon_, "alpha");
    ASSERT_TRUE(before.start());
    const auto beforeStarted = std::chrono::steady_clock::now();
    std::unique_ptr<MonitorRecorder> after;
    bool restarted = false;
    std::chrono::steady_clock::time_point released{};
    std::chrono::steady_clock::time_point afterStarted{};
    const Outcome o = runPlayer({dir.file("in.wav")}, {}, 60.0, [&](pid_t pid) {
        std::this_thread::sleep_for(2s);
        daemon_->kill();
        std::this_thread::sleep_for(5s);
        ::kill(pid, SIGSTOP);
        restarted = daemon_->start();
        for (pid_t& keep : keepAlive_) {
            ::kill(keep, SIGTERM);
            ::waitpid(keep, nullptr, 0);
        }
        keepAlive_.clear();
        if (restarted) {
            for (const char* sink : {"alpha", "beta"})
                keepAlive_.push_back(spawnKeepAlive(sink));
            after = std::make_unique<MonitorRecorder>(*daemon_, "alpha");
            after->start();
            afterStarted = std::chrono::steady_clock::now();
        }
        released = std::chrono::steady_clock::now();
        ::kill(pid, SIGCONT);
    });
    Signal beforeKill;
    beforeKill.samples = before.stop();
    ASSERT_TRUE(restarted) << daemon_->error();
    ASSERT_TRUE(after);
    std::this_thread::sleep_for(300ms);
    Signal recording;
    recording.samples = after->stop();
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_NE(o.err.find("waiting for the audio server"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("device changes followed 1 (alpha -> alpha)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("fed again after the renderer let go of them"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("finished: played 10.0 s from 1 of 1 file; " + buffersDone(10000, 1) +
                         ", 0 dropped, 0 discarded; discontinuities 0"),
              std::string::npos)
        << o.err;
    // The progress clock never ran backwards while the server was away.
    std::istringstream lines(o.err);
    int previous = -1;
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
        int minutes = 0, seconds = 0;
        if (std::sscanf(line.c_str(), "%d:%d / ", &minutes, &seconds) != 2)
            continue;
        ++shown;
        EXPECT_GE(minutes * 60 + seconds, previous) << o.err;
        previous = minutes * 60 + seconds;
    }
    EXPECT_GE(shown, 8) << o.err;
    // Before the kill the file plays from its start; after the restart it goes on from
    // where it stopped, to its last frame.
    const auto heardBefore = stitch(locate(beforeKill, source));
    const auto heardAfter = stitch(locate(recording, source));
    ASSERT_FALSE(heardBefore.empty());
    ASSERT_FALSE(heardAfter.empty());
    EXPECT_EQ(heardBefore.front().srcStart, 0u) << describe(heardBefore);
    EXPECT_EQ(heardAfter.back().srcEnd, source.frames()) << describe(heardAfter);
    const Continuity c = continuity({heardBefore, heardAfter}, {0.0, msSince(beforeStarted, afterStarted)}, 48000);
    const double resumedMs = msSince(released, afterStarted) + double(heardAfter.front().recStart) * 1000.0 / 48000.0;
    std::printf(
        "server restart: sound again %.1f ms after the server was back, skipped %.1f ms, heard twice %.1f ms (at "
        "most %.1f ms at one place)\n",
        resumedMs, c.skippedMs, c.repeatedMs, c.longestRepeatMs);
    const RebuildBounds bounds = rebuildBounds();
    EXPECT_LE(c.skippedMs, bounds.restartSkipMs) << c.text;
    EXPECT_LE(c.longestRepeatMs, bounds.repeatMs) << c.text;
    EXPECT_EQ(c.lastFrame, source.frames()) << c.text;
}

// A server that does not come back within --server-wait ends the run with the output's
// exit status and says why.
TEST_F(PulsePlayer, GivesUpOnAServerThatStaysAwayAfterTheWait)
{
    TempDir dir;
    writeAudio(dir.file("in.wav"), makeNoise(48000, 2, 15.0, 72), kFloatWav);
    double endedAfter = 0.0;
    const Outcome o = runPlayer({"--server-wait", "5", dir.file("in.wav")}, {}, 30.0, [&](pid_t pid) {
        std::this_thread::sleep_for(1500ms);
        daemon_->kill();
        const auto killed = std::chrono::steady_clock::now();
        siginfo_t info{};
        while (std::chrono::steady_clock::now() - killed < 15s) {
            info.si_pid = 0;
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                break;
            std::this_thread::sleep_for(10ms);
        }
        endedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    });
    const bool restarted = daemon_->start();
    for (pid_t& pid : keepAlive_) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    keepAlive_.clear();
    if (restarted)
        for (const char* sink : {"alpha", "beta"})
            keepAlive_.push_back(spawnKeepAlive(sink));
    ASSERT_TRUE(restarted) << daemon_->error();
    EXPECT_EQ(o.exitCode, 3) << describe(o);
    EXPECT_NE(o.err.find("the audio server did not come back within 5 s"), std::string::npos) << describe(o);
    EXPECT_NE(o.err.find("waiting for the audio server"), std::string::npos) << describe(o);
    // The wait was the one asked for, longer than the 3 s limit of a device that takes
    // no audio.
    EXPECT_GT(endedAfter, 4.9) << o.err;
    EXPECT_LT(endedAfter, 9.0);
}

// A server that stops answering (SIGSTOP) while it still exists: the control thread
// answers a stop signal at once, also once the engine has given the device up for lost
// and the renderer is rebuilding it (each attempt would wait two seconds on the silent
// server), and with no signal the run ends after the short stall limit, not the long
// wait for a lost server.
TEST_F(PulsePlayer, AServerThatHangsNeitherFreezesNorHoldsThePlayer)
{
    struct Case {
        const char* name;
        bool interrupt;
        std::chrono::milliseconds stoppedFor;  // before the signal
        int exitCode;
        const char* message;
    };
    const Case cases[] = {{"stop signal", true, 1000ms, 130, "stopped: played"},
                          {"stop signal during the rebuild", true, 2200ms, 130, "stopped: played"},
                          {"stall", false, 1000ms, 4, "playback stalled: the output device takes no audio"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeAudio(dir.file("in.wav"), makeNoise(48000, 2, 20.0, 71), kFloatWav);
        const pid_t server = daemonPid();
        ASSERT_GT(server, 0);
        double answeredIn = 0.0;
        const Outcome o = runPlayer({dir.file("in.wav")}, {}, 40.0, [&](pid_t pid) {
            std::this_thread::sleep_for(1500ms);
            ::kill(server, SIGSTOP);
            std::this_thread::sleep_for(c.stoppedFor);
            const auto sent = std::chrono::steady_clock::now();
            if (c.interrupt)
                ::kill(pid, SIGINT);
            // Looks for the exit without reaping the child (the harness does that).
            siginfo_t info{};
            while (std::chrono::steady_clock::now() - sent < 10s) {
                info.si_pid = 0;
                if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                    break;
                std::this_thread::sleep_for(5ms);
            }
            answeredIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            ::kill(server, SIGCONT);
        });
        ::kill(server, SIGCONT);
        EXPECT_EQ(o.exitCode, c.exitCode) << describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << describe(o);
        if (c.interrupt)
            EXPECT_LT(answeredIn, 1.0);
        else
            EXPECT_LT(answeredIn, 10.0);
    }
}

// --list-devices shows the sinks and the default; --device plays on the one named, with
// the stream named for the mixer (application, role, title); a name the server does not
// have is refused with the names it has.
TEST_F(PulsePlayer, PlaysOnTheNamedDeviceAndNamesItsStream)
{
    const Outcome list = runPlayer({"--list-devices"});
    ASSERT_EQ(list.exitCode, 0) << describe(list);
    std::istringstream lines(list.out);
    std::map<std::string, bool> sinks;  // name -> default
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << list.out;
        sinks[line.substr(0, tab)] = line.find("\t(default)") != std::string::npos;
    }
    EXPECT_EQ(sinks, (std::map<std::string, bool>{{"alpha", true}, {"beta", false}})) << list.out;

    TempDir dir;
    const Signal source = makeNoise(48000, 2, 3.0, 73);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    Outcome o;
    std::vector<std::string> playingOn;
    std::string inputs;
    const auto rec = playAndRecord({"-d", "beta", dir.file("in.wav")}, o, {"beta"}, [&](pid_t) {
        std::this_thread::sleep_for(1500ms);
        playingOn = sinksPlayingFor("sonvelt-play");
        daemon_->pactl("list sink-inputs", &inputs);
    });
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    EXPECT_EQ(playingOn, std::vector<std::string>{"beta"});
    EXPECT_NE(o.err.find("as float on beta"), std::string::npos) << o.err;
    EXPECT_NE(inputs.find("application.name = \"sonvelt-play\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.role = \"music\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.name = \"in.wav\""), std::string::npos) << inputs;
    expectWhole(rec[0], source, kServerBreaks);

    const Outcome missing = runPlayer({"-d", "nosuch", dir.file("in.wav")});
    EXPECT_EQ(missing.exitCode, 3) << describe(missing);
    EXPECT_NE(missing.err.find("the audio server has no output device 'nosuch' (it has alpha, beta)"),
              std::string::npos)
        << describe(missing);
}

// Short sounds played to the end, as a script that plays many of them does: each
// arrives whole, to its last frame, although the player now leaves as soon as the
// server's figure for the stream says the end has been heard (no longer a fixed 100 ms
// after the clock passed it). Also on PipeWire, whose pulse server holds more. How soon
// after the end the player left is printed (the recorder's start and the exit are
// known to within about 10 ms each here; bench/player_end_bench.sh measures it finer).
TEST_F(PulsePlayer, ShortSoundsArriveWholeToTheEnd)
{
    struct Case {
        const char* name;
        double seconds;
        int format;
    };
    const Case cases[] = {
        {"0.3 s float", 0.3, kFloatWav},
        {"50 ms, less than two buffers", 0.05, kPcm16Wav},
        {"1 s 16-bit", 1.0, kPcm16Wav},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Signal source = makeNoise(48000, 2, c.seconds, 91);
        writeAudio(dir.file("in.wav"), source, c.format);
        Outcome o;
        std::vector<std::chrono::steady_clock::time_point> started;
        std::chrono::steady_clock::time_point exited;
        const auto rec = playAndRecord({dir.file("in.wav")}, o, {"alpha"}, {}, &started);
        exited = std::chrono::steady_clock::now() - 300ms;  // playAndRecord waits 300 ms after the exit
        ASSERT_EQ(o.exitCode, 0) << describe(o);
        expectWhole(rec[0], source, kServerBreaks);
        const auto pieces = stitch(locate(rec[0], source));
        if (!pieces.empty())
            std::printf("%s: the player left about %.0f ms after its end reached the monitor\n", c.name,
                        msSince(started[0], exited) - pieces.back().recEnd * 1000.0 / 48000);
    }
}

// The user moves the playing stream to another sink, as a mixer that stays open does
// (pavucontrol): the rest plays there to the last frame, the renderer rebuilds nothing
// (the default did not change), and the move skips no more than the server held. The
// move is made by a libpulse client of the test's own, not pactl, whose moves PipeWire's
// pulse server (0.3.65) sometimes answers and loses (see moveSinkInputAndStay).
TEST_F(PulsePlayer, FollowsAUserMoveToAnotherSink)
{
    TempDir dir;
    const Signal source = makeNoise(48000, 2, 4.0, 29);
    writeAudio(dir.file("in.wav"), source, kFloatWav);
    Outcome o;
    bool moved = false;
    std::vector<std::string> sinksAfter;
    std::vector<std::chrono::steady_clock::time_point> started;
    const auto rec = playAndRecord(
        {dir.file("in.wav")}, o, {"alpha", "beta"},
        [&](pid_t) {
            std::this_thread::sleep_for(1500ms);
            // The player's one stream: the sink input whose client is one of
            // sonvelt-play's (it has more than one connection: the device watcher's).
            std::string clients, inputs;
            daemon_->pactl("list short clients", &clients);
            daemon_->pactl("list short sink-inputs", &inputs);
            std::set<std::string> ours;
            std::string input;
            std::istringstream clientLines(clients), inputLines(inputs);
            for (std::string line; std::getline(clientLines, line);) {
                std::istringstream fields(line);
                std::string index, driver, program;
                if (fields >> index >> driver >> program && program == "sonvelt-play")
                    ours.insert(index);
            }
            for (std::string line; std::getline(inputLines, line);) {
                std::istringstream fields(line);
                std::string index, sink, owner;
                if (fields >> index >> sink >> owner && ours.count(owner) != 0)
                    input = index;
            }
            if (input.empty())
                return;
            moved = moveSinkInputAndStay(daemon_->serverAddress(), std::uint32_t(std::stoul(input)), "beta", 500ms);
            std::this_thread::sleep_for(500ms);
            sinksAfter = sinksPlayingFor("sonvelt-play");
        },
        &started);
    ASSERT_EQ(o.exitCode, 0) << describe(o);
    ASSERT_TRUE(moved) << "the server refused the move, or the player's stream was not found";
    EXPECT_EQ(sinksAfter, std::vector<std::string>{"beta"});
    EXPECT_NE(o.err.find("device changes followed 0"), std::string::npos) << o.err;
    const auto onAlpha = stitch(locate(rec[0], source));
    const auto onBeta = stitch(locate(rec[1], source));
    ASSERT_FALSE(onAlpha.empty());
    ASSERT_FALSE(onBeta.empty());
    EXPECT_EQ(onAlpha.front().srcStart, 0u) << describe(onAlpha);
    EXPECT_EQ(onBeta.back().srcEnd, source.frames()) << describe(onBeta);
    const Continuity c = continuity({onAlpha, onBeta}, {0.0, msSince(started[0], started[1])}, 48000);
    std::printf("user move: gap %.1f ms, skipped %.1f ms\n", c.gapMs, c.skippedMs);
    EXPECT_EQ(c.firstFrame, 0u) << c.text;
    EXPECT_EQ(c.lastFrame, source.frames()) << c.text;
    EXPECT_LE(c.skippedMs, kChangeSkipMs) << c.text;
}

}  // namespace
}  // namespace sonvelt::testing
