// The bus node in this process: test_init opens exactly one client with its two
// publishers and two filtered subscriptions, the helpers publish what they are
// given, and the client's errors reach the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Collector.h"
#include "StdoutCapture.h"
#include "TestSupport.h"
#include "test.h"

namespace {

// Counts only lines that end in a newline, so an unfinished last line is left out: "ab\nac\na"
// with the prefix "a" gives 2. The comparison may run past the line end, so a prefix that itself
// ends in "\n" matches a whole line exactly.
size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    size_t count = 0;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (text.compare(start, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

// Narrowed to the 8-bit domain that is handed to test_init, so the test domain has to be below
// 256.
uint8_t node_domain() {
    return static_cast<uint8_t>(testsupport::test_domain());
}

// test_init runs once per process; every test here needs it done.
void init_once() {
    static std::once_flag once;
    // If an earlier test has already opened the client, this call leaves it in place and the name
    // drawn here goes unused.
    std::call_once(once, [] { test_init(node_domain(), testsupport::unique_name("node_under_test")); });
}

// Holds copies of all fields, so a record stays valid after the handler that received the message
// has returned.
struct Received {
    std::string source, destination, kind, correlation_id, note;
    std::vector<uint8_t> payload;
};

// A second participant that records everything on one topic, filter or none.
class Listener {
public:
    // Subscribes at once, with a handler that writes into this object, so a Listener must stay
    // where it is for as long as its client lives. An empty filter lets every destination through.
    Listener(const std::string& topic, const std::string& filter)
        : client_(testsupport::test_domain(), 3000, testsupport::unique_name("listener"), nullptr) {
        client_.create_sub(topic,
                           [this](std::string s, std::string d, std::string k, std::string c, std::string n,
                                  std::vector<uint8_t>& p) {
                               std::lock_guard<std::mutex> lock(mutex_);
                               got_.push_back({s, d, k, c, n, p});
                           },
                           filter, {});
    }
    // Returns a copy made under the lock, so callers can walk through it while further messages
    // arrive.
    std::vector<Received> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::vector<Received> got_;
    Varnel client_;  // last: it goes first, and its handler with it
};

// The node's participant and endpoints as another participant discovers them.
class NodeEndpoints {
public:
    NodeEndpoints()
        : watcher_(testsupport::test_domain(), 3000, testsupport::unique_name("watcher"), nullptr) {
        watcher_.watch_peers(peers_.handler());
    }
    // The GUID prefix of the participant called `name`, once it has joined ("" if it does not).
    std::string prefix_of(const std::string& name) {
        PeerEvent joined;
        const bool found = peers_.find(
            PeerEvent::Kind::ParticipantJoined, [&](const PeerEvent& e) { return e.participant == name; },
            joined);
        return found ? joined.guid_prefix : std::string();
    }
    // Waits for an endpoint of `kind` on `topic` from the participant with `prefix`.
    bool wait_for(PeerEvent::Kind kind, const std::string& prefix, const std::string& topic) {
        PeerEvent e;
        return peers_.find(
            kind, [&](const PeerEvent& x) { return x.guid_prefix == prefix && x.topic == topic; }, e);
    }
    size_t count(PeerEvent::Kind kind, const std::string& prefix, const std::string& topic = "") {
        size_t n = 0;
        for (const auto& e : peers_.events()) {
            n += e.kind == kind && e.guid_prefix == prefix && (topic.empty() || e.topic == topic);
        }
        return n;
    }
    size_t joined(const std::string& name) {
        size_t n = 0;
        for (const auto& e : peers_.events()) {
            n += e.kind == PeerEvent::Kind::ParticipantJoined && e.participant == name;
        }
        return n;
    }

private:
    testsupport::PeerLog peers_;
    Varnel watcher_;  // last: it goes first, and its handler with it
};

TEST(NodeBus, SecondInitOpensNothingMore) {
    ASSERT_EQ(test_part, nullptr);
    NodeEndpoints bus;
    StdoutCapture capture;
    const std::string first_name = testsupport::unique_name("node_under_test");
    test_init(node_domain(), first_name);
    Varnel* const first = test_part.get();
    test_init(static_cast<uint8_t>(node_domain() + 1), "other_name");
    test_init(node_domain(), first_name);
    const std::string log = capture.take();

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(test_part.get(), first);
    EXPECT_EQ(test_part->name(), first_name);
    EXPECT_EQ(test_part->domain(), node_domain());
    // What the bus sees of it: one participant with one writer and one reader on each topic.
    // A writer and a reader it opens last, once discovered, show that what came before has been
    // (a participant announces its writers in order, and its readers).
    const std::string prefix = bus.prefix_of(first_name);
    ASSERT_FALSE(prefix.empty()) << "the node's participant was not discovered";
    const std::string last = testsupport::unique_name("last");
    test_part->create_pub(last);
    test_part->create_sub(last, [](auto&&...) {}, "", {});
    ASSERT_TRUE(bus.wait_for(PeerEvent::Kind::WriterFound, prefix, last));
    ASSERT_TRUE(bus.wait_for(PeerEvent::Kind::ReaderFound, prefix, last));
    EXPECT_EQ(bus.joined(first_name), 1u);
    for (const char* topic : {"Command", "Telemetry"}) {
        EXPECT_EQ(bus.count(PeerEvent::Kind::WriterFound, prefix, topic), 1u) << topic;
        EXPECT_EQ(bus.count(PeerEvent::Kind::ReaderFound, prefix, topic), 1u) << topic;
    }
    EXPECT_EQ(bus.count(PeerEvent::Kind::WriterFound, prefix), 3u);
    EXPECT_EQ(bus.count(PeerEvent::Kind::ReaderFound, prefix), 3u);
    // The filters are told only in the lines that open the subscriptions: those lines are the
    // subject here (that the filter keeps others' messages out is NodeE2E's).
    EXPECT_EQ(count_lines_starting(
                  log, "Varnel: subscription opened on 'Command' with filter \"dest = 'test_Service'\"\n"),
              1u)
        << log;
    EXPECT_EQ(count_lines_starting(
                  log, "Varnel: subscription opened on 'Telemetry' with filter \"dest = 'test_Service'\"\n"),
              1u)
        << log;
    EXPECT_EQ(log.find("other_name"), std::string::npos) << log;
}

// One row for each publishing helper. Topic and kind are kept apart because they differ in case:
// "Command" is the topic, "command" the kind.
struct HelperCase {
    const char* name;
    const char* topic;
    const char* kind;
    void (*helper)(const uint8_t*, const std::string&, uint16_t);
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const HelperCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeHelpers : public ::testing::TestWithParam<HelperCase> {};

TEST_P(NodeHelpers, PublishWhatTheyAreGiven) {
    init_once();
    const auto& c = GetParam();
    // No filter, because the destination below is not the one the node's own subscriptions accept.
    Listener listener(c.topic, "");
    // A fresh destination tells this test's messages from others on the same topic.
    const std::string destination = testsupport::unique_name("someone");
    const std::vector<uint8_t> bytes = {0x00, 0x7F, 0x80, 0xFF, 0x13};
    // Publishing until the listener hears one: the writer meets the new reader when discovery gets there.
    const bool heard = testsupport::wait_until(
        [&] {
            // Passes 3 of the 5 bytes, so a helper that ignored its size argument would show up in
            // the payload check.
            c.helper(bytes.data(), destination, 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto got = listener.got();
            return std::any_of(got.begin(), got.end(),
                               [&](const Received& r) { return r.destination == destination; });
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(heard);
    // Several rounds may have been heard by now, and each message to this destination has to be
    // right, not just the first.
    for (const auto& r : listener.got()) {
        if (r.destination != destination) {
            continue;
        }
        EXPECT_EQ(r.source, "test_Service");
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.correlation_id, "");
        EXPECT_EQ(r.note, "");
        EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x00, 0x7F, 0x80})) << "exactly size bytes";
    }
}

TEST_P(NodeHelpers, ErrorsOfTheClientReachTheCaller) {
    init_once();
    const auto& c = GetParam();
    try {
        // A null pointer with a size above 0 has to be refused with an exception. Returning
        // normally reaches FAIL.
        c.helper(nullptr, "test_Service", 4);
        FAIL() << "publishing 4 bytes from no data must fail";
    } catch (const VarnelError& e) {
        // The text must name the topic, which shows that the error comes from this helper's own
        // publisher.
        EXPECT_NE(std::string(e.what()).find(std::string("cannot publish on '") + c.topic + "'"),
                  std::string::npos)
            << e.what();
    }
}

// The last argument names each instance after its case, so results read "Command" and "Telemetry"
// instead of 0 and 1. GoogleTest requires such names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Topics, NodeHelpers,
                         ::testing::Values(HelperCase{"Command", "Command", "command", test_command_Pub},
                                           HelperCase{"Telemetry", "Telemetry", "telemetry",
                                                      test_telemetry_Pub}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// test_part keeps its client for the life of the process, as in test-main; like
// test-main, leave without static destructors (a client torn down after Fast DDS's
// own statics crashes).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Kept so that the result of the tests still becomes the exit code, although main never
    // returns.
    const int status = RUN_ALL_TESTS();
    // _Exit does not flush the stdio buffers, so without these two calls the end of the test
    // report could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
