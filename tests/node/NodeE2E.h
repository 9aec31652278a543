// test-main as a child process on the bus (DDS domain 0, where it always lives), with
// test-peer playing the ten test services. Payloads and telemetry sources carry
// a tag unique to the test, so that nothing else on the bus can pass for them.
//
// Domain 0 is shared by everything on this host that runs test-main, so each test puts
// its node and peers into network and mount namespaces of its own: its own loopback and
// its own /dev/shm (Fast DDS's shared-memory transport), which also vanish with the test.
// Where namespaces cannot be made, the test runs on the host's domain 0 and says so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IsolatedHost.h"
#include "NodeOutput.h"
#include "TestSupport.h"

class NodeE2E : public ::testing::Test {
protected:
    using Process = testsupport::Process;

    void SetUp() override {
        tag_ = testsupport::unique_name("e2e");
        host_ = std::make_unique<testsupport::NodeHost>();
    }

    void TearDown() override {
        for (auto& peer : peers_) {
            peer->signal(SIGTERM);
            peer->wait_exit(std::chrono::seconds(20));
        }
    }

    // A process of this test's, inside its namespaces when it has them.
    std::unique_ptr<Process> spawn(const std::string& program, std::vector<std::string> args) {
        return host_->spawn(program, std::move(args));
    }

    // Starts test-main and waits for its first send line.
    Process& start_node() {
        node_ = spawn("test-main", {});
        EXPECT_TRUE(node_->wait_for_text("第 1 次发送测试数据...", std::chrono::seconds(30)))
            << node_->output();
        return *node_;
    }

    // Starts the ten services (or those in `args`) and waits until they have met the node and sent.
    Process& run_peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"services", "--tag", tag_});
        peers_.push_back(spawn("test-peer", args));
        Process& peer = *peers_.back();
        EXPECT_TRUE(peer.wait_for_line([](const std::string& l) { return l == "test-peer: sent"; },
                                       std::chrono::seconds(90)))
            << peer.output();
        return peer;
    }

    // Waits until the node has printed `more` send lines beyond those it had printed so far.
    bool wait_for_sends(size_t more) {
        const uint64_t target = last_send() + more;
        return testsupport::wait_until([&] { return last_send() >= target; }, std::chrono::seconds(60));
    }

    uint64_t last_send() const { return nodeout::last_send(node_->lines()); }

    // Ends the node (it has no other way to end) and reads all it printed.
    nodeout::Output stop_node() {
        node_->signal(SIGKILL);
        EXPECT_NE(node_->wait_exit(std::chrono::seconds(20)), -1);
        return nodeout::parse(node_->lines());
    }

    // The slot that service k fills with round r of this test's peer.
    nodeout::Slot payload(int k, int r = 1) const {
        return nodeout::present(tag_ + "/" + std::to_string(k) + "/" + std::to_string(r));
    }

    std::string tag_;
    std::unique_ptr<testsupport::NodeHost> host_;  // declared first: it outlives its processes
    std::unique_ptr<Process> node_;
    std::vector<std::unique_ptr<Process>> peers_;
};

// Every send number from 1 to the last, each once, in order.
inline ::testing::AssertionResult counts_from_one(const std::vector<uint64_t>& sends) {
    for (size_t i = 0; i < sends.size(); ++i) {
        if (sends[i] != i + 1) {
            return ::testing::AssertionFailure()
                   << "send line " << i + 1 << " carries " << sends[i] << " (of " << sends.size() << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    return all;
}
