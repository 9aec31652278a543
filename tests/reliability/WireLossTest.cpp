// Reliable delivery over a wire that loses datagrams: a hand-built participant whose UDP
// transport drops 10–20 % of what it sends at random, against the bus client. Dropped data,
// heartbeats and gaps (lossy writer) or acknowledgements (lossy reader) must all be repaired.
#include <gtest/gtest.h>

#include <cstdio>

#include "Collector.h"
#include "Figure.h"
#include "ParamName.h"
#include "Payload.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

// One run of the test: `count` messages of `size` payload bytes each, with `drop` as the fraction
// of datagrams to lose, so 0.20 means 20 %.
struct LossCase {
    const char* name;
    bool lossy_writer;  // else the lossy side is the reader
    size_t size;
    uint64_t count;
    double drop;
};

// gtest finds this by its name and argument types. Without it, a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class WireLoss : public ::testing::TestWithParam<LossCase> {};

// The number goes into the correlation id and also shapes the payload, so the receiving side can
// check that the two still belong together.
varnel::Message numbered_message(uint64_t seq, size_t size) {
    varnel::Message m;
    m.source("lossy_writer");
    m.dest("test_Service");
    m.kind("command");
    m.correlation_id(std::to_string(seq));
    m.payload(testsupport::numbered_payload(seq, size));
    return m;
}

// Counts what is missing, repeated, out of order or damaged in what arrived.
struct Tally {
    uint64_t lost = 0, repeated = 0, out_of_order = 0, damaged = 0;
};

// Order is judged against the previous arrival plus one, so one swap counts more than once: 0, 2,
// 1, 3 gives three out of order and none lost. With count 4, the arrivals 0, 2, 3 give one lost
// and one out of order.
template <typename Seq>
Tally tally(const Seq& seqs_and_payloads, uint64_t count, size_t size) {
    Tally t;
    std::vector<int> seen(count, 0);
    uint64_t expected = 0;
    for (const auto& [seq, payload] : seqs_and_payloads) {
        // Such a number was never sent and would index past the end of `seen`. It counts as
        // damaged and leaves the expected number alone.
        if (seq >= count) {
            ++t.damaged;
            continue;
        }
        // The first copy adds nothing and each later one adds 1, so three copies of a message
        // count as two repeats.
        t.repeated += seen[seq]++ > 0;
        t.out_of_order += seq != expected;
        expected = seq + 1;
        t.damaged += !testsupport::payload_intact(payload, seq, size);
    }
    for (int s : seen) {
        t.lost += s == 0;
    }
    return t;
}

TEST_P(WireLoss, NothingIsLostRepeatedOrReordered) {
    const LossCase c = GetParam();
    const std::string topic = unique_name("Lossy");
    testsupport::LogLines log;
    Varnel bus(test_domain(), 3000, unique_name("varnel_side"), log.handler());
    rel::RawParticipant raw(test_domain(), unique_name("lossy_side"), rel::UdpShim{c.drop, 20240611, 0});
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> arrived;
    Varnel::SubscriptionId sub = 0;  // the bus client's, when it is the reader

    if (c.lossy_writer) {
        testsupport::Collector inbox;
        sub = bus.create_sub(topic, inbox.handler(), "", {});
        rel::RawWriter writer(raw, topic, rel::message_type());
        ASSERT_TRUE(writer.wait_matched(1, 30s));
        ASSERT_TRUE(bus.wait_for_publishers(sub, 1, 30s));
        for (uint64_t seq = 0; seq < c.count; ++seq) {
            auto m = numbered_message(seq, c.size);
            writer.write(&m);
        }
        ASSERT_TRUE(inbox.wait_for(c.count, 180s)) << inbox.size() << " of " << c.count << " arrived";
        for (auto& r : inbox.got()) {
            arrived.emplace_back(std::stoull(r.correlation_id), std::move(r.payload));
        }
    } else {
        rel::MessageReader reader(raw, topic);
        bus.create_pub(topic);
        ASSERT_TRUE(bus.wait_for_subscribers(topic, 1, 30s));
        ASSERT_TRUE(testsupport::wait_until([&] { return reader.matched() >= 1; }, 30s));
        for (uint64_t seq = 0; seq < c.count; ++seq) {
            const auto p = testsupport::numbered_payload(seq, c.size);
            bus.publish(topic, "varnel_side", "test_Service", "command", p.data(), p.size(),
                        std::to_string(seq), "");
        }
        ASSERT_TRUE(reader.wait_for(c.count, 180s)) << reader.got().size() << " of " << c.count << " arrived";
        for (auto& m : reader.got()) {
            arrived.emplace_back(std::stoull(m.correlation_id()), std::move(m.payload()));
        }
    }

    const Tally t = tally(arrived, c.count, c.size);
    const double dropped_share =
        raw.datagrams_sent() == 0 ? 0.0 : 1.0 * raw.datagrams_dropped() / raw.datagrams_sent();
    char text[256];
    std::snprintf(
        text, sizeof text,
        "%s: %llu messages of %zu B, %llu of %llu datagrams dropped (%.1f %%), lost %llu, repeated %llu, "
        "out of order %llu, damaged %llu",
        c.name, static_cast<unsigned long long>(c.count), c.size,
        static_cast<unsigned long long>(raw.datagrams_dropped()),
        static_cast<unsigned long long>(raw.datagrams_sent()), 100.0 * dropped_share,
        static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.repeated),
        static_cast<unsigned long long>(t.out_of_order), static_cast<unsigned long long>(t.damaged));
    rel::figure(text);
    // The wire really lost datagrams: otherwise this test proves nothing.
    EXPECT_GT(dropped_share, c.drop / 2);
    EXPECT_EQ(arrived.size(), c.count);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.repeated, 0u);
    EXPECT_EQ(t.out_of_order, 0u);
    EXPECT_EQ(t.damaged, 0u);
    if (sub != 0) {
        EXPECT_EQ(bus.subscription_status(sub).lost, 0u) << "Fast DDS gave up on samples: " << log.all();
    }
}

// A payload of 200 KiB is 204,800 bytes, more than one UDP datagram can hold, so each such message
// travels in several pieces and losing one piece calls for repair. Those cases send fewer messages
// to keep the volume down.
INSTANTIATE_TEST_SUITE_P(Cases, WireLoss,
                         ::testing::Values(LossCase{"lossy writer, small", true, 64, 10000, 0.20},
                                           LossCase{"lossy writer, fragmented", true, 200 * 1024, 100, 0.15},
                                           LossCase{"lossy reader, small", false, 64, 5000, 0.20},
                                           LossCase{"lossy reader, fragmented", false, 200 * 1024, 100,
                                                    0.10}),
                         rel::ParamName());

}  // namespace
