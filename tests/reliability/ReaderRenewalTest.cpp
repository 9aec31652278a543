// The reader renewal (lib/src/workarounds/ReaderRenewal.h) on one host: the bus client goes deaf
// to one publisher's participant (the screening transport's deaf switch) until its lease runs
// out there, while the publisher still hears the bus client and keeps its reader. When it is
// heard again and sends nothing, the subscription renews its reader; the publisher's messages
// then reach the handler once each, across the overlap of the two readers and after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Collector.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "workarounds/ScreeningTransport.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

varnel::Message message(const std::string& id) {
    varnel::Message m;
    m.source("renewal_writer");
    m.dest("test_Service");
    m.kind("command");
    m.correlation_id(id);
    return m;
}

// Hears the peer again when it goes, whatever the test did.
struct Deafness {
    explicit Deafness(const eprosima::fastrtps::rtps::GuidPrefix_t& p) : peer(p) { varnel::deafen_to(peer); }
    ~Deafness() { end(); }
    void end() {
        if (!ended) {
            varnel::hear_again(peer);
            ended = true;
        }
    }
    eprosima::fastrtps::rtps::GuidPrefix_t peer;
    bool ended = false;
};

TEST(ReaderRenewal, APublisherThatComesBackSilentGetsANewReaderAndEachMessageArrivesOnce) {
    const std::string topic = unique_name("Renew");
    testsupport::LogLines log;
    Varnel bus(test_domain(), 3000, unique_name("renewing_side"), log.handler());
    // UDP only, so that everything it sends passes the bus client's screening transport.
    rel::RawParticipant raw(test_domain(), unique_name("returning_side"));
    testsupport::Collector inbox;
    const auto sub = bus.create_sub(topic, inbox.handler(), "", {});
    rel::RawWriter writer(raw, topic, rel::message_type());
    ASSERT_TRUE(writer.wait_matched(1, 30s));
    ASSERT_TRUE(bus.wait_for_publishers(sub, 1, 30s));
    auto first = message("first");
    writer.write(&first);
    ASSERT_TRUE(inbox.wait_for_id("first", 30s));

    // Deaf to it: its lease (3 s) runs out on the bus client's side only.
    Deafness deaf(raw.get()->guid().guidPrefix);
    ASSERT_TRUE(wait_until([&] { return bus.matched_publishers(sub) == 0; }, 30s)) << log.all();
    EXPECT_EQ(writer.matched(), 1) << "the publisher lost the subscriber too: nothing one-sided to show";
    EXPECT_EQ(bus.subscription_status(sub).reader_renewals, 0u);

    // Heard again, it sends nothing: the subscription renews its reader.
    deaf.end();
    ASSERT_TRUE(bus.wait_for_publishers(sub, 1, 30s)) << log.all();
    ASSERT_TRUE(wait_until([&] { return bus.subscription_status(sub).reader_renewals == 1; }, 30s))
        << log.all();
    // Both readers now: the publisher matches the new one beside the old.
    ASSERT_TRUE(writer.wait_matched(2, 30s)) << writer.matched();
    EXPECT_EQ(bus.matched_publishers(sub), 1u) << "a renewal showed as another publisher";

    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("overlap-" + std::to_string(i));
        auto m = message(sent.back());
        writer.write(&m);
    }
    ASSERT_TRUE(inbox.wait_for_id(sent.back(), 30s)) << log.all();

    // The old reader goes once the new one has heard from the publisher.
    ASSERT_TRUE(wait_until([&] { return writer.matched() == 1; }, 30s)) << writer.matched();
    EXPECT_EQ(bus.matched_publishers(sub), 1u);
    sent.push_back("after");
    auto after = message("after");
    writer.write(&after);
    ASSERT_TRUE(inbox.wait_for_id("after", 30s)) << log.all();

    // Each message once, in order, and no further renewal.
    std::vector<std::string> got;
    for (const auto& d : inbox.got()) {
        got.push_back(d.correlation_id);
    }
    sent.insert(sent.begin(), "first");
    EXPECT_EQ(got, sent);
    EXPECT_EQ(bus.subscription_status(sub).reader_renewals, 1u);
}

}  // namespace
