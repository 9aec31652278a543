// The RTPS reader's history (HeldBackHistory, RtpsReader.h) driven as Fast DDS 2.9.1's reader drives
// it: each arriving change goes in through received_change; once none before it from the same
// writer is missing (or the missing ones were given up), the reader looks each one up with
// History::get_change_nts from the history's start and the listener removes it. Every change must be
// found when its turn comes (one not found is never handed on), in order per writer, and the
// look-up must pass at most one change of each other writer, however many wait behind gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <fastdds/rtps/RTPSDomain.h>
#include <fastdds/rtps/attributes/ReaderAttributes.h>
#include <fastdds/rtps/common/CacheChange.h>
#include <fastdds/rtps/reader/RTPSReader.h>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include "TestSupport.h"
#include "endpoints/RtpsReader.h"
#include "participant/Transports.h"

namespace rtps = eprosima::fastrtps::rtps;
using testsupport::test_domain;

namespace {

// What a case sends: each writer's changes 1..n arrive in `order` (writer index, sequence); the
// sequences in `never` never arrive and are given up (a GAP) once everything else has arrived.
struct Arrival {
    int writer;
    int64_t sequence;
};

// A reader with the history, on a host-only participant that discovers nothing.
class Reader {
public:
    Reader() {
        eprosima::fastdds::dds::DomainParticipantQos qos;
        varnel::make_host_only(qos, test_domain());
        qos.wire_protocol().builtin.discovery_config.discoveryProtocol = rtps::DiscoveryProtocol_t::NONE;
        participant_ = std::make_unique<varnel::RtpsParticipant>(test_domain(), qos, rtps::GuidPrefix_t());
        history_ = std::make_unique<varnel::HeldBackHistory>(
            rtps::HistoryAttributes(rtps::DYNAMIC_RESERVE_MEMORY_MODE, 64, 16, 100000));
        rtps::ReaderAttributes ra;
        ra.endpoint.topicKind = rtps::NO_KEY;
        ra.endpoint.reliabilityKind = rtps::RELIABLE;
        reader_ = rtps::RTPSDomain::createRTPSReader(participant_->get(), ra, history_.get(), nullptr);
        if (reader_ == nullptr) {
            throw std::runtime_error("Fast DDS refused the test's RTPS reader");
        }
    }
    ~Reader() {
        history_->release_held();
        rtps::RTPSDomain::removeRTPSReader(reader_);
    }
    rtps::RTPSReader* reader() const { return reader_; }
    varnel::HeldBackHistory& history() const { return *history_; }

private:
    std::unique_ptr<varnel::RtpsParticipant> participant_;
    std::unique_ptr<varnel::HeldBackHistory> history_;
    rtps::RTPSReader* reader_ = nullptr;
};

rtps::GUID_t writer_guid(int writer) {
    rtps::GUID_t guid;
    guid.guidPrefix.value[0] = static_cast<rtps::octet>(writer + 1);
    guid.entityId = rtps::EntityId_t(0x103);
    return guid;
}

// Plays the arrivals as Fast DDS's reader would, and checks each hand-on.
struct Played {
    std::map<int, std::vector<int64_t>> handed_on;
    size_t longest_walk = 0;
    size_t not_found = 0;
};

Played play(const Reader& r, int writers, const std::vector<Arrival>& order,
            const std::set<std::pair<int, int64_t>>& never) {
    Played run;
    auto& history = r.history();
    std::map<int, int64_t> next;  // per writer: the next sequence to hand on
    std::map<int, std::set<int64_t>> received;
    for (int w = 0; w < writers; ++w) {
        next[w] = 1;
    }
    auto hand_on = [&](int w) {
        const auto guid = writer_guid(w);
        for (;;) {
            const int64_t seq = next[w];
            const bool given_up = never.count({w, seq}) > 0 && received[w].count(seq) == 0;
            if (!given_up && received[w].count(seq) == 0) {
                return;
            }
            ++next[w];
            if (given_up) {
                continue;
            }
            std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> lock(*history.getMutex());
            rtps::CacheChange_t* found = nullptr;
            const auto at = history.get_change_nts(rtps::SequenceNumber_t(0, static_cast<uint32_t>(seq)),
                                                   guid, &found, history.changesBegin());
            if (found == nullptr) {
                ++run.not_found;
                continue;
            }
            run.longest_walk =
                std::max(run.longest_walk, static_cast<size_t>(std::distance(
                                               rtps::History::const_iterator(history.changesBegin()), at)));
            run.handed_on[w].push_back(found->sequenceNumber.to64long());
            history.remove_change_nts(at);
        }
    };
    for (const auto& a : order) {
        rtps::CacheChange_t* change = nullptr;
        if (!r.reader()->reserveCache(&change, 4)) {
            throw std::runtime_error("no change to reserve");
        }
        change->kind = rtps::ALIVE;
        change->writerGUID = writer_guid(a.writer);
        change->sequenceNumber = rtps::SequenceNumber_t(0, static_cast<uint32_t>(a.sequence));
        change->serializedPayload.length = 4;
        {
            std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> lock(*history.getMutex());
            if (!history.received_change(change, 0)) {
                throw std::runtime_error("the history refused a change");
            }
        }
        received[a.writer].insert(a.sequence);
        hand_on(a.writer);
    }
    // The sequences that never came are given up now (the writer's GAP): what waited behind them goes on.
    for (const auto& [w, seq] : never) {
        hand_on(w);
    }
    return run;
}

struct Case {
    const char* name;
    int writers;
    int64_t each;
    // Sequences of a writer that come last, long after the ones behind them (a repair), or never.
    std::vector<std::pair<int, int64_t>> late;
    std::vector<std::pair<int, int64_t>> never;
    unsigned shuffle_seed;  // 0: round robin in order; else arrivals shuffled within windows of 64
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RtpsReaderHistory : public ::testing::TestWithParam<Case> {};

TEST_P(RtpsReaderHistory, HandsOnEveryChangeInOrderAndLooksPastAtMostOneChangeAWriter) {
    const Case& c = GetParam();
    const Reader reader;
    std::set<std::pair<int, int64_t>> late(c.late.begin(), c.late.end());
    std::set<std::pair<int, int64_t>> never(c.never.begin(), c.never.end());
    std::vector<Arrival> order;
    for (int64_t s = 1; s <= c.each; ++s) {
        for (int w = 0; w < c.writers; ++w) {
            if (late.count({w, s}) == 0 && never.count({w, s}) == 0) {
                order.push_back({w, s});
            }
        }
    }
    if (c.shuffle_seed != 0) {
        std::mt19937 random(c.shuffle_seed);
        for (size_t i = 0; i < order.size(); i += 64) {
            std::shuffle(order.begin() + static_cast<long>(i),
                         order.begin() + static_cast<long>(std::min(order.size(), i + 64)), random);
        }
    }
    for (const auto& [w, s] : c.late) {
        order.push_back({w, s});
    }
    const Played run = play(reader, c.writers, order, never);

    EXPECT_EQ(run.not_found, 0u);
    for (int w = 0; w < c.writers; ++w) {
        std::vector<int64_t> expected;
        for (int64_t s = 1; s <= c.each; ++s) {
            if (never.count({w, s}) == 0) {
                expected.push_back(s);
            }
        }
        EXPECT_EQ(run.handed_on.count(w) ? run.handed_on.at(w) : std::vector<int64_t>{}, expected)
            << "writer " << w;
    }
    // Fast DDS's look-up passes other writers' waiting changes: at most one of each.
    EXPECT_LT(run.longest_walk, static_cast<size_t>(c.writers));
    EXPECT_EQ(reader.history().held_aside(), 0u);
    EXPECT_EQ(reader.history().getHistorySize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpsReaderHistory,
    ::testing::Values(
        Case{"InOrder", 4, 2000, {}, {}, 0}, Case{"OneWriterBehindAGapTheWholeRun", 4, 2000, {{0, 1}}, {}, 0},
        Case{"EveryWriterBehindAGap", 4, 2000, {{0, 1}, {1, 5}, {2, 700}, {3, 1999}}, {}, 0},
        Case{"SeveralGapsOfOneWriterRepairedNewestFirst", 3, 1000, {{1, 900}, {1, 500}, {1, 10}}, {}, 0},
        Case{"GivenUpGapsLetTheWaitingOnesGo", 4, 1000, {{2, 3}}, {{0, 1}, {1, 400}, {3, 1000}}, 0},
        Case{"ShuffledArrivals", 8, 1000, {{5, 2}}, {}, 7},
        Case{"ShuffledArrivalsWithGivenUpGaps", 8, 1000, {{0, 100}}, {{3, 50}, {6, 999}}, 11}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
