// Inputs past what Fast DDS can carry are refused with VarnelError(InvalidArgument) naming the
// limit, before Fast DDS sees them (past some it aborts the process, past others peers never
// discover or match); inputs at the limit work.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Collector.h"
#include "workarounds/Limits.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

// A name of exactly `size` bytes that no other test uses.
std::string sized_name(const std::string& prefix, size_t size) {
    std::string n = unique_name(prefix);
    n.resize(size, 'n');
    return n;
}

// "dest = 'a…' OR dest = 'a…' …": `terms` terms, each literal of 200 bytes.
std::string or_filter(size_t terms) {
    std::string f;
    for (size_t i = 0; i < terms; ++i) {
        f += (i ? " OR " : "") + std::string("dest = '") + std::string(200, 'a') + "'";
    }
    return f;
}

struct Input {
    const char* name;
    // Makes the call on `bus` (a Varnel of the test's own, topic "T" opened for publishing).
    std::function<void(Varnel& bus, const std::string& topic)> call;
    const char* limit;  // "" when the call must succeed; else the words of the refusal
};
void PrintTo(const Input& c, std::ostream* os) {
    *os << c.name;
}

const auto ignore = [](std::string, std::string, std::string, std::string, std::string,
                       std::vector<uint8_t>&) {};

std::vector<std::string> params(size_t count, size_t size) {
    return std::vector<std::string>(count, "'" + std::string(size - 2, 'p') + "'");
}
std::string params_filter(size_t count) {
    std::string f;
    for (size_t i = 0; i < count; ++i) {
        f += (i ? " OR " : "") + std::string("dest = %") + std::to_string(i);
    }
    return f;
}

class Limits : public ::testing::TestWithParam<Input> {};

TEST_P(Limits, PastTheLimitIsRefusedNamingItAtTheLimitWorks) {
    const std::string topic = unique_name("T");
    Varnel bus(test_domain(), 3000, unique_name("limits"), nullptr);
    bus.create_pub(topic);
    const Input& c = GetParam();
    if (std::string(c.limit).empty()) {
        EXPECT_NO_THROW(c.call(bus, topic));
        return;
    }
    try {
        c.call(bus, topic);
        ADD_FAILURE() << "accepted";
    } catch (const VarnelError& e) {
        EXPECT_EQ(e.kind(), VarnelError::Kind::InvalidArgument) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.limit), std::string::npos) << e.what();
        EXPECT_LT(std::string(e.what()).size(), 1000u) << "the input is shortened in the message";
    }
}

constexpr size_t kName = varnel::kMaxNameBytes;

INSTANTIATE_TEST_SUITE_P(
    Inputs, Limits,
    ::testing::Values(
        Input{"participant_name_at_the_limit",
              [](Varnel&, const std::string&) {
                  Varnel v(test_domain(), 3000, sized_name("p", kName), nullptr);
              },
              ""},
        Input{"participant_name_past_the_limit",
              [](Varnel&, const std::string&) {
                  Varnel v(test_domain(), 3000, sized_name("p", kName + 1), nullptr);
              },
              "a participant name has at most 251 bytes (this one has 252)"},
        Input{"topic_name_at_the_limit",
              [](Varnel& b, const std::string&) {
                  const std::string t = sized_name("t", kName);
                  b.create_pub(t);
                  b.create_sub(t, ignore, "dest = 'x'", {});
              },
              ""},
        Input{"topic_name_past_the_limit_publishing",
              [](Varnel& b, const std::string&) { b.create_pub(sized_name("t", kName + 1)); },
              "a topic name has at most 251 bytes (this one has 252)"},
        Input{"topic_name_past_the_limit_subscribing",
              [](Varnel& b, const std::string&) { b.create_sub(sized_name("t", 70000), ignore, "", {}); },
              "a topic name has at most 251 bytes (this one has 70000)"},
        Input{"topic_name_empty", [](Varnel& b, const std::string&) { b.create_pub(""); },
              "the topic name is empty"},
        // Terms of 213 bytes: 290 of them make 62 KB, 310 make 66 KB.
        Input{"filter_of_62_KB",
              [](Varnel& b, const std::string& t) { b.create_sub(t, ignore, or_filter(290), {}); }, ""},
        Input{"filter_of_66_KB",
              [](Varnel& b, const std::string& t) { b.create_sub(t, ignore, or_filter(310), {}); },
              "a filter expression and its parameters take at most 65535 bytes of discovery data"},
        Input{"simple_filter_of_70_KB",
              [](Varnel& b, const std::string& t) {
                  b.create_sub(t, ignore, "dest = '" + std::string(70000, 'd') + "'", {});
              },
              "at most 65535 bytes of discovery data"},
        Input{"filter_with_100_parameters",
              [](Varnel& b, const std::string& t) {
                  b.create_sub(t, ignore, params_filter(100), params(100, 200));
              },
              ""},
        Input{"filter_with_101_parameters",
              [](Varnel& b, const std::string& t) {
                  b.create_sub(t, ignore, params_filter(101), params(101, 5));
              },
              "a filter has at most 100 parameters (this one has 101)"},
        Input{"filter_parameter_of_255_bytes",
              [](Varnel& b, const std::string& t) { b.create_sub(t, ignore, "dest = %0", params(1, 255)); },
              ""},
        Input{"filter_parameter_of_256_bytes",
              [](Varnel& b, const std::string& t) { b.create_sub(t, ignore, "dest = %0", params(1, 256)); },
              "a filter parameter has at most 255 bytes (%0 has 256)"},
        Input{"note_of_1_MB",
              [](Varnel& b, const std::string& t) {
                  b.publish(t, "s", "d", "k", "x", 1, "c", std::string(1 << 20, 'n'));
              },
              ""},
        // The size is checked before the data is read: one byte stands for 4 GB here.
        Input{"texts_and_payload_past_32_bits",
              [](Varnel& b, const std::string& t) {
                  const char byte = 0;
                  b.publish(t, std::string(1 << 20, 's'), "d", "k", &byte, 0xFFFF0000u - 1000, "c", "");
              },
              "bytes of payload and texts is more than one message can carry"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the limits, the peers still find each other: the name and topic are not cut short.
TEST(Limits, ANameAndATopicAtTheLimitStillMatchAndDeliver) {
    const std::string topic = sized_name("t", kName);
    Varnel a(test_domain(), 3000, sized_name("a", kName), nullptr);
    Varnel b(test_domain(), 3000, sized_name("b", kName), nullptr);
    testsupport::Collector inbox;
    b.create_sub(topic, inbox.handler(), "dest = %0", params(1, 255));
    a.create_pub(topic);
    ASSERT_TRUE(a.wait_for_subscribers(topic, 1, 30s));
    a.publish(topic, "a", std::string(253, 'p'), "k", "x", 1, "sentinel", "");  // the parameter's literal
    EXPECT_TRUE(inbox.wait_for_id("sentinel", 30s));
}

}  // namespace
