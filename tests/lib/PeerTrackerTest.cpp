// A bus client that reads through a participant of its own (its companion) is one peer to the
// others, whichever of its two participants discovery reports first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>

#include "events/PeerTracker.h"

namespace {

namespace rtps = eprosima::fastrtps::rtps;
using ::PeerEvent;
using varnel::PeerTracker;

rtps::GuidPrefix_t prefix_of(uint8_t last) {
    rtps::GuidPrefix_t p;
    p.value[0] = 0x01;
    p.value[1] = 0x0f;
    p.value[11] = last;
    return p;
}

struct Tracker {
    explicit Tracker(std::chrono::milliseconds companion_wait = varnel::kCompanionWait)
        : tracker([this](const std::string& text, const varnel::Flood&) { lines.push_back(text); },
                  [this](const PeerEvent& e) { events.push_back(e); }, companion_wait) {
        tracker.set_self(prefix_of(0x99), "watcher");
    }

    void participant(const rtps::GuidPrefix_t& prefix, const std::string& name, const std::string& user_data,
                     rtps::ParticipantDiscoveryInfo::DISCOVERY_STATUS status =
                         rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) {
        rtps::ParticipantProxyData data{rtps::RTPSParticipantAllocationAttributes()};
        data.m_guid = rtps::GUID_t(prefix, rtps::c_EntityId_RTPSParticipant);
        data.m_participantName = name;
        data.m_userData.data_vec().assign(user_data.begin(), user_data.end());
        rtps::ParticipantDiscoveryInfo info(data);
        info.status = status;
        tracker.on_participant_discovery(nullptr, std::move(info));
    }

    void reader(const rtps::GuidPrefix_t& prefix, const std::string& topic) {
        rtps::ReaderProxyData data(4, 4);
        data.guid(rtps::GUID_t(prefix, rtps::EntityId_t(0x107)));
        data.topicName(topic);
        data.typeName("varnel::Message");
        tracker.on_subscriber_discovery(nullptr, rtps::ReaderDiscoveryInfo(data));
    }

    // "joined NAME PREFIX" / "reader NAME PREFIX TOPIC" for each event.
    std::vector<std::string> told() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.kind == PeerEvent::Kind::ParticipantJoined) {
                out.push_back("joined " + e.participant + " " + e.guid_prefix);
            } else if (e.kind == PeerEvent::Kind::ReaderFound) {
                out.push_back("reader " + e.participant + " " + e.guid_prefix + " " + e.topic);
            } else {
                out.push_back("other " + e.participant);
            }
        }
        return out;
    }

    std::vector<std::string> lines;
    std::vector<PeerEvent> events;
    PeerTracker tracker;
};

const rtps::GuidPrefix_t kMain = prefix_of(0x00);
const rtps::GuidPrefix_t kCompanion = prefix_of(0x04);

std::string claim_for(const rtps::GuidPrefix_t& main) {
    return std::string(varnel::kReadsForProperty) + "=" + varnel::to_string(main);
}

TEST(PeerTracker, ACompanionIsFoldedIntoItsParticipantInEitherOrderOfDiscovery) {
    const std::vector<std::string> expected = {"joined mon1 " + varnel::to_string(kMain),
                                               "reader mon1 " + varnel::to_string(kMain) + " Telemetry"};
    for (const bool companion_first : {false, true}) {
        SCOPED_TRACE(companion_first ? "companion first" : "its participant first");
        Tracker t;
        if (companion_first) {
            t.participant(kCompanion, "mon1", claim_for(kMain));
            t.reader(kCompanion, "Telemetry");
            EXPECT_TRUE(t.events.empty()) << "held back until its participant comes";
            t.participant(kMain, "mon1", "");
        } else {
            t.participant(kMain, "mon1", "");
            t.participant(kCompanion, "mon1", claim_for(kMain));
            t.reader(kCompanion, "Telemetry");
        }
        EXPECT_EQ(t.told(), expected);
        EXPECT_EQ(t.lines, std::vector<std::string>{"Varnel: peer 'mon1' joined"});
        EXPECT_EQ(t.tracker.name_of(kCompanion), "mon1");

        // It leaves with no line of its own, and its reader as that participant's.
        t.events.clear();
        t.participant(kCompanion, "mon1", claim_for(kMain),
                      rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT);
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_EQ(t.events[0].kind, PeerEvent::Kind::ReaderLost);
        EXPECT_EQ(t.events[0].guid_prefix, varnel::to_string(kMain));
        EXPECT_EQ(t.lines.size(), 1u);
    }
}

// A claim is no hiding place: one for a participant of another name is a peer of its own at
// once, one for a participant that never comes after the wait, and a held one that leaves was
// never shown.
TEST(PeerTracker, AClaimThatDoesNotHoldIsAPeerOfItsOwn) {
    {
        Tracker t;
        t.participant(kMain, "node", "");
        t.participant(kCompanion, "mon1", claim_for(kMain));
        EXPECT_EQ(t.told(), (std::vector<std::string>{"joined node " + varnel::to_string(kMain),
                                                      "joined mon1 " + varnel::to_string(kCompanion)}));
    }
    {
        Tracker t(std::chrono::milliseconds(0));
        t.participant(kCompanion, "mon1", claim_for(kMain));
        t.reader(kCompanion, "Telemetry");
        t.participant(prefix_of(0x07), "other", "");  // any later event shows what is overdue
        EXPECT_EQ(t.told(),
                  (std::vector<std::string>{"joined mon1 " + varnel::to_string(kCompanion),
                                            "reader mon1 " + varnel::to_string(kCompanion) + " Telemetry",
                                            "joined other " + varnel::to_string(prefix_of(0x07))}));
    }
    {
        Tracker t;
        t.participant(kCompanion, "mon1", claim_for(kMain));
        t.reader(kCompanion, "Telemetry");
        t.participant(kCompanion, "mon1", claim_for(kMain),
                      rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT);
        t.participant(kMain, "mon1", "");
        EXPECT_EQ(t.told(), std::vector<std::string>{"joined mon1 " + varnel::to_string(kMain)});
    }
}

}  // namespace
