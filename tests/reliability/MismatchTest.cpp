// Peers whose endpoints cannot work with the bus: the PeerEvent says why, and they are not
// counted as matched. (Fast DDS 2.9.1 does not announce a writer's data representation, so the
// XCDR2 writer comes from Cyclone DDS, in tests/interop.)
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <sstream>

#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "BytesType.h"
#include "Collector.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "VarnelEscape.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

namespace dds = eprosima::fastdds::dds;

// Gathers the events a node reports so that a test can search them later. The node calls the
// handler while the test's thread reads, hence the mutex around both. The handler keeps a plain
// pointer to this object, so the tests declare Peers before the Varnel, which is then destroyed
// first.
class Peers {
public:
    PeerHandler handler() {
        return [this](const PeerEvent& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        };
    }
    // The found event of the endpoint `guid`, waiting for it.
    bool found(const std::string& guid, PeerEvent& out) {
        // The lock is taken afresh on each try, so the handler can add events between tries. `out`
        // is written only on success; after a timeout it still holds what the caller put in.
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& e : events_) {
                    // Other kinds of event may carry the same GUID, so the kind is checked too.
                    // The earliest match wins.
                    if (e.guid == guid &&
                        (e.kind == PeerEvent::Kind::WriterFound || e.kind == PeerEvent::Kind::ReaderFound)) {
                        out = e;
                        return true;
                    }
                }
                return false;
            },
            20s);
    }

    // The GUID prefix of a participant called `name` that joined ("" while none).
    std::string prefix_of(const std::string& name) {
        // Looks once and doesn't wait; a caller that needs the participant to have joined has to
        // poll.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : events_) {
            if (e.kind == PeerEvent::Kind::ParticipantJoined && e.participant == name) {
                return e.guid_prefix;
            }
        }
        return "";
    }

private:
    std::mutex mutex_;
    std::vector<PeerEvent> events_;
};

// PeerEvent::guid is compared as a string, so the GUID is written with Fast DDS's own stream
// operator to get the same form.
std::string text(const eprosima::fastrtps::rtps::GUID_t& guid) {
    std::ostringstream out;
    out << guid;
    return out.str();
}

// `qos` is a function, so each test builds its own QoS when it runs.
struct WriterCase {
    const char* what;
    std::function<dds::DataWriterQos()> qos;
    std::string type;  // "" for varnel::Message
    // Expected values, compared word for word with the fields of the PeerEvent.
    std::string representation, reliability, mismatch;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.what;
}

class MismatchedWriter : public ::testing::TestWithParam<WriterCase> {};

// Puts one unsuitable writer and one good writer on the same topic. The unsuitable one must be
// reported first, so the count at the end is taken when the node already knows of it.
TEST_P(MismatchedWriter, IsReportedWithItsReasonAndNotCountedAsMatched) {
    const auto& c = GetParam();
    const std::string topic = unique_name("Mismatch");
    Peers peers;
    Varnel node(test_domain(), 3000, unique_name("node"), nullptr);
    node.watch_peers(peers.handler());
    const auto sub = node.create_sub(topic, [](auto&&...) {}, "", {});

    rel::RawParticipant raw(test_domain(), unique_name("raw"));
    rel::RawWriter odd(raw, topic, c.type.empty() ? rel::message_type() : testsupport::bytes_type(c.type),
                       c.qos());
    // A participant can't hold two topics of one name with different types, so the good writer
    // needs a participant of its own.
    rel::RawParticipant other(test_domain(), unique_name("raw"));  // its topic has the right type
    rel::RawWriter good(other, topic, rel::message_type());

    PeerEvent e;
    ASSERT_TRUE(peers.found(text(odd.guid()), e));
    EXPECT_EQ(e.data_representation, c.representation);
    EXPECT_EQ(e.reliability, c.reliability);
    EXPECT_EQ(e.mismatch, c.mismatch);
    EXPECT_EQ(e.type_name, c.type.empty() ? "varnel::Message" : c.type);

    // If the odd writer were wrongly counted, this wait could end on it alone. Waiting for the
    // good writer's match as well lets such an error show up as 2.
    ASSERT_TRUE(node.wait_for_publishers(sub, 1, 20s));
    ASSERT_TRUE(good.wait_matched(1, 20s));
    // Whatever Fast DDS made of it, only the good writer counts.
    EXPECT_EQ(node.matched_publishers(sub), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, MismatchedWriter,
    ::testing::Values(WriterCase{"best effort",
                                 [] {
                                     auto q = rel::reliable_writer_qos();
                                     q.reliability().kind = dds::BEST_EFFORT_RELIABILITY_QOS;
                                     return q;
                                 },
                                 "", "XCDR1", "best effort",
                                 "best effort, and this bus's readers are reliable"},
                      WriterCase{"another type", [] { return rel::reliable_writer_qos(); }, "Other::Type",
                                 "XCDR1", "reliable", "type 'Other::Type' is not varnel::Message"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a case name, so "best effort"
        // becomes "best_effort".
        std::string n = info.param.what;
        for (auto& ch : n) {
            // The cast matters because isalnum is undefined for negative char values.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST(MismatchedReader, ATransientLocalReaderIsReported) {
    const std::string topic = unique_name("Mismatch");
    Peers peers;
    Varnel node(test_domain(), 3000, unique_name("node"), nullptr);
    node.watch_peers(peers.handler());
    node.create_pub(topic);

    rel::RawParticipant raw(test_domain(), unique_name("raw"));
    dds::Topic* t = raw.topic(topic, rel::message_type());
    dds::Subscriber* subscriber = raw.get()->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    ASSERT_NE(subscriber, nullptr);
    // In DDS a reader may not ask for more durability than the writer offers, so a transient local
    // reader doesn't match a volatile writer.
    auto durable = rel::reliable_reader_qos();
    durable.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
    struct Case {
        dds::DataReader* reader;
        const char* durability;
        const char* representation;
        const char* mismatch;
    };
    // Both readers share topic, type and subscriber and differ only in durability. The second is
    // the control: its empty mismatch shows that the reason given for the first comes from
    // durability alone.
    const std::vector<Case> cases = {
        {subscriber->create_datareader(t, durable), "transient local", "XCDR1",
         "asks for transient local durability, which this bus's writers do not offer"},
        {subscriber->create_datareader(t, rel::reliable_reader_qos()), "volatile", "XCDR1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.representation);
        ASSERT_NE(c.reader, nullptr);
        PeerEvent e;
        ASSERT_TRUE(peers.found(text(c.reader->guid()), e));
        EXPECT_EQ(e.kind, PeerEvent::Kind::ReaderFound);
        EXPECT_EQ(e.durability, c.durability);
        EXPECT_EQ(e.data_representation, c.representation);
        EXPECT_EQ(e.mismatch, c.mismatch);
    }
    // Only the reader that can get what this bus writes counts.
    ASSERT_TRUE(node.wait_for_subscribers(topic, 1, 20s));
    EXPECT_EQ(node.matched_subscribers(topic), 1u);
}

// A second participant with this one's name (a second "AD_Hardware_Service", say) is told
// apart by its GUID prefix; names from the wire reach the log escaped.
TEST(PeerNames, ASecondParticipantWithThisNameIsWarnedAboutWithBothGuidPrefixes) {
    const std::string name = unique_name("AD_Hardware_Service");
    testsupport::LogLines log;
    Peers peers;
    Varnel node(test_domain(), 3000, name, log.handler());
    node.watch_peers(peers.handler());
    // The twin has no log handler, so every line in `log` comes from `node`.
    Varnel twin(test_domain(), 3000, name, nullptr);

    ASSERT_TRUE(log.wait_for("another participant is called '" + name + "' too", 1, 20s)) << log.all();
    std::string warning;
    for (const auto& l : log.lines()) {
        if (l.find("another participant is called") != std::string::npos) {
            warning = l;
        }
    }
    std::string twin_prefix;
    ASSERT_TRUE(wait_until(
        [&] {
            // The prefix comes from the join event, a different source than the warning it is
            // checked against.
            twin_prefix = peers.prefix_of(name);
            return !twin_prefix.empty();
        },
        20s));
    EXPECT_NE(warning.find("GUID prefix " + twin_prefix), std::string::npos) << warning;
    EXPECT_NE(warning.find("(this one is "), std::string::npos) << warning;
    // Searching from the front and from the back gives the same position only if the prefix occurs
    // once. Both would also agree on npos, so the check above that it is present has to stay.
    EXPECT_EQ(warning.find(twin_prefix), warning.rfind(twin_prefix)) << "the same prefix twice: " << warning;
}

TEST(PeerNames, NamesFromTheWireReachTheLogEscaped) {
    testsupport::LogLines log;
    Varnel node(test_domain(), 3000, unique_name("node"), log.handler());
    // The name carries a terminal clear-screen sequence, a newline that would start a forged log
    // line, the UTF-8 bytes of the right-to-left override U+202E, and 0xFF, which is never valid
    // in UTF-8.
    const std::string evil = unique_name("evil") + "\x1B[2J\nVarnel: fake\xE2\x80\xAE\xFF";
    Varnel odd(test_domain(), 3000, evil, nullptr);
    const std::string topic = unique_name("T");
    odd.create_pub(topic);
    const auto sub = node.create_sub(topic, [](auto&&...) {}, "", {});
    ASSERT_TRUE(node.wait_for_publishers(sub, 1, 20s));
    // The expected text comes from the escaping function itself, so these waits show only that the
    // log uses it. The loop below checks separately that the raw bytes are gone.
    const std::string shown = varnel::escape_text(evil);
    ASSERT_TRUE(log.wait_for("peer '" + shown + "' joined", 1, 20s)) << log.all();
    // Joining and matching log the name in separate messages. Waiting for both ensures that the
    // loop sees them.
    ASSERT_TRUE(log.wait_for("matched a publisher of '" + shown + "'", 1, 20s)) << log.all();
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find('\x1B'), std::string::npos) << l;
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_EQ(l.find("\xE2\x80\xAE"), std::string::npos) << l;
        EXPECT_EQ(l.find('\xFF'), std::string::npos) << l;
    }
}

}  // namespace
