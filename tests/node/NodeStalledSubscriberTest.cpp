// A subscriber on Command that stops taking samples holds the node back in nothing: it keeps
// sending past the point where its reliable history once filled and publish gave up (about
// 105 s, 10,500 sends), and still reports for services that keep up. It takes minutes of sends every 10 ms,
// so this is a long test.
#include <algorithm>

#include "NodeE2E.h"

namespace {

TEST_F(NodeE2E, BesideASubscriberThatStopsReadingKeepsSendingAndReporting) {
    constexpr uint64_t kPastTheOldFailure = 12000;
    start_node();
    run_peer({"--services", "1", "--rounds", "0", "--stall"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return last_send() >= kPastTheOldFailure || !node_->running(); }, std::chrono::minutes(6)));
    ASSERT_TRUE(node_->running()) << "ended after " << last_send() << " sends:\n" << node_->output();

    // The ten services, one round each; they wait for the staller too, which may match them
    // before the node does, or a command sent then would never reach the node.
    run_peer({"--readers", "2"});
    ASSERT_TRUE(node_->wait_for_text("总结构体数据汇总", std::chrono::seconds(60))) << node_->output();
    ASSERT_TRUE(wait_for_sends(50));
    const auto out = stop_node();

    EXPECT_TRUE(out.broken.empty()) << joined(out.broken);
    EXPECT_TRUE(counts_from_one(out.sends));
    ASSERT_FALSE(out.reports.empty());
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(out.reports.back()[k - 1], payload(k)) << "service " << k;
    }
    // The staller is a bus client: once its history is full it drops the oldest itself (its
    // status counts them), so that the node's writer has no one to give up on.
    EXPECT_NE(peers_.front()->output().find("test-peer: stall_Service dropped_for_stuck_handler="),
              std::string::npos)
        << peers_.front()->output();
    // The node's give-ups show only in its console (its code stays as it is): the client's line.
    const auto stalls = std::count_if(out.logs.begin(), out.logs.end(), [](const std::string& l) {
        return l.find("not keeping up") != std::string::npos;
    });
    EXPECT_EQ(stalls, 0) << joined(out.logs);
    RecordProperty("sends", std::to_string(out.sends.size()));
}

}  // namespace
