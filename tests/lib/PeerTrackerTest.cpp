// A bus client that reads through a participant of its own (its companion) is one peer to the
// others, whichever of its two participants discovery reports first.
#include <gtest/gtest.h>

#include <algorithm>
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
    Tracker()
        : tracker([this](const std::string& text, const varnel::Flood&) { lines.push_back(text); },
                  [this](const PeerEvent& e) { events.push_back(e); }) {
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

// Whichever of the two comes first stands for both: one join, one line, every endpoint under it,
// and the other one leaves with no line of its own.
TEST(PeerTracker, ACompanionAndItsParticipantAreOnePeerInEitherOrderOfDiscovery) {
    for (const bool companion_first : {false, true}) {
        SCOPED_TRACE(companion_first ? "companion first" : "its participant first");
        Tracker t;
        if (companion_first) {
            t.participant(kCompanion, "mon1", claim_for(kMain));
            t.reader(kCompanion, "Telemetry");
            t.participant(kMain, "mon1", "");
        } else {
            t.participant(kMain, "mon1", "");
            t.participant(kCompanion, "mon1", claim_for(kMain));
            t.reader(kCompanion, "Telemetry");
        }
        const std::string shown = varnel::to_string(companion_first ? kCompanion : kMain);
        EXPECT_EQ(t.told(),
                  (std::vector<std::string>{"joined mon1 " + shown, "reader mon1 " + shown + " Telemetry"}));
        EXPECT_EQ(t.lines, std::vector<std::string>{"Varnel: peer 'mon1' joined"});
        EXPECT_EQ(t.tracker.name_of(kCompanion), "mon1");
        EXPECT_EQ(t.tracker.name_of(kMain), "mon1");

        t.events.clear();
        t.participant(companion_first ? kMain : kCompanion, "mon1", companion_first ? "" : claim_for(kMain),
                      rtps::ParticipantDiscoveryInfo::REMOVED_PARTICIPANT);
        if (companion_first) {
            EXPECT_TRUE(t.events.empty());  // it had no endpoints
        } else {
            ASSERT_EQ(t.events.size(), 1u);
            EXPECT_EQ(t.events[0].kind, PeerEvent::Kind::ReaderLost);
            EXPECT_EQ(t.events[0].guid_prefix, shown);
        }
        EXPECT_EQ(t.lines.size(), 1u);
    }
}

// A claim is no hiding place: one for a participant of another name is a peer of its own, and so
// is the participant it names.
TEST(PeerTracker, AClaimForAParticipantOfAnotherNameIsAPeerOfItsOwn) {
    for (const bool companion_first : {false, true}) {
        SCOPED_TRACE(companion_first ? "companion first" : "its participant first");
        Tracker t;
        if (companion_first) {
            t.participant(kCompanion, "mon1", claim_for(kMain));
            t.participant(kMain, "node", "");
        } else {
            t.participant(kMain, "node", "");
            t.participant(kCompanion, "mon1", claim_for(kMain));
        }
        auto told = t.told();
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, (std::vector<std::string>{"joined mon1 " + varnel::to_string(kCompanion),
                                                  "joined node " + varnel::to_string(kMain)}));
    }
}

}  // namespace
