// AckState (lib/src/workarounds/AckState.h) reads each matched reader's acknowledgements out of
// Fast DDS's own RTPS writer, through a redeclared private class and Fast DDS's object layout.
// These tests show that the read is right against a live writer (the premise: the symbol
// resolves and the layout matches this libfastrtps), and what its two judgements say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "RawBus.h"
#include "TestSupport.h"
#include "workarounds/AckState.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::GUID_t;

const varnel::ReaderAck* ack_of(const varnel::AckState& s, const GUID_t& reader) {
    const auto it = std::find_if(s.readers.begin(), s.readers.end(),
                                 [&](const varnel::ReaderAck& r) { return r.reader == reader; });
    return it == s.readers.end() ? nullptr : &*it;
}

TEST(AckState, ReadsEachMatchedReadersAcknowledgementsFromALiveWriter) {
    const std::string topic = unique_name("Ack");
    rel::RawParticipant writing(test_domain(), unique_name("ack_writer"));
    rel::RawParticipant reading(test_domain(), unique_name("ack_readers"));
    rel::RawWriter writer(writing, topic, rel::message_type());
    rel::MessageReader keeping_up(reading, topic);
    constexpr int32_t kDepth = 5;
    rel::NeverTakingReader stalled(reading, topic, kDepth);
    ASSERT_TRUE(writer.wait_matched(2, 30s));

    // Matched, nothing written: both readers there, nothing held.
    auto state = varnel::ack_state(writer.guid());
    ASSERT_TRUE(state) << "Fast DDS's writer was not found by its GUID";
    EXPECT_EQ(state->readers.size(), 2u);
    EXPECT_EQ(state->oldest_held, 0u);
    EXPECT_TRUE(state->holding_back().empty());

    constexpr uint64_t kWritten = 20;
    for (uint64_t i = 0; i < kWritten; ++i) {
        varnel::Message m;
        m.correlation_id(std::to_string(i));
        writer.write(&m);
    }
    ASSERT_TRUE(keeping_up.wait_for(kWritten, 30s));
    // The reader that keeps up acknowledges everything; the stalled one what fitted its history.
    ASSERT_TRUE(wait_until(
        [&] {
            state = varnel::ack_state(writer.guid());
            const auto* k = state ? ack_of(*state, keeping_up.guid()) : nullptr;
            return k != nullptr && k->acknowledged_up_to == kWritten;
        },
        30s));
    const auto* s = ack_of(*state, stalled.guid());
    ASSERT_NE(s, nullptr) << "the stalled reader is missing from the writer's state";
    EXPECT_LE(s->acknowledged_up_to, static_cast<uint64_t>(kDepth));
    EXPECT_EQ(state->newest_held, kWritten);
    EXPECT_GT(state->oldest_held, s->acknowledged_up_to);
    EXPECT_EQ(state->holding_back(), std::vector<GUID_t>{stalled.guid()});
    EXPECT_FALSE(state->catching_up());
}

TEST(AckState, IsNothingForAGuidThatIsNoLocalReliableWriter) {
    const std::string topic = unique_name("Ack");
    rel::RawParticipant participant(test_domain(), unique_name("ack_none"));
    rel::MessageReader reader(participant, topic);
    EXPECT_FALSE(varnel::ack_state(GUID_t::unknown()));
    EXPECT_FALSE(varnel::ack_state(participant.get()->guid()));
    EXPECT_FALSE(varnel::ack_state(reader.guid())) << "a reader is no writer";
}

// The two judgements, on states made by hand: who holds the history back, and whether a reader
// that keeps up is still waiting for part of it (a repair).
struct Judged {
    const char* name;
    uint64_t oldest, newest;
    std::vector<uint64_t> acked;  // per reader, readers numbered from 1
    std::vector<uint8_t> holding;
    bool catching_up;
};

void PrintTo(const Judged& j, std::ostream* os) {
    *os << j.name;
}

class AckJudgement : public ::testing::TestWithParam<Judged> {};

TEST_P(AckJudgement, NamesWhoHoldsTheHistoryAndWhoIsCatchingUp) {
    const Judged j = GetParam();
    varnel::AckState state;
    state.oldest_held = j.oldest;
    state.newest_held = j.newest;
    for (size_t i = 0; i < j.acked.size(); ++i) {
        GUID_t g;
        g.entityId.value[3] = static_cast<uint8_t>(i + 1);
        state.readers.push_back({g, j.acked[i]});
    }
    std::vector<uint8_t> holding;
    for (const auto& g : state.holding_back()) {
        holding.push_back(g.entityId.value[3]);
    }
    EXPECT_EQ(holding, j.holding);
    EXPECT_EQ(state.catching_up(), j.catching_up);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckJudgement,
    ::testing::Values(Judged{"nothing held", 0, 0, {0, 0}, {}, false},
                      Judged{"all acknowledged", 10, 20, {20, 20}, {}, false},
                      Judged{"one laggard", 10, 20, {20, 3}, {2}, false},
                      Judged{"two laggards", 10, 20, {9, 20, 0}, {1, 3}, false},
                      Judged{"one catching up", 10, 20, {20, 15}, {}, true},
                      Judged{"a laggard beside one catching up", 10, 20, {12, 3}, {2}, true},
                      Judged{"acknowledged exactly the oldest", 10, 20, {10}, {}, true}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

}  // namespace
