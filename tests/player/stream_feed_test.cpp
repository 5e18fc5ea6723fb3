// The player's stream feed as the renderer sees it: what becomes of a buffer the
// renderer lets go of. One the renderer reported on returns to the pool; one of the
// stretch being fed that it let go of unasked (its engine was rebuilt) goes back to the
// ready queue in timestamp order, to be handed over again; one let go of after the
// player closed the stretch (its own flush) returns to the pool as a discard.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "host/player/stream_feed.h"

namespace sonvelt::player {
namespace {

class StreamFeedTest : public ::testing::Test {
protected:
    // `keep`: finished buffers kept for a rebuild (none: only what the renderer let go of
    // unasked is fed again).
    explicit StreamFeedTest(std::size_t keep = 0) : feed_(8, 2, nullptr, nullptr, keep) { feed_.configure(64); }

    // Publishes a buffer of `stretch` at `timestamp` (20 ms long).
    void publish(std::uint32_t stretch, std::uint32_t timestamp)
    {
        PcmBuffer* buffer = feed_.acquire();
        ASSERT_NE(buffer, nullptr);
        buffer->timestamp = timestamp;
        buffer->duration = 20;
        buffer->length = 64;
        buffer->stretch = stretch;
        feed_.publish(buffer);
    }
    // The renderer's pull.
    PcmBuffer* pull()
    {
        QAV::PropertyValue answer;
        answer.payload.pointer = nullptr;
        if (!feed_.getProperty(QAV::PROPERTY_NEXT_BUFFER, &answer))
            return nullptr;
        return static_cast<PcmBuffer*>(static_cast<QAV::MediaBuffer*>(answer.payload.pointer));
    }
    static void finish(PcmBuffer* buffer)
    {
        buffer->markSettled();
        buffer->release();
    }
    std::vector<std::uint32_t> pullAll()
    {
        std::vector<std::uint32_t> order;
        for (const auto& [timestamp, replayed] : pullAllMarked())
            order.push_back(timestamp);
        return order;
    }
    // Pulls everything ready, finishing each: timestamps, and whether each was a replay.
    std::vector<std::pair<std::uint32_t, bool>> pullAllMarked()
    {
        std::vector<std::pair<std::uint32_t, bool>> order;
        while (PcmBuffer* buffer = pull()) {
            order.emplace_back(buffer->timestamp, buffer->replayed());
            finish(buffer);
        }
        return order;
    }

    StreamFeed feed_;
};

// A rebuild lets go of the renderer's queue front to back while later buffers wait in
// the ready queue: they come back in media-time order, ahead of those.
TEST_F(StreamFeedTest, WhatARebuildLetsGoOfIsHandedOverAgainInOrder)
{
    feed_.openStretch(1);
    for (std::uint32_t t = 0; t < 100; t += 20)
        publish(1, t);
    std::vector<PcmBuffer*> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(pull());  // 0, 20, 40 in the renderer's queue
    held[0]->markSettled();      // 0 finished: reported
    held[0]->release();
    held[1]->release();  // 20 and 40 let go of unasked
    held[2]->release();
    EXPECT_EQ(feed_.refed(), 2u);
    EXPECT_EQ(feed_.refedMs(), 40u);
    EXPECT_EQ(feed_.discarded(), 0u);
    EXPECT_EQ(pullAll(), (std::vector<std::uint32_t>{20, 40, 60, 80}));
    EXPECT_TRUE(feed_.allReturned());
}

// A pass may hold the front buffer while a rebuild lets go of the rest, and give it
// back only once the feeder has handed later ones over again: handing it over then
// would play it out of order, so it is a discard.
TEST_F(StreamFeedTest, ABufferLetGoOfAfterLaterOnesWereHandedOverAgainIsNotFedAgain)
{
    feed_.openStretch(1);
    for (std::uint32_t t = 0; t < 100; t += 20)
        publish(1, t);
    std::vector<PcmBuffer*> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(pull());  // 0 (held by a pass), 20, 40
    held[1]->release();
    held[2]->release();
    PcmBuffer* again = pull();  // 20, handed over again
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->timestamp, 20u);
    held[0]->release();  // the pass gives 0 back only now
    EXPECT_EQ(feed_.refed(), 2u);
    EXPECT_EQ(feed_.discarded(), 1u);
    again->markSettled();
    again->release();
    EXPECT_EQ(pullAll(), (std::vector<std::uint32_t>{40, 60, 80}));
    EXPECT_TRUE(feed_.allReturned());
}

// What the renderer lets go of once the player has closed the stretch (its own flush,
// format change or take-down), or of a stretch before the open one, is gone.
TEST_F(StreamFeedTest, WhatThePlayersOwnFlushLetsGoOfReturnsToThePool)
{
    struct Case {
        const char* name;
        bool close;
        std::uint32_t openAfter;  // stretch opened before the release (0: none)
    };
    const Case cases[] = {{"closed stretch", true, 0}, {"older stretch", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFeed feed(8, 2, nullptr, nullptr, 0);
        feed.configure(64);
        feed.openStretch(1);
        PcmBuffer* buffer = feed.acquire();
        buffer->timestamp = 100;
        buffer->duration = 20;
        buffer->stretch = 1;
        feed.publish(buffer);
        QAV::PropertyValue answer;
        ASSERT_TRUE(feed.getProperty(QAV::PROPERTY_NEXT_BUFFER, &answer));
        if (c.close)
            feed.closeStretch();
        if (c.openAfter != 0)
            feed.openStretch(c.openAfter);
        static_cast<QAV::MediaBuffer*>(answer.payload.pointer)->release();
        EXPECT_EQ(feed.refed(), 0u);
        EXPECT_EQ(feed.discarded(), 1u);
        EXPECT_EQ(feed.discardedMs(), 20u);
        EXPECT_EQ(feed.readyCount(), 0u);
        EXPECT_TRUE(feed.allReturned());
    }
}

// A feed that keeps its last two finished buffers for a rebuild.
class StreamFeedReplay : public StreamFeedTest {
protected:
    static constexpr std::size_t kKeep = 2;
    StreamFeedReplay() : StreamFeedTest(kKeep) {}
};

// The renderer's clock goes back to what the old device had played out, which may lie
// in buffers it had already finished: the last finished ones of the stretch come back
// ahead of what the rebuild let go of, in media-time order, marked as replays, and
// count as neither fed again nor discarded. Once finished again they are kept again,
// so a second rebuild finds the newest ones.
TEST_F(StreamFeedReplay, TheLastFinishedBuffersComeBackAheadOfWhatARebuildLetsGoOf)
{
    feed_.openStretch(1);
    for (std::uint32_t t = 0; t <= 100; t += 20)
        publish(1, t);
    std::vector<PcmBuffer*> held;
    for (int i = 0; i < 5; ++i)
        held.push_back(pull());  // 0 .. 80 in the renderer's queue
    finish(held[0]);
    finish(held[1]);
    finish(held[2]);     // 20 and 40 are kept (0 went back to the pool)
    held[3]->release();  // 60 and 80 let go of by a rebuild
    held[4]->release();
    EXPECT_EQ(feed_.refed(), 2u);
    EXPECT_EQ(feed_.replays(), 2u);
    EXPECT_EQ(feed_.discarded(), 0u);
    using Order = std::vector<std::pair<std::uint32_t, bool>>;
    EXPECT_EQ(pullAllMarked(), (Order{{20, true}, {40, true}, {60, false}, {80, false}, {100, false}}));
    EXPECT_TRUE(feed_.allReturned());

    // A second rebuild: what the renderer took since, let go of unasked, after the newest two finished.
    publish(1, 120);
    PcmBuffer* next = pull();
    ASSERT_NE(next, nullptr);
    next->release();
    EXPECT_EQ(pullAllMarked(), (Order{{80, true}, {100, true}, {120, false}}));
    EXPECT_EQ(feed_.replays(), 4u);
}

// Kept buffers are not handed out for filling until newer ones have finished; the
// player's own jump (a closed or new stretch) gives them back to the pool, and nothing
// of an earlier stretch is replayed.
TEST_F(StreamFeedReplay, KeptBuffersWaitForNewerOnesAndGoBackWithTheStretch)
{
    StreamFeed feed(4, 1, nullptr, nullptr, kKeep);
    feed.configure(64);
    feed.openStretch(1);
    for (std::uint32_t t = 0; t < 80; t += 20) {
        PcmBuffer* buffer = feed.acquire();
        ASSERT_NE(buffer, nullptr);
        buffer->timestamp = t;
        buffer->duration = 20;
        buffer->stretch = 1;
        feed.publish(buffer);
    }
    QAV::PropertyValue answer;
    while (feed.getProperty(QAV::PROPERTY_NEXT_BUFFER, &answer))
        finish(static_cast<PcmBuffer*>(static_cast<QAV::MediaBuffer*>(answer.payload.pointer)));
    EXPECT_TRUE(feed.allReturned());
    PcmBuffer* a = feed.acquire();
    PcmBuffer* b = feed.acquire();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(feed.acquire(), nullptr) << "the two kept buffers were handed out for filling";
    feed.openStretch(2);
    PcmBuffer* c = feed.acquire();
    ASSERT_NE(c, nullptr) << "a new stretch gives the kept buffers back";
    // A rebuild in the new stretch finds nothing of the old one to replay.
    c->timestamp = 500;
    c->duration = 20;
    c->stretch = 2;
    feed.publish(c);
    ASSERT_TRUE(feed.getProperty(QAV::PROPERTY_NEXT_BUFFER, &answer));
    static_cast<QAV::MediaBuffer*>(answer.payload.pointer)->release();
    EXPECT_EQ(feed.replays(), 0u);
    EXPECT_EQ(feed.refed(), 1u);
    EXPECT_EQ(feed.readyCount(), 1u);
    a->markSettled();  // never filled: back to the pool
    a->release();
    b->markSettled();
    b->release();
    while (feed.getProperty(QAV::PROPERTY_NEXT_BUFFER, &answer))
        finish(static_cast<PcmBuffer*>(static_cast<QAV::MediaBuffer*>(answer.payload.pointer)));
    EXPECT_TRUE(feed.allReturned());
}

}  // namespace
}  // namespace sonvelt::player
