// Fast DDS's own configuration routes: an XML profile and a discovery server.
// ctest runs each test in a process of its own, so the environment set here stays in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "Collector.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

// Two participants through whatever discovery the environment sets up; true when a message got across.
bool message_gets_across(std::chrono::milliseconds wait, testsupport::LogLines& log) {
    const std::string topic = unique_name("T");
    Varnel a(test_domain(), 3000, unique_name("a"), log.handler());
    Varnel b(test_domain(), 3000, unique_name("b"), [](const std::string&) {});
    testsupport::Collector got;
    b.create_sub(topic, got.handler(), "dest = 'here'", {});
    a.create_pub(topic);
    if (!a.wait_for_subscribers(topic, 1, wait)) {
        return false;
    }
    const uint8_t byte = 42;
    a.publish(topic, "a", "here", "k", &byte, 1, "", "");
    return got.wait_for(1, 10s) && got.got()[0].payload == std::vector<uint8_t>{42};
}

TEST(Config, XmlProfileSetsTheParticipant) {
    const std::string path = "/tmp/" + unique_name("varnel-profile") + ".xml";
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>loopback_udp</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="from_xml" is_default_profile="true">
    <rtps>
      <userTransports><transport_id>loopback_udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
      <builtin>
        <metatrafficUnicastLocatorList><locator><udpv4><address>127.0.0.1</address></udpv4></locator></metatrafficUnicastLocatorList>
        <initialPeersList><locator><udpv4><address>127.0.0.1</address></udpv4></locator></initialPeersList>
      </builtin>
    </rtps>
  </participant>
</profiles>
)";
    ::setenv("FASTRTPS_DEFAULT_PROFILES_FILE", path.c_str(), 1);
    testsupport::LogLines log;
    EXPECT_TRUE(message_gets_across(20s, log));
    // The line is the subject: the joined line is where the client tells which set-up it took.
    EXPECT_EQ(log.count("(scope XML profile, lease 3000 ms)"), 1u);
    std::remove(path.c_str());
}

class DiscoveryServer : public ::testing::Test {
protected:
    uint16_t port() const { return static_cast<uint16_t>(21000 + test_domain()); }
};

TEST_F(DiscoveryServer, ParticipantsFindEachOtherThroughTheServer) {
    Process server("/usr/bin/fastdds",
                   {"discovery", "-i", "0", "-l", "127.0.0.1", "-p", std::to_string(port())});
    // No wait for the server: clients announce themselves to it until it answers.
    ::setenv("ROS_DISCOVERY_SERVER", ("127.0.0.1:" + std::to_string(port())).c_str(), 1);
    testsupport::LogLines log;
    EXPECT_TRUE(message_gets_across(30s, log)) << server.output();
    EXPECT_TRUE(server.running()) << server.output();
}

TEST_F(DiscoveryServer, WithoutTheServerNoDiscoveryHappens) {
    // Nothing listens there: if discovery went around the server, the two would still meet.
    ::setenv("ROS_DISCOVERY_SERVER", ("127.0.0.1:" + std::to_string(port())).c_str(), 1);
    testsupport::LogLines log;
    EXPECT_FALSE(message_gets_across(4s, log));
}

}  // namespace
