/*
 * Checks how a service list is parsed, how the senders are named and their payloads filled, and
 * when a schedule falls due. The list cases run through two parameterised suites: one compares the
 * parsed numbers, the other demands std::invalid_argument with a useful message. The schedule
 * tests pass in made-up time points, so nothing here sleeps or needs a bus.
 */
#include "Services.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Schedule.h"

namespace {

using test_services::parse_service_list;

struct ListCase {
    std::string text;
    std::vector<int> expected;
};

class ServiceList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServiceList, Parses) {
    EXPECT_EQ(parse_service_list(GetParam().text), GetParam().expected);
}

// The result keeps the order of first appearance and drops repeats: "10,1" stays {10, 1}, and
// "2,2,1-2" gives {2, 1} because the range adds just the 1.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceList,
                         ::testing::Values(ListCase{"all", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           ListCase{"none", {}}, ListCase{"3", {3}},
                                           ListCase{"1-3,7", {1, 2, 3, 7}}, ListCase{"10,1", {10, 1}},
                                           ListCase{"2,2,1-2", {2, 1}},
                                           ListCase{"test3_Service,test10_Service", {3, 10}},
                                           ListCase{" 4 - 5 , 9 ", {4, 5, 9}}));

class ServiceListRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceListRejects, WithAMessage) {
    try {
        parse_service_list(GetParam());
        FAIL() << "accepted '" << GetParam() << "'";
    } catch (const std::invalid_argument& e) {
        // An empty list has no entry to quote, so its message must say "empty"; the others must
        // contain a quote character.
        EXPECT_NE(std::string(e.what()).find(GetParam().empty() ? "empty" : "'"), std::string::npos)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceListRejects,
                         ::testing::Values("", "0", "11", "1,,2", "5-3", "x", "test11_Service",
                                           "Test3_Service", "test3_service", "1-", "-2", "100"));

TEST(ServiceName, IsTheNodesName) {
    EXPECT_EQ(test_services::service_name(1), "test1_Service");
    EXPECT_EQ(test_services::service_name(10), "test10_Service");
}

TEST(ServicePayload, EveryServiceIsRecognisable) {
    std::set<std::vector<uint8_t>> seen;
    for (int k = 1; k <= test_services::kServiceCount; ++k) {
        // Twenty bytes go past 16 on purpose, so the low half of the byte has to wrap: byte 17 of
        // service 10 is 0xA1.
        const auto p = test_services::service_payload(k, 20);
        ASSERT_EQ(p.size(), 20u);
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(p[i] >> 4, k & 0x0F) << "service " << k << " byte " << i;
            EXPECT_EQ(p[i] & 0x0F, static_cast<int>(i & 0x0F)) << "service " << k << " byte " << i;
        }
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(test_services::service_payload(3, 4), (std::vector<uint8_t>{0x30, 0x31, 0x32, 0x33}));
    EXPECT_TRUE(test_services::service_payload(3, 0).empty());
}

TEST(TelemetryPayload, StartsWithTheSequenceNumber) {
    EXPECT_EQ(test_services::telemetry_payload(0x01020304, 6),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x04, 0x05}));
    // The number is written high byte first and cut at the size, so 7 in two bytes shows as zeros.
    EXPECT_EQ(test_services::telemetry_payload(7, 2), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_TRUE(test_services::telemetry_payload(7, 0).empty());
}

using std::chrono::milliseconds;
using test_services::Schedule;

TEST(Schedule, StepsByThePeriod) {
    const auto t0 = Schedule::Clock::time_point(std::chrono::seconds(100));
    Schedule s(4.0, t0);
    EXPECT_EQ(s.due(), t0);
    s.advance(t0);
    EXPECT_EQ(s.due(), t0 + milliseconds(250));
    // A little late: the next one keeps the grid.
    s.advance(t0 + milliseconds(260));
    // The step is taken from the due time, 250 + 250 = 500, not from the late call, which would
    // give 510.
    EXPECT_EQ(s.due(), t0 + milliseconds(500));
}

TEST(Schedule, RestartsAfterAStallInsteadOfBursting) {
    const auto t0 = Schedule::Clock::time_point(std::chrono::seconds(100));
    Schedule s(10.0, t0);
    s.advance(t0 + milliseconds(1000));
    // At 10 per second the period is 100 ms, so this call is ten periods late. The missed sends
    // are dropped and the grid starts again at the time of the call.
    EXPECT_EQ(s.due(), t0 + milliseconds(1000));
}

}  // namespace
