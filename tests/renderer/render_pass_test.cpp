// The render pass: alignment to the media time, start trim in whole frames, drops,
// gaps, buffer notifications, silence and the byte count, case by case on a 16-bit
// stereo stream (4 bytes a frame).
#include <gtest/gtest.h>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

// Times are in milliseconds, length and offset in bytes, and offset is where the pass resumes.
// Length need not match the stream's rate: the trim scales with the buffer's own length over its
// duration. For 800 bytes lasting 20 ms from 90, a media time of 100 skips 800 * 10 / 20 = 400
// bytes, not the 1920 that 10 ms of this format would take.
struct Entry {
    std::uint32_t timestamp, duration, length, offset;
};
// A run of count expected output bytes, read from byte from of the buffer's pattern; for zeros,
// from has no effect on what the case expects.
struct Segment {
    int buffer;  // index into the case's entries; -1: zeros
    std::uint32_t from, count;
};
// One host notification expected from the pass; the order within a case is checked too.
struct Note {
    std::int32_t code;
    int buffer;
};
// An entry that must still be queued after the pass, with the byte offset at which the next pass
// would resume.
struct Left {
    int buffer;
    std::uint32_t offset;
};

// The fields up to entries set the state before the pass, bytesRequired is the engine's request,
// and the rest is what must hold afterwards. The segments in out must add up to bytesRequired,
// because the submitted block is compared whole.
struct PassCase {
    const char* name;
    bool aligned;
    std::uint32_t expectedTime;
    std::uint32_t mediaTime;
    std::vector<Entry> entries;
    std::uint32_t bytesRequired;
    std::vector<Segment> out;
    std::vector<Note> notes;
    bool alignedAfter;
    std::uint32_t expectedTimeAfter;
    std::vector<Left> queueAfter;
    std::string discontinuity;  // the logged line, or empty
};
// Names the case in test listings (instead of the parameter's bytes).
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

// Gives each buffer of a case its own pattern start (37, 74, ...), so bytes taken from the wrong
// buffer show up in the comparison.
std::uint8_t seedOf(int buffer) { return static_cast<std::uint8_t>(37 * (buffer + 1)); }

// Once a buffer is entered, the expected time becomes its timestamp plus duration, as in 90 + 20 =
// 110; resuming a partly played one leaves it alone. An aligned stream tolerates a gap of 10 ms:
// with 500 expected, 510 plays and 511 does not. In the 511 case the first buffer is used up and
// reported done, yet its 200 bytes are silenced with the rest of the pass. A timestamp of 0 is
// exempt from the lateness check, so it plays even at media time 5000.
const PassCase kCases[] = {
    {"StartInTheFutureIsSilentAndKeepsTheBuffer",
     false,
     0,
     100,
     {{110, 20, 800, 0}},
     400,
     {{-1, 0, 400}},
     {},
     false,
     0,
     {{0, 0}},
     "DISCONTINUITY(AUD=-1): timestamp=110 duration=20 mediatime=100"},
    {"BufferWhollyInThePastIsDroppedAndTheNextExamined",
     false,
     0,
     100,
     {{40, 50, 800, 0}, {100, 20, 800, 0}},
     400,
     {{1, 0, 400}},
     {{QAV::BUFFER_DROPPED, 0}},
     true,
     120,
     {{1, 400}},
     ""},
    {"StartTrimSkipsWholeFramesUpToTheMediaTime",
     false,
     0,
     100,
     {{90, 20, 800, 0}},
     200,
     {{0, 400, 200}},
     {},
     true,
     110,
     {{0, 600}},
     ""},
    {"NoTrimWhenTheBufferStartsAtTheMediaTime",
     false,
     0,
     100,
     {{100, 20, 800, 0}},
     200,
     {{0, 0, 200}},
     {},
     true,
     120,
     {{0, 200}},
     ""},
    {"TimestampZeroIsCopiedFromItsStartWhateverTheTime",
     false,
     0,
     5000,
     {{0, 20, 800, 0}},
     200,
     {{0, 0, 200}},
     {},
     true,
     20,
     {{0, 200}},
     ""},
    {"AlignedGapOfTenMillisecondsPlays",
     true,
     500,
     0,
     {{510, 10, 400, 0}},
     200,
     {{0, 0, 200}},
     {},
     true,
     520,
     {{0, 200}},
     ""},
    {"AlignedGapBeyondTenMillisecondsSilencesTheWholePass",
     true,
     500,
     3,
     {{490, 10, 200, 0}, {511, 10, 400, 0}},
     400,
     {{-1, 0, 400}},
     {{QAV::BUFFER_DONE, 0}, {QAV::BUFFER_STARTED, 1}},
     false,
     500,
     {{1, 0}},
     "DISCONTINUITY(AUD=-1): timestamp=511 duration=10 mediatime=3"},
    {"BufferEndingMidPassIsFollowedByTheNextInTheSamePass",
     true,
     500,
     0,
     {{500, 10, 200, 0}, {510, 10, 200, 0}},
     300,
     {{0, 0, 200}, {1, 0, 100}},
     {{QAV::BUFFER_DONE, 0}, {QAV::BUFFER_STARTED, 1}},
     true,
     520,
     {{1, 100}},
     ""},
    {"QueueRunningDryIsPaddedWithSilence",
     false,
     0,
     100,
     {{100, 30, 600, 0}},
     960,
     {{0, 0, 600}, {-1, 0, 360}},
     {{QAV::BUFFER_DONE, 0}},
     true,
     130,
     {},
     ""},
    {"ContinuesFromTheOffsetOfAPartlyPlayedBuffer",
     true,
     110,
     0,
     {{90, 20, 800, 600}},
     400,
     {{0, 600, 200}, {-1, 0, 200}},
     {{QAV::BUFFER_DONE, 0}},
     true,
     110,
     {},
     ""},
    {"ZeroBytesRequiredCopiesNothingAndKeepsAlignment",
     true,
     500,
     0,
     {{500, 10, 200, 0}},
     0,
     {},
     {},
     true,
     500,
     {{0, 0}},
     ""},
    {"ZeroLengthEntryIsNeverConsumed",
     true,
     500,
     0,
     {{500, 10, 0, 0}},
     200,
     {{-1, 0, 200}},
     {},
     false,
     500,
     {{0, 0}},
     ""},
    {"UnderrunKeepsAlignmentForDataThatContinues", true, 777, 0, {}, 200, {{-1, 0, 200}}, {}, true, 777, {}, ""},
};

// Each case gets a new renderer, host and ledger, so no queue, alignment or byte count carries
// over from one to the next.
class RenderPass : public RendererFixture, public ::testing::WithParamInterface<PassCase> {};

// Builds the queue and clock of one case, runs a single pass by hand on the test thread, then
// checks the block, notifications, alignment, queue, locks and log. The client port is left empty,
// so the feeder has no buffers of its own to add to the queue.
TEST_P(RenderPass, Case)
{
    const PassCase& c = GetParam();
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    // Two channels of 16 bits make 4 bytes a frame; the byte counts in the table rely on this.
    ASSERT_EQ(renderer->sourceBlockAlign.load(), 4);

    std::vector<TestMediaBuffer*> buffers;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const Entry& e = c.entries[i];
        // The queue entry takes over the buffer's one reference, which is why the counts below go
        // from 1 during a notification to 0 after it.
        buffers.push_back(ledger.makePattern(e.length, e.timestamp, e.duration, seedOf(static_cast<int>(i))));
        enqueue(buffers.back(), e.offset);
    }
    // Set directly, after the stream has started, so that a case can begin in the middle of
    // playback without running earlier passes.
    renderer->aligned.store(c.aligned);
    renderer->expectedTime.store(c.expectedTime);
    host.clock().set(c.mediaTime);
    // A frozen tick count lets the recorded time of the pass be compared exactly; it is cleared
    // again as soon as the pass returns.
    SonveltSetTickCountForTesting(4242);
    const std::uint64_t before = bytesSubmitted();
    const std::size_t submissionsBefore = audio->submitted().size();
    // Discards what the setup logged, so the later call returns only lines written from here on.
    takeLog();

    renderer->OnVoiceProcessingPassStart(c.bytesRequired);
    SonveltClearTickCountForTesting();

    // Exactly one block of exactly the size asked for, holding the expected bytes.
    const auto submitted = audio->submitted();
    // Holds for a request of zero bytes too: that case still expects a submission, with an empty
    // block.
    ASSERT_EQ(submitted.size(), submissionsBefore + 1);
    std::vector<std::uint8_t> expected;
    // A pattern byte is the seed plus its position, modulo 256. In the start trim case the first
    // byte out is 37 + 400 = 437, stored as 181.
    for (const Segment& s : c.out)
        for (std::uint32_t k = 0; k < s.count; ++k)
            expected.push_back(s.buffer < 0 ? 0 : static_cast<std::uint8_t>(seedOf(s.buffer) + s.from + k));
    EXPECT_EQ(submitted.back().descriptor.AudioBytes, c.bytesRequired);
    EXPECT_EQ(submitted.back().bytes, expected);
    // XAudio2 hands only this context to the buffer-end callback, so it has to identify the block
    // by itself.
    EXPECT_EQ(submitted.back().descriptor.pContext, static_cast<const void*>(submitted.back().descriptor.pAudioData));
    // Silence counts like audio: a pass with nothing but zeros still adds its full size.
    EXPECT_EQ(bytesSubmitted() - before, c.bytesRequired);
    EXPECT_EQ(lastPassTick(), 4242u);

    const auto notes = host.notifications();
    // The sizes must match before the loop, which indexes the expected notes by the actual ones.
    ASSERT_EQ(notes.size(), c.notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].code, c.notes[i].code);
        EXPECT_EQ(notes[i].buffer, buffers[c.notes[i].buffer]);
        // The id given to the fixture's stream descriptor.
        EXPECT_EQ(notes[i].streamId, 7);
        EXPECT_EQ(notes[i].refsDuringCall, 1) << "a buffer must still be held while the host hears of it";
    }
    // A buffer reported as started is still in the queue and keeps its reference, so only dropped
    // and finished ones must be at zero.
    for (const Note& n : c.notes) {
        if (n.code != QAV::BUFFER_STARTED) {
            EXPECT_EQ(buffers[n.buffer]->refs(), 0) << "released right after the notification";
        }
    }

    EXPECT_EQ(renderer->aligned.load(), c.alignedAfter);
    EXPECT_EQ(renderer->expectedTime.load(), c.expectedTimeAfter);

    const auto left = queueSnapshot();
    ASSERT_EQ(left.size(), c.queueAfter.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(left[i].buffer, buffers[c.queueAfter[i].buffer]);
        EXPECT_EQ(left[i].offset, c.queueAfter[i].offset);
        // An entry keeps no data pointer between passes; together with the lock counts below, this
        // shows that a partly played buffer is unlocked when the pass ends and locked afresh by
        // the next.
        EXPECT_EQ(left[i].data, nullptr);
    }
    for (TestMediaBuffer* b : buffers)
        EXPECT_EQ(b->locks(), b->unlocks()) << b->describe();

    // Narrowed to the pass's own function, so lines from other functions, such as those on the
    // feeder thread, do not disturb the comparison.
    const std::vector<LogLine> discontinuities = logLines(takeLog(), "QAV::Sonvelt::OnVoiceProcessingPassStart");
    if (c.discontinuity.empty()) {
        EXPECT_EQ(discontinuities, std::vector<LogLine>{});
    } else {
        EXPECT_EQ(discontinuities,
                  (std::vector<LogLine>{{"Audio", "QAV::Sonvelt::OnVoiceProcessingPassStart", c.discontinuity}}));
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RenderPass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PassCase>& param) { return std::string(param.param.name); });

using RenderPassFaults = RendererFixture;

// The buffer starts exactly at the media time and would play if a client port were set. Alignment
// starts out true so that the check for false proves the pass cleared it.
TEST_F(RenderPassFaults, NoClientPortLogsAndPlaysSilenceLeavingTheQueue)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    TestMediaBuffer* b = ledger.makePattern(400, 100, 10);
    enqueue(b);
    port()->clientPort.store(nullptr);
    renderer->aligned.store(true);
    host.clock().set(100);
    takeLog();
    renderer->OnVoiceProcessingPassStart(200);
    EXPECT_EQ(audio->submitted().back().bytes, std::vector<std::uint8_t>(200, 0));
    EXPECT_FALSE(renderer->aligned.load());
    ASSERT_EQ(queueSnapshot().size(), 1u);
    EXPECT_EQ(queueSnapshot()[0].offset, 0u);
    EXPECT_EQ(logLines(takeLog()), (std::vector<LogLine>{{"Rendering", "QAV::Sonvelt::OnVoiceProcessingPassStart",
                                                          "No Client Port for Audio stream"}}));
}

// The block is acquired before the queue is touched, so a failure costs no audio: the buffer keeps
// offset 0 and the host hears nothing.
TEST_F(RenderPassFaults, BlockThatCannotBeAllocatedTakesNothingAndCountsNothing)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    TestMediaBuffer* b = ledger.makePattern(400, 100, 10);
    enqueue(b);
    host.clock().set(100);
    const std::size_t before = audio->submitted().size();
    // Fails one acquisition only, which lets the second pass below succeed.
    renderer->passBlocks.failAcquisitionsForTesting(1);
    renderer->OnVoiceProcessingPassStart(200);
    EXPECT_EQ(audio->submitted().size(), before);
    EXPECT_EQ(bytesSubmitted(), 0u);
    EXPECT_EQ(host.notificationCount(), 0u);
    ASSERT_EQ(queueSnapshot().size(), 1u);
    EXPECT_EQ(queueSnapshot()[0].offset, 0u);
    // The next pass works as if nothing had happened.
    renderer->OnVoiceProcessingPassStart(200);
    EXPECT_EQ(bytesSubmitted(), 200u);
}

// A block belongs to the engine only once its submission is accepted; after a refusal the pass has
// to return it to the pool itself.
TEST_F(RenderPassFaults, RefusedSubmissionLeaksNoBlockAndCountsNothing)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    // Large enough for all six passes, which ask for 1200 bytes in total.
    enqueue(ledger.makePattern(4000, 100, 10));
    host.clock().set(100);
    audio->refuseSubmissions(XAUDIO2_E_INVALID_CALL);
    for (int i = 0; i < 5; ++i)
        renderer->OnVoiceProcessingPassStart(200);
    EXPECT_EQ(bytesSubmitted(), 0u);
    EXPECT_EQ(renderer->passBlocks.outstanding(), 0u);
    audio->acceptSubmissions();
    renderer->OnVoiceProcessingPassStart(200);
    // The accepted block stays out until the engine reports the end of its buffer.
    EXPECT_EQ(renderer->passBlocks.outstanding(), 1u);
    audio->endAllBuffers();
    EXPECT_EQ(renderer->passBlocks.outstanding(), 0u);
}

// The clock stands still over three passes, so the outcome depends only on how the head of the
// queue is handled.
TEST_F(RenderPassFaults, BadHostBuffersCostSilenceNotACrash)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    // A buffer whose timestamps wrap, and a zero-length one, then a good one.
    TestMediaBuffer* wrapped = ledger.makePattern(400, 0xFFFFFFF0u, 0x40, 1);
    // Starts at the media time and has no bytes, so a pass can neither copy from it nor finish it.
    TestMediaBuffer* empty = ledger.make({}, 0xFFFFFFF8u, 0);
    TestMediaBuffer* good = ledger.makePattern(400, 0xFFFFFFF8u, 2, 2);
    enqueue(wrapped);
    enqueue(empty);
    enqueue(good);
    host.clock().set(0xFFFFFFF8u);
    for (std::uint32_t bytes : {200u, 400u, 400u}) {
        SCOPED_TRACE(bytes);
        renderer->OnVoiceProcessingPassStart(bytes);
        // Every pass still hands over exactly what was asked, as silence.
        EXPECT_EQ(audio->submitted().back().bytes, std::vector<std::uint8_t>(bytes, 0));
        // A pass that got no audio leaves the stream unaligned, so the next one looks for a start
        // again.
        EXPECT_FALSE(renderer->aligned.load());
    }
    // 200 + 400 + 400, silence included.
    EXPECT_EQ(bytesSubmitted(), 1000u);
    // The wrapped one ends (32-bit sum) before the media time: dropped, once.
    EXPECT_EQ(host.countFor(wrapped, QAV::BUFFER_DROPPED), 1u);
    // 0xFFFFFFF0 + 0x40 wraps to 0x30, which lies below the media time of 0xFFFFFFF8.
    EXPECT_EQ(host.notificationCount(), 1u);
    EXPECT_EQ(wrapped->refs(), 0);
    // The zero-length one is never consumed and holds the good one back until a flush.
    const auto left = queueSnapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].buffer, empty);
    EXPECT_EQ(left[1].buffer, good);
    // Never locked, since the passes do not look beyond the blocked head of the queue.
    EXPECT_EQ(good->locks(), 0);
    ASSERT_TRUE(port()->sendEvent(QAV::EVENT_FLUSH, nullptr));
    EXPECT_TRUE(queueSnapshot().empty());
    EXPECT_EQ(ledger.outstanding(), 0u) << "the flush gave the other two back";
    EXPECT_EQ(ledger.misuseFaults(), "");
}

// Each pass asks for 10 ms (1920 bytes, 480 frames) and its buffer ends before the next begins, so
// 200 passes must get by with the same one or two blocks.
TEST_F(RenderPassFaults, SteadyStatePassesRecycleTheirBlocks)
{
    startedStream(QAV::SUBTYPE_PCM, 48000, 2, 16);
    host.clock().set(0);
    for (int i = 0; i < 200; ++i) {
        renderer->OnVoiceProcessingPassStart(1920);
        audio->endAllBuffers();
    }
    EXPECT_LE(renderer->passBlocks.allocations(), 2u);
    EXPECT_EQ(renderer->passBlocks.outstanding(), 0u);
}

}  // namespace
}  // namespace sonvelt::testing
