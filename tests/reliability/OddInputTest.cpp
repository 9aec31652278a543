// Inputs at the edges, from a peer in another process: payloads from empty to 16 MiB, source
// names that are empty, long or not UTF-8, and fifty peer participants on the bus at once;
// and from a caller: random API calls around every limit (api_input_fuzz), none of which may
// abort the process.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "Collector.h"
#include "Figure.h"
#include "Payload.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

// Each test runs a bus client in this process that subscribes with a destination filter, and a
// separate peer process that publishes to it on a topic of the test's own. The subscription is
// made before the peer starts, and the collector is declared before the client so that it outlives
// the client calling its handler. Messages gathered by the collector are then compared with what
// the peer was told to send, and the peer is stopped last.
std::string peer() {
    return testsupport::bin_dir() + "/test-peer";
}

// Also a check in itself: the peer must end with status 0 within 30 s of SIGTERM. A failure is
// recorded without ending the test.
void stop(Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

TEST(OddInput, PayloadsFromEmptyTo16MiBArriveByteForByte) {
    const std::string topic = unique_name("Command");
    testsupport::Collector inbox;
    Varnel node(test_domain(), 3000, unique_name("node"), [](const std::string&) {});
    node.create_sub(topic, inbox.handler(), "dest = 'test_Service'", {});
    // Must list the same sizes in the same order as the --sizes argument below, for example 64 *
    // 1024 here and 65536 there, because message i is checked against sizes[i].
    const std::vector<size_t> sizes = {0, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
    Process sender(peer(), {"publish", "--domain", std::to_string(test_domain()), "--topic", topic, "--name",
                            unique_name("big"), "--sizes", "0,65536,1048576,16777216", "--count", "4"});
    ASSERT_TRUE(inbox.wait_for(sizes.size(), 120s)) << inbox.size() << " arrived; " << sender.output();
    const auto got = inbox.got();
    // Fatal, because the loop indexes got by the positions of sizes; it also catches a message
    // that came twice.
    ASSERT_EQ(got.size(), sizes.size());
    std::string text;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The correlation id is the message's number, so comparing it with the arrival position
        // checks the order too.
        EXPECT_EQ(got[i].correlation_id, std::to_string(i));
        EXPECT_EQ(got[i].payload.size(), sizes[i]);
        EXPECT_TRUE(testsupport::payload_intact(got[i].payload, i, sizes[i])) << sizes[i] << " bytes differ";
        text += (i ? ", " : "") + std::to_string(got[i].payload.size()) + " B";
    }
    rel::figure("payloads of " + text + " delivered intact, 0 lost");
    stop(sender);
}

// One case: the label goes into the test name and the figure, the bytes are what is sent as the
// source name.
struct Name {
    const char* what;
    std::string bytes;
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw
// bytes, which need not be valid text.
void PrintTo(const Name& n, std::ostream* os) {
    *os << n.what;
}
class OddSourceName : public ::testing::TestWithParam<Name> {};

// The name goes to the peer as hex because its raw bytes may not be valid text on a command line.
// It is compared as hex too, so that a mismatch prints readably.
TEST_P(OddSourceName, ArrivesExactlyAsSent) {
    const std::string topic = unique_name("Command");
    testsupport::Collector inbox;
    Varnel node(test_domain(), 3000, unique_name("node"), [](const std::string&) {});
    node.create_sub(topic, inbox.handler(), "dest = 'test_Service'", {});
    Process sender(
        peer(), {"publish", "--domain", std::to_string(test_domain()), "--topic", topic, "--name",
                 unique_name("odd"), "--source-hex", testsupport::to_hex(GetParam().bytes), "--count", "3"});
    ASSERT_TRUE(inbox.wait_for(3, 60s)) << sender.output();
    for (const auto& r : inbox.got()) {
        EXPECT_EQ(testsupport::to_hex(r.source), testsupport::to_hex(GetParam().bytes));
    }
    rel::figure(std::string(GetParam().what) + " (" + std::to_string(GetParam().bytes.size()) +
                " bytes): 3 of 3 delivered with the name intact");
    stop(sender);
}

// In UTF-8, ff and fe never occur and c3 must be followed by a continuation byte, which 28 is not;
// e4 b8 are the first two bytes of a three-byte character; c0 af is a two-byte form of the slash,
// which must be encoded in one.
INSTANTIATE_TEST_SUITE_P(Names, OddSourceName,
                         ::testing::Values(Name{"empty", ""}, Name{"1 KiB long", std::string(1024, 'n')},
                                           Name{"invalid UTF-8 bytes", "\xff\xfe\xc3\x28"},
                                           Name{"cut multi-byte sequence", "test\xe4\xb8"},
                                           Name{"overlong encoding", "\xc0\xaf"}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "1 KiB long" becomes "1_KiB_long". Labels must
                             // stay distinct after this replacement.
                             std::string n = info.param.what;
                             for (auto& ch : n) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

TEST(Scale, FiftyPeerParticipantsAllDeliverAndAllAreSeen) {
    const std::string topic = unique_name("Command");
    testsupport::Collector inbox(false);
    testsupport::PeerLog seen;
    Varnel node(test_domain(), 3000, unique_name("node"), [](const std::string&) {});
    // Watching starts before the peer process does, so that the joins happen while the handler is
    // in place.
    node.watch_peers(seen.handler());
    node.create_sub(topic, inbox.handler(), "dest = 'test_Service'", {});
    constexpr int kPeers = 50, kEach = 20;
    const std::string prefix = unique_name("peer") + "_";
    Process peers(peer(),
                  {"publish", "--domain", std::to_string(test_domain()), "--topic", topic, "--name", prefix,
                   "--participants", std::to_string(kPeers), "--count", std::to_string(kEach)});
    // 50 participants with 20 messages each make 1000. The wait ends once that many are in; the
    // exact comparison below catches any surplus.
    ASSERT_TRUE(inbox.wait_for(kPeers * kEach, 180s)) << inbox.size() << " arrived; " << peers.output();
    std::set<std::string> sources;
    for (const auto& r : inbox.got()) {
        sources.insert(r.source);
    }
    EXPECT_EQ(inbox.size(), static_cast<size_t>(kPeers * kEach));
    EXPECT_EQ(sources.size(), static_cast<size_t>(kPeers));
    const size_t joined = seen.count(PeerEvent::Kind::ParticipantJoined);
    // At least, not exactly: other participants on the domain may be seen joining as well.
    EXPECT_GE(joined, static_cast<size_t>(kPeers));
    rel::figure(std::to_string(kPeers) + " peer participants: " + std::to_string(sources.size()) +
                " sources delivered " + std::to_string(inbox.size()) + " of " +
                std::to_string(kPeers * kEach) + " messages; " + std::to_string(joined) +
                " peers seen joining");
    stop(peers);
}

// Filters, names and texts around and past what Fast DDS carries, in another process so that
// an abort is seen as one: each call works or throws VarnelError, and the process ends well.
TEST(OddInput, NoCallerInputAbortsTheProcess) {
    for (const char* seed : {"1", "2", "3"}) {
        Process fuzz(testsupport::bin_dir() + "/api_input_fuzz",
                     {"--domain", std::to_string(test_domain()), "--seed", seed, "--rounds", "600"});
        const int status = fuzz.wait_exit(120s);
        std::string summary;
        for (const auto& l : fuzz.lines()) {
            summary = l.rfind("api_input_fuzz:", 0) == 0 ? l : summary;
        }
        EXPECT_EQ(status, 0) << summary << "\n" << fuzz.output().substr(0, 20000);
        rel::figure(summary);
    }
}

}  // namespace
