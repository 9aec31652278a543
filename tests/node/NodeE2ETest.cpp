// test-main on the bus with ten peer services: the send loop, the report, telemetry,
// the destination filter, the node's own sends, and whole lines under load.
#include <regex>
#include <thread>

#include "NodeE2E.h"

namespace {

using nodeout::Report;

Report expected_report(const std::function<nodeout::Slot(int)>& slot) {
    Report report;
    for (int k = 1; k <= 10; ++k) {
        report[k - 1] = slot(k);
    }
    return report;
}

std::string describe(const Report& report) {
    std::string text;
    for (int k = 1; k <= 10; ++k) {
        const auto& s = report[k - 1];
        text += "slot " + std::to_string(k) + ": " +
                (s.present ? std::string(s.bytes.begin(), s.bytes.end()) : "-") + "\n";
    }
    return text;
}

// The telemetry announced from `source`, in order.
std::vector<nodeout::Telemetry> from(const std::vector<nodeout::Telemetry>& all, const std::string& source) {
    std::vector<nodeout::Telemetry> picked;
    for (const auto& t : all) {
        if (t.source == source) {
            picked.push_back(t);
        }
    }
    return picked;
}

TEST_F(NodeE2E, SendLinesCountFromOneAtAbout100PerSecond) {
    start_node();
    ASSERT_TRUE(wait_for_sends(20));
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t n0 = last_send();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t n1 = last_send();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(n1 - n0) / seconds;

    const auto out = stop_node();
    EXPECT_TRUE(counts_from_one(out.sends));
    EXPECT_TRUE(out.broken.empty()) << joined(out.broken);
    // A 10 ms pause after each send: at most 100 a second, and not far below on a busy machine.
    EXPECT_GT(rate, 25.0);
    EXPECT_LT(rate, 130.0);
    RecordProperty("sends_per_second", std::to_string(rate));
}

// Nine services report and the node's own commands keep coming back to it: no report,
// and none of its own payloads takes a slot. The tenth completes the cycle.
TEST_F(NodeE2E, ReportOnceAllTenAreInAndOwnSendsFillNoSlot) {
    start_node();
    run_peer({"--services", "2,3,4,5,6,7,8,9,10"});
    ASSERT_TRUE(wait_for_sends(100));
    EXPECT_TRUE(nodeout::parse(node_->lines()).reports.empty()) << node_->output();

    run_peer({"--services", "1"});
    ASSERT_TRUE(node_->wait_for_text("总结构体数据汇总", std::chrono::seconds(30))) << node_->output();
    ASSERT_TRUE(wait_for_sends(50));
    const auto out = stop_node();

    ASSERT_EQ(out.reports.size(), 1u) << node_->output();
    const Report expected = expected_report([&](int k) { return payload(k); });
    EXPECT_EQ(out.reports[0], expected) << describe(out.reports[0]);
    EXPECT_TRUE(out.broken.empty()) << joined(out.broken);
}

TEST_F(NodeE2E, OneTelemetryLinePerMessageIncludingAnEmptyOne) {
    start_node();
    run_peer({"--services", "1", "--rounds", "0", "--telemetry", "0,1,17,300,0"});
    const std::string last = "[遥测数据] 来自 " + tag_ + " 到 test_Service (0字节)";
    size_t empty_seen = 0;
    ASSERT_TRUE(node_->wait_for_line([&](const std::string& l) { return l == last && ++empty_seen == 2; },
                                     std::chrono::seconds(30)))
        << node_->output();
    ASSERT_TRUE(wait_for_sends(50));
    const auto out = stop_node();

    const auto mine = from(out.telemetry, tag_);
    std::vector<uint64_t> sizes;
    for (const auto& t : mine) {
        EXPECT_EQ(t.destination, "test_Service");
        sizes.push_back(t.size);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{0, 1, 17, 300, 0}));
    EXPECT_TRUE(out.broken.empty()) << joined(out.broken);
}

// Before each message, the same service sends the same message to a near miss of
// "test_Service". Each writer delivers in order, so by the time the real one has been
// handled, any near miss that got through would have been handled too.
TEST_F(NodeE2E, MessagesForAnyOtherDestinationReachNeitherHandler) {
    start_node();
    run_peer({"--decoy", "other_Service,test_Service ,Test_Service,,test_Servic,AD_Hardware_Service",
              "--telemetry", "5"});
    const std::string genuine = "[遥测数据] 来自 " + tag_ + " 到 test_Service (5字节)";
    ASSERT_TRUE(node_->wait_for_text(genuine, std::chrono::seconds(30))) << node_->output();
    ASSERT_TRUE(node_->wait_for_text("总结构体数据汇总", std::chrono::seconds(30))) << node_->output();
    ASSERT_TRUE(wait_for_sends(50));
    const auto out = stop_node();

    EXPECT_EQ(from(out.telemetry, tag_).size(), 1u) << node_->output();
    EXPECT_EQ(from(out.telemetry, tag_ + "_decoy").size(), 0u) << node_->output();
    ASSERT_EQ(out.reports.size(), 1u) << node_->output();
    EXPECT_EQ(out.reports[0], expected_report([&](int k) { return payload(k); })) << describe(out.reports[0]);
    EXPECT_TRUE(out.broken.empty()) << joined(out.broken);
}

// Telemetry floods in on one thread while commands complete cycles on another and the
// send loop prints on a third: every line is one of the node's forms, every report intact.
TEST_F(NodeE2E, LinesStayWholeUnderATelemetryFlood) {
    const std::vector<uint64_t> sizes = {0, 3, 16, 17, 40};
    const int repeat = 400;
    const int rounds = 100;
    start_node();
    run_peer({"--rounds", std::to_string(rounds), "--telemetry", "0,3,16,17,40", "--repeat",
              std::to_string(repeat)});
    const std::regex mine_line("\\[遥测数据\\] 来自 " + tag_ + " 到 test_Service \\([0-9]+字节\\)");
    size_t seen = 0;
    const size_t total = sizes.size() * repeat;
    ASSERT_TRUE(node_->wait_for_line(
        [&](const std::string& l) { return std::regex_match(l, mine_line) && ++seen == total; },
        std::chrono::seconds(60)))
        << seen << " of " << total << " telemetry lines";
    ASSERT_TRUE(node_->wait_for_text("总结构体数据汇总", std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_sends(50));
    const auto out = stop_node();

    EXPECT_TRUE(out.broken.empty()) << out.broken.size() << " broken lines:\n" << joined(out.broken);
    EXPECT_TRUE(counts_from_one(out.sends));
    const auto mine = from(out.telemetry, tag_);
    ASSERT_EQ(mine.size(), total);
    for (size_t i = 0; i < total; ++i) {
        EXPECT_EQ(mine[i].size, sizes[i % sizes.size()]) << "telemetry line " << i;
    }
    // Reports come from whole cycles of this peer's commands; how many depends on arrival order.
    ASSERT_GE(out.reports.size(), 1u);
    EXPECT_LE(out.reports.size(), static_cast<size_t>(rounds));
    const std::regex ours(tag_ + "/([0-9]+)/([0-9]+)");
    for (const auto& report : out.reports) {
        for (int k = 1; k <= 10; ++k) {
            const auto& slot = report[k - 1];
            std::smatch m;
            const std::string text(slot.bytes.begin(), slot.bytes.end());
            ASSERT_TRUE(slot.present && std::regex_match(text, m, ours)) << describe(report);
            EXPECT_EQ(m[1], std::to_string(k)) << describe(report);
        }
    }
    RecordProperty("lines", std::to_string(node_->line_count()));
    RecordProperty("reports", std::to_string(out.reports.size()));
}

// An error of the bus client during set-up: one line, on standard error (standard
// output is thrown away here), and status 1.
TEST(NodeExit, SetUpErrorEndsWithOneLineAndStatusOne) {
    testsupport::Process node("/bin/sh",
                              {"-c", "exec \"$0\" >/dev/null", testsupport::bin_dir() + "/test-main"},
                              {{"VARNEL_SCOPE", "nowhere"}});
    EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 1);
    ASSERT_TRUE(node.wait_for_line([](const std::string&) { return true; }, std::chrono::seconds(10)));
    const auto lines = node.lines();
    ASSERT_EQ(lines.size(), 1u) << node.output();
    EXPECT_EQ(lines[0].rfind("test-main: Varnel: cannot join the bus as 'AD_Hardware_Service'", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("VARNEL_SCOPE='nowhere'"), std::string::npos) << lines[0];
}

}  // namespace
