// Follows the built-in discovery data: which participants are on the bus, under
// which names, and which topics their writers and readers use. Logs peers joining
// and leaving and hands every change to `events` (which only queues: it is called from Fast
// DDS's discovery thread with this tracker's lock held).
// On a secured bus a participant is announced only once DDS Security has authenticated it:
// discovery reports it before the handshake, under whatever name it claims. One that is
// refused gets one line with what it claimed and why, and no event.
#pragma once

#include "FloodLimits.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fastdds/rtps/common/Guid.h>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>

#include "VarnelStatus.h"
#include "VarnelTypes.h"

namespace varnel {

std::string to_string(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix);
std::string to_string(const eprosima::fastrtps::rtps::GUID_t& guid);

// A participant that a bus client makes only to read for another of its own (RtpsReader.h)
// announces "varnel.reads_for=PREFIX" as its user data, PREFIX being that one's GUID prefix. Peers fold it
// into that participant: no join or leave of its own, and its endpoints shown as that participant's. The
// claim is taken only from a participant of the same name as the one it names. Discovery may report it
// first (or alone: a discovery server need not relay a participant without endpoints); it is then shown
// as the peer, and that participant, when it comes under the same name, is folded into it instead.
constexpr const char* kReadsForProperty = "varnel.reads_for";

class PeerTracker : public eprosima::fastdds::dds::DomainParticipantListener {
public:
    PeerTracker(LogFn log, std::function<void(const PeerEvent&)> events);

    void on_participant_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                  eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
#if HAVE_SECURITY
    void onParticipantAuthentication(eprosima::fastdds::dds::DomainParticipant* participant,
                                     eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) override;
#endif
    void on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
    void on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;

    // Before the participant is created: this bus is secured, and its identity CA's subject
    // is `identity_ca` in the form identity tokens carry ("/O=Varnel/CN=…"; "" when not known).
    void secure(const std::string& identity_ca);

    // Our own participant, so that its endpoints are named too.
    void set_self(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix, const std::string& name);

    // "'name'" of the participant that owns `guid`, or its GUID prefix when not known.
    std::string describe(const eprosima::fastrtps::rtps::GUID_t& guid) const;
    // The participant's name, "" when not known.
    std::string name_of(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const;
    // The same, waiting up to `wait` for the participant to be announced.
    std::string name_of(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix,
                        std::chrono::milliseconds wait) const;
    // False when discovery data says the endpoint cannot work with this bus (PeerEvent::mismatch).
    bool usable(const eprosima::fastrtps::rtps::GUID_t& guid) const;

    // Participants refused by DDS Security so far (VarnelStatus.h).
    uint64_t refused_count() const;

    // Calls `with_state` with the known state as events, under the lock that orders the
    // changes, so that what it queues comes before every later change.
    void snapshot(const std::function<void(std::vector<PeerEvent>)>& with_state) const;

private:
    struct Endpoint {
        eprosima::fastrtps::rtps::GuidPrefix_t owner;
        std::string topic;
        std::string type_name;
        bool writer;
        std::string reliability, durability, data_representation, mismatch;
    };
    void endpoint_event(const eprosima::fastrtps::rtps::GUID_t& guid, Endpoint endpoint, bool found);
    PeerEvent endpoint_peer_event(const eprosima::fastrtps::rtps::GUID_t& guid, const Endpoint& e,
                                  bool found) const;  // with mutex_ held
    void emit(const PeerEvent& event);                // with mutex_ held
    // Records `prefix` as on the bus under `name` and returns its "joined" line (with mutex_ held);
    // `same_name` gets the warning when it has this participant's name.
    std::string join(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix, const std::string& name,
                     std::string& same_name);
    // The line for a participant that DDS Security refused, once per participant ("" after).
    std::string refuse(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix, const std::string& why);
    // A participant that announced kReadsForProperty (with mutex_ held): true when it was taken.
    bool companion_discovery(const eprosima::fastrtps::rtps::ParticipantDiscoveryInfo& info,
                             const std::string& reads_for, const std::string& name);

    LogFn log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable named_;  // a name came into names_
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, std::string> names_;
    eprosima::fastrtps::rtps::GuidPrefix_t self_;
    std::string self_name_;
    // Participants folded into another one (a companion into the participant it reads for, or that
    // participant into its companion shown first), with the one that stands for both.
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, eprosima::fastrtps::rtps::GuidPrefix_t> companions_;
    // Companions shown as peers because they came first, with the participant they read for.
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, eprosima::fastrtps::rtps::GuidPrefix_t> claims_;
    std::map<eprosima::fastrtps::rtps::GUID_t, Endpoint> endpoints_;
    // Secured bus only: participants discovered and not yet authenticated, under the name they
    // claim; those authenticated before discovery reported them; those refused, told once.
    bool secured_ = false;
    std::string identity_ca_;
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, std::string> unauthenticated_;
    std::set<eprosima::fastrtps::rtps::GuidPrefix_t> authenticated_early_, refused_;
    uint64_t refused_count_ = 0;  // each insertion into refused_
    std::function<void(const PeerEvent&)> events_;
};

}  // namespace varnel
