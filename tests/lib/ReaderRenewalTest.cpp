// The reader renewal's bookkeeping (lib/src/workarounds/ReaderRenewal.h), without a bus: what a
// reader's match or loss means for the subscription, when a renewal is due and how the next one
// waits longer, and which samples of the two readers of an overlap go to the handler.
// The renewal on a bus: rel.ReaderRenewal.*.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "workarounds/ReaderRenewal.h"

namespace {

using varnel::ReaderRenewal;
using Change = ReaderRenewal::Change;
using namespace std::chrono_literals;

ReaderRenewal::GUID publisher(uint8_t n) {
    ReaderRenewal::GUID g;
    g.guidPrefix.value[0] = n;
    g.entityId.value[3] = 0x02;
    return g;
}

// Two readers: only their addresses count.
const int kFirst = 1, kSecond = 2;
const ReaderRenewal::Reader kReader1 = &kFirst;
const ReaderRenewal::Reader kReader2 = &kSecond;

struct Step {
    ReaderRenewal::Reader reader;
    uint8_t publisher;
    bool matched;
    Change expected;
    bool watching_after;
};

TEST(ReaderRenewalRules, TheSubscriptionSeesTheUnionOfItsReadersAndWatchesPublishersThatCameBack) {
    const std::vector<Step> steps = {
        {kReader1, 1, true, Change::Matched, false},  // first seen: not one that came back
        {kReader1, 1, true, Change::None, false},     // told twice
        {kReader2, 1, true, Change::None, false},     // the other reader has it already
        {kReader1, 1, false, Change::None, false},    // the other reader still has it
        {kReader1, 1, false, Change::None, false},    // told twice
        {kReader2, 1, false, Change::Lost, false},    // its last reader lost it
        {kReader2, 1, true, Change::CameBack, true},  // lost before: watched
        {kReader1, 2, true, Change::Matched, true},   // another publisher, new
        {kReader2, 1, false, Change::Lost, false},    // lost again: not watched any more
        {kReader1, 1, true, Change::CameBack, true},
    };
    ReaderRenewal r;
    const auto now = ReaderRenewal::Clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        EXPECT_EQ(r.on_match(s.reader, publisher(s.publisher), s.matched, now), s.expected) << "step " << i;
        EXPECT_EQ(r.watching(), s.watching_after) << "step " << i;
        EXPECT_EQ(r.suspects(), s.watching_after) << "step " << i;
    }
    // A sample from it ends the watch; one from another publisher does not.
    r.delivered(publisher(2));
    EXPECT_TRUE(r.watching());
    r.delivered(publisher(1));
    EXPECT_FALSE(r.watching());
    EXPECT_FALSE(r.suspects());
}

TEST(ReaderRenewalRules, ARenewalIsDueAfterTheQuietTimeAndEachNextOneWaitsTwiceAsLong) {
    ReaderRenewal r;
    const auto t0 = ReaderRenewal::Clock::now();
    const auto quiet = std::chrono::milliseconds(varnel::kRenewQuietMs);
    auto come_back = [&](ReaderRenewal::Clock::time_point at) {
        r.on_match(kReader1, publisher(1), false, at);
        ASSERT_EQ(r.on_match(kReader1, publisher(1), true, at), Change::CameBack);
    };
    r.on_match(kReader1, publisher(1), true, t0);
    EXPECT_FALSE(r.due(t0 + 1h)) << "nothing came back";
    come_back(t0);
    EXPECT_FALSE(r.due(t0 + quiet - 1ms));
    EXPECT_TRUE(r.due(t0 + quiet));
    EXPECT_FALSE(r.watching()) << "the new reader is new to every publisher";

    // The next one waits kRenewGapMs after this one, the one after twice that, up to the maximum.
    auto renewed_at = t0 + quiet;
    std::chrono::milliseconds gap(varnel::kRenewGapMs);
    for (int i = 0; i < 8; ++i) {
        come_back(renewed_at);
        EXPECT_FALSE(r.due(renewed_at + gap - 1ms)) << "renewal " << i + 2;
        EXPECT_TRUE(r.due(renewed_at + gap)) << "renewal " << i + 2;
        renewed_at += gap;
        gap = std::min(2 * gap, std::chrono::milliseconds(varnel::kRenewGapMaxMs));
    }
    EXPECT_EQ(gap, std::chrono::milliseconds(varnel::kRenewGapMaxMs));
}

TEST(ReaderRenewalRules, ForgettingTheOldReaderLosesOnlyThePublishersNoOtherReaderHas) {
    ReaderRenewal r;
    const auto now = ReaderRenewal::Clock::now();
    r.on_match(kReader1, publisher(1), true, now);
    r.on_match(kReader1, publisher(2), true, now);
    r.on_match(kReader2, publisher(1), true, now);
    EXPECT_EQ(r.forget(kReader1), std::vector<ReaderRenewal::GUID>{publisher(2)});
    EXPECT_TRUE(r.forget(kReader1).empty()) << "forgotten twice";
    EXPECT_EQ(r.on_match(kReader2, publisher(1), false, now), Change::Lost);
}

TEST(ReaderRenewalRules, DuringAnOverlapEachSampleGoesToTheHandlerOnceAndTheOverlapEndsInTime) {
    ReaderRenewal r;
    const auto t0 = ReaderRenewal::Clock::now();
    const std::chrono::milliseconds shortest(varnel::kRenewMinOverlapMs), longest(varnel::kRenewOverlapMs);
    r.overlap_began(t0);
    EXPECT_TRUE(r.deliver(publisher(1), 5, true));
    EXPECT_FALSE(r.deliver(publisher(1), 5, false)) << "the new reader's copy";
    EXPECT_TRUE(r.deliver(publisher(1), 6, false));
    EXPECT_FALSE(r.deliver(publisher(1), 6, true)) << "the old reader's copy";
    EXPECT_FALSE(r.deliver(publisher(1), 4, true)) << "older than one handed on";
    EXPECT_TRUE(r.deliver(publisher(2), 1, false));
    // Every publisher the old reader delivered from has reached the new one: done at the shortest.
    EXPECT_FALSE(r.overlap_done(t0 + shortest - 1ms));
    EXPECT_TRUE(r.overlap_done(t0 + shortest));
    // One that only the old reader delivers from keeps it to the longest.
    EXPECT_TRUE(r.deliver(publisher(3), 1, true));
    EXPECT_FALSE(r.overlap_done(t0 + shortest));
    EXPECT_FALSE(r.overlap_done(t0 + longest - 1ms));
    EXPECT_TRUE(r.overlap_done(t0 + longest));
    EXPECT_TRUE(r.deliver(publisher(3), 2, false));
    EXPECT_TRUE(r.overlap_done(t0 + shortest));
    // A new overlap starts from nothing.
    r.overlap_ended();
    r.overlap_began(t0);
    EXPECT_TRUE(r.deliver(publisher(1), 5, false));
}

TEST(ReaderRenewalRules, OnlyTheLatestLostPublishersAreRemembered) {
    ReaderRenewal r;
    const auto now = ReaderRenewal::Clock::now();
    const size_t n = ReaderRenewal::kLostRemembered + 1;
    auto guid = [](size_t i) {
        ReaderRenewal::GUID g;
        g.guidPrefix.value[0] = static_cast<uint8_t>(i);
        g.guidPrefix.value[1] = static_cast<uint8_t>(i >> 8);
        g.entityId.value[3] = 0x02;
        return g;
    };
    for (size_t i = 0; i < n; ++i) {
        r.on_match(kReader1, guid(i), true, now);
        r.on_match(kReader1, guid(i), false, now);
    }
    EXPECT_EQ(r.on_match(kReader1, guid(0), true, now), Change::Matched) << "the oldest is forgotten";
    EXPECT_EQ(r.on_match(kReader1, guid(1), true, now), Change::CameBack);
}

}  // namespace
