#include "events/PeerTracker.h"

#include "VarnelEscape.h"

#include <fnmatch.h>

#include <algorithm>
#include <sstream>

#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>
#include <fastdds/rtps/writer/WriterDiscoveryInfo.h>

namespace varnel {

using eprosima::fastrtps::rtps::GUID_t;
using eprosima::fastrtps::rtps::GuidPrefix_t;
using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
using eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
using eprosima::fastrtps::rtps::WriterDiscoveryInfo;

std::string to_string(const GuidPrefix_t& prefix) {
    std::ostringstream out;
    out << prefix;
    return out.str();
}

std::string to_string(const GUID_t& guid) {
    std::ostringstream out;
    out << guid;
    return out.str();
}

namespace {

namespace dds = eprosima::fastdds::dds;

const char* kMessageType = "varnel::Message";

std::string reliability_text(dds::ReliabilityQosPolicyKind kind) {
    return kind == dds::RELIABLE_RELIABILITY_QOS ? "reliable" : "best effort";
}

std::string durability_text(dds::DurabilityQosPolicyKind kind) {
    switch (kind) {
        case dds::VOLATILE_DURABILITY_QOS:
            return "volatile";
        case dds::TRANSIENT_LOCAL_DURABILITY_QOS:
            return "transient local";
        case dds::TRANSIENT_DURABILITY_QOS:
            return "transient";
        case dds::PERSISTENT_DURABILITY_QOS:
            return "persistent";
    }
    return "unknown";
}

std::string representation_name(dds::DataRepresentationId_t id) {
    switch (id) {
        case dds::XCDR_DATA_REPRESENTATION:
            return "XCDR1";
        case dds::XCDR2_DATA_REPRESENTATION:
            return "XCDR2";
        case dds::XML_DATA_REPRESENTATION:
            return "XML";
    }
    return "unknown (" + std::to_string(static_cast<int>(id)) + ")";
}

// An endpoint that announces no representation uses XCDR1 (DDS-XTypes).
std::vector<dds::DataRepresentationId_t> representations(const dds::DataRepresentationQosPolicy& policy) {
    if (policy.m_value.empty()) {
        return {dds::XCDR_DATA_REPRESENTATION};
    }
    return policy.m_value;
}

std::string representation_text(const dds::DataRepresentationQosPolicy& policy) {
    std::string out;
    for (auto id : representations(policy)) {
        out += (out.empty() ? "" : ", ") + representation_name(id);
    }
    return out;
}

bool in_default_partition(const dds::PartitionQosPolicy& partition) {
    if (partition.empty()) {
        return true;
    }
    for (const auto& name : partition.names()) {
        if (fnmatch(name.c_str(), "", 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string partition_text(const dds::PartitionQosPolicy& partition) {
    std::string out;
    for (const auto& name : partition.names()) {
        out += (out.empty() ? "'" : ", '") + name + "'";
    }
    return out;
}

// Why an endpoint of another participant cannot work with this bus's endpoints of its topic
// (all RELIABLE, VOLATILE, shared ownership, default partition, varnel::Message in XCDR1);
// "" when it can. Decided from discovery data alone: Fast DDS 2.9.1 matches an XCDR2-only
// writer although it cannot read a sample of it.
template <class Qos>
std::string mismatch_of(bool writer, const std::string& type_name, const Qos& qos) {
    std::vector<std::string> why;
    if (type_name != kMessageType) {
        why.push_back("type '" + type_name + "' is not " + kMessageType);
    }
    if (writer) {
        if (qos.m_reliability.kind != dds::RELIABLE_RELIABILITY_QOS) {
            why.push_back("best effort, and this bus's readers are reliable");
        }
        // A writer writes in the first representation it lists.
        const auto offered = representations(qos.representation);
        if (offered.front() != dds::XCDR_DATA_REPRESENTATION) {
            why.push_back("writes " + representation_name(offered.front()) +
                          (offered.size() == 1 ? " only" : "") + ", which this bus cannot read");
        }
    } else {
        if (qos.m_durability.kind != dds::VOLATILE_DURABILITY_QOS) {
            why.push_back("asks for " + durability_text(qos.m_durability.kind) +
                          " durability, which this bus's writers do not offer");
        }
        const auto accepted = representations(qos.representation);
        if (std::find(accepted.begin(), accepted.end(), dds::XCDR_DATA_REPRESENTATION) == accepted.end()) {
            why.push_back("reads " + representation_text(qos.representation) +
                          " only, which this bus does not write");
        }
    }
    if (qos.m_ownership.kind != dds::SHARED_OWNERSHIP_QOS) {
        why.push_back("exclusive ownership, and this bus's endpoints are shared");
    }
    if (!in_default_partition(qos.m_partition)) {
        why.push_back("in partition " + partition_text(qos.m_partition) +
                      ", and this bus uses the default partition");
    }
    std::string out;
    for (const auto& w : why) {
        out += (out.empty() ? "" : "; ") + w;
    }
    return out;
}

template <class Data>
std::string endpoint_mismatch(bool writer, const Data& data) {
    return mismatch_of(writer, data.typeName().to_string(), data.m_qos);
}

// Why DDS Security cannot let this participant in, from its announcement alone (escaped);
// "" when only the handshake can tell. A participant from another keystore is worth telling
// at once: when this one starts the handshake, Fast DDS 2.9.1 waits for a reply that never
// comes, and says nothing.
std::string refused_on_sight(const eprosima::fastrtps::rtps::ParticipantProxyData& data,
                             const std::string& identity_ca) {
#if HAVE_SECURITY
    const auto& token = data.identity_token_;
    if (token.class_id().empty()) {
        return "it does not authenticate (no DDS Security)";
    }
    for (const auto& p : token.properties()) {
        if (p.name() == "dds.ca.sn" && !identity_ca.empty() && p.value() != identity_ca) {
            return "its certificate is from another identity CA ('" + escape_text(p.value()) + "')";
        }
    }
#else
    static_cast<void>(data), static_cast<void>(identity_ca);
#endif
    return {};
}

// Bounds the memory of refused participants, whose GUIDs anyone can make up.
constexpr size_t kRefusedMemory = 4096;
// A refused participant can be told each second; a storm of them is counted instead.
constexpr unsigned kRefusedBurst = 10;

}  // namespace

PeerTracker::PeerTracker(LogFn log, std::function<void(const PeerEvent&)> events)
    : log_(std::move(log)), events_(std::move(events)) {}

void PeerTracker::on_participant_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                           ParticipantDiscoveryInfo&& info) {
    const GuidPrefix_t prefix = info.info.m_guid.guidPrefix;
    // Some implementations announce no name; the GUID prefix still tells peers apart.
    std::string name = info.info.m_participantName.to_string();
    if (name.empty()) {
        name = to_string(prefix);
    }
    // Plain bytes from the wire, only compared: nothing in them is trusted.
    std::string reads_for;
    const auto& user_data = info.info.m_userData.data_vec();
    const std::string marker = std::string(kReadsForProperty) + "=";
    if (user_data.size() > marker.size() && user_data.size() <= marker.size() + 64 &&
        std::equal(marker.begin(), marker.end(), user_data.begin())) {
        reads_for.assign(user_data.begin() + static_cast<std::ptrdiff_t>(marker.size()), user_data.end());
    }
    std::string line, same_name;
    Flood flood;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((!reads_for.empty() || companions_.count(prefix) != 0) &&
            companion_discovery(info, reads_for, name)) {
            named_.notify_all();
            return;
        }
        switch (info.status) {
            case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
                if (!secured_ || authenticated_early_.erase(prefix) != 0) {
                    line = join(prefix, name, same_name);
                    flood = {"peer joined", "peers joined", kDiscoveryBurst};
                } else {
                    unauthenticated_[prefix] = name;
                    if (const std::string why = refused_on_sight(info.info, identity_ca_); !why.empty()) {
                        line = refuse(prefix, why);
                        flood = {"peer refused", "participants refused by DDS Security", kRefusedBurst};
                    }
                }
                break;
            case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT:
                if (auto it = unauthenticated_.find(prefix); it != unauthenticated_.end()) {
                    it->second = name;
                } else {
                    names_[prefix] = name;
                }
                break;
            case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
            case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT: {
                refused_.erase(prefix);
                authenticated_early_.erase(prefix);
                claims_.erase(prefix);
                if (unauthenticated_.erase(prefix) != 0) {
                    break;  // it never joined
                }
                const bool expired = info.status == ParticipantDiscoveryInfo::DROPPED_PARTICIPANT;
                const std::string reason = expired ? "lease expired" : "left";
                // Its endpoints go with it; discovery does not always report them one by one.
                for (auto it = endpoints_.begin(); it != endpoints_.end();) {
                    if (it->second.owner == prefix) {
                        PeerEvent lost = endpoint_peer_event(it->first, it->second, false);
                        lost.participant = name;
                        emit(lost);
                        it = endpoints_.erase(it);
                    } else {
                        ++it;
                    }
                }
                names_.erase(prefix);
                emit({PeerEvent::Kind::ParticipantLeft, name, to_string(prefix), "", "", reason,
                      to_string(prefix)});
                line = "Varnel: peer '" + escape_text(name) + "' " +
                       (expired ? "lost: its lease expired" : "left");
                flood = expired ? Flood{"peer lost", "peers lost through their lease", kDiscoveryBurst}
                                : Flood{"peer left", "peers left", kDiscoveryBurst};
                break;
            }
            default:
                break;
        }
    }
    named_.notify_all();
    if (!line.empty()) {
        log_(line, flood);
    }
    if (!same_name.empty()) {
        log_(same_name, {"same name", "participants with this participant's name", kDiscoveryBurst});
    }
}

#if HAVE_SECURITY
void PeerTracker::onParticipantAuthentication(
    eprosima::fastdds::dds::DomainParticipant*,
    eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) {
    using Auth = eprosima::fastrtps::rtps::ParticipantAuthenticationInfo;
    const GuidPrefix_t prefix = info.guid.guidPrefix;
    std::string line, same_name;
    Flood flood;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = unauthenticated_.find(prefix);
        if (info.status == Auth::AUTHORIZED_PARTICIPANT) {
            if (it == unauthenticated_.end()) {
                // Before discovery reported it, or already on the bus.
                if (names_.count(prefix) == 0 && authenticated_early_.size() < kRefusedMemory) {
                    authenticated_early_.insert(prefix);
                }
            } else {
                const std::string name = it->second;
                unauthenticated_.erase(it);
                refused_.erase(prefix);
                line = join(prefix, name, same_name);
                flood = {"peer joined", "peers joined", kDiscoveryBurst};
            }
        } else if (info.status == Auth::UNAUTHORIZED_PARTICIPANT && names_.count(prefix) == 0) {
            // Fast DDS says no more than that; the handshake's own warnings say what did not verify.
            line = refuse(prefix, "it failed authentication (its certificate or handshake did not verify)");
            flood = {"peer refused", "participants refused by DDS Security", kRefusedBurst};
        }
    }
    named_.notify_all();
    if (!line.empty()) {
        log_(line, flood);
    }
    if (!same_name.empty()) {
        log_(same_name, {"same name", "participants with this participant's name", kDiscoveryBurst});
    }
}
#endif

std::string PeerTracker::join(const GuidPrefix_t& prefix, const std::string& name, std::string& same_name) {
    for (auto it = claims_.begin(); it != claims_.end(); ++it) {
        const auto shown = names_.find(it->first);
        if (it->second == prefix && shown != names_.end() && shown->second == name) {
            // The participant that a companion shown first reads for: one peer, already told.
            companions_[prefix] = it->first;
            names_[prefix] = name;
            claims_.erase(it);
            return {};
        }
    }
    names_[prefix] = name;
    emit({PeerEvent::Kind::ParticipantJoined, name, to_string(prefix), "", "", "", to_string(prefix)});
    if (name == self_name_ && prefix != self_) {
        same_name = "Varnel: warning: another participant is called '" + escape_text(name) +
                    "' too: GUID prefix " + to_string(prefix) + " (this one is " + to_string(self_) + ")";
    }
    return "Varnel: peer '" + escape_text(name) + "' joined";
}

std::string PeerTracker::refuse(const GuidPrefix_t& prefix, const std::string& why) {
    if (refused_.size() >= kRefusedMemory) {
        refused_.clear();
    }
    if (!refused_.insert(prefix).second) {
        return {};
    }
    ++refused_count_;
    auto it = unauthenticated_.find(prefix);
    const std::string who = it == unauthenticated_.end()
                                ? "with GUID prefix " + to_string(prefix)
                                : "'" + escape_text(it->second) + "' (GUID prefix " + to_string(prefix) + ")";
    return "Varnel: refused peer " + who + ": " + why;
}

uint64_t PeerTracker::refused_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_count_;
}

void PeerTracker::secure(const std::string& identity_ca) {
    std::lock_guard<std::mutex> lock(mutex_);
    secured_ = true;
    identity_ca_ = identity_ca;
}

bool PeerTracker::companion_discovery(const ParticipantDiscoveryInfo& info, const std::string& reads_for,
                                      const std::string& name) {
    const GuidPrefix_t prefix = info.info.m_guid.guidPrefix;
    switch (info.status) {
        case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
        case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT: {
            if (companions_.count(prefix) != 0) {
                return true;  // folded already
            }
            GuidPrefix_t main;
            std::istringstream in(reads_for);
            in >> main;
            if (!in || to_string(main) != reads_for || main == prefix) {
                return false;
            }
            const auto known = names_.find(main);
            if (main != self_ && known == names_.end()) {
                // Not come yet: this one stands for both (join()). Anyone can make up GUIDs, so
                // only so many claims are kept; past that, the two are two peers.
                if (claims_.size() < kRefusedMemory) {
                    claims_[prefix] = main;
                }
                return false;
            }
            if ((main == self_ ? self_name_ : known->second) != name) {
                return false;
            }
            companions_[prefix] = main;
            names_[prefix] = name;
            return true;
        }
        case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
        case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT: {
            if (companions_.erase(prefix) == 0) {
                return false;
            }
            // Its endpoints go with it, as that participant's.
            for (auto it = endpoints_.begin(); it != endpoints_.end();) {
                if (it->first.guidPrefix == prefix) {
                    emit(endpoint_peer_event(it->first, it->second, false));
                    it = endpoints_.erase(it);
                } else {
                    ++it;
                }
            }
            names_.erase(prefix);
            return true;
        }
        default:
            return companions_.count(prefix) > 0;
    }
}

void PeerTracker::on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                          ReaderDiscoveryInfo&& info) {
    const auto& data = info.info;
    const bool found = info.status == ReaderDiscoveryInfo::DISCOVERED_READER;
    if (!found && info.status != ReaderDiscoveryInfo::REMOVED_READER) {
        return;
    }
    endpoint_event(
        data.guid(),
        {data.guid().guidPrefix, data.topicName().to_string(), data.typeName().to_string(), false,
         reliability_text(data.m_qos.m_reliability.kind), durability_text(data.m_qos.m_durability.kind),
         representation_text(data.m_qos.representation), endpoint_mismatch(false, data)},
        found);
}

void PeerTracker::on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                         WriterDiscoveryInfo&& info) {
    const auto& data = info.info;
    const bool found = info.status == WriterDiscoveryInfo::DISCOVERED_WRITER;
    if (!found && info.status != WriterDiscoveryInfo::REMOVED_WRITER) {
        return;
    }
    endpoint_event(
        data.guid(),
        {data.guid().guidPrefix, data.topicName().to_string(), data.typeName().to_string(), true,
         reliability_text(data.m_qos.m_reliability.kind), durability_text(data.m_qos.m_durability.kind),
         representation_text(data.m_qos.representation), endpoint_mismatch(true, data)},
        found);
}

void PeerTracker::endpoint_event(const GUID_t& guid, Endpoint endpoint, bool found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found) {
        const auto companion = companions_.find(endpoint.owner);
        if (companion != companions_.end()) {
            endpoint.owner = companion->second;
        }
        endpoints_[guid] = endpoint;
    } else {
        auto it = endpoints_.find(guid);
        if (it == endpoints_.end()) {
            return;  // already reported with its participant
        }
        endpoint = std::move(it->second);  // the QoS it was found with
        endpoints_.erase(it);
    }
    emit(endpoint_peer_event(guid, endpoint, found));
    // One that means to talk to this bus and cannot (Fast DDS may even show it as matched).
    if (found && !endpoint.mismatch.empty() && endpoint.type_name == kMessageType) {
        auto name = names_.find(endpoint.owner);
        const std::string owner =
            name == names_.end() ? to_string(endpoint.owner) : "'" + escape_text(name->second) + "'";
        log_("Varnel: " + std::string(endpoint.writer ? "a writer" : "a reader") + " on '" +
                 escape_text(endpoint.topic) + "' of " + owner +
                 (endpoint.writer ? " cannot be read: " : " cannot get this bus's messages: ") +
                 escape_text(endpoint.mismatch),
             {"unusable " + endpoint.topic,
              "endpoints on '" + escape_text(endpoint.topic) + "' that cannot work with this bus",
              kDiscoveryBurst});
    }
}

PeerEvent PeerTracker::endpoint_peer_event(const GUID_t& guid, const Endpoint& e, bool found) const {
    auto name = names_.find(e.owner);
    PeerEvent event{e.writer ? (found ? PeerEvent::Kind::WriterFound : PeerEvent::Kind::WriterLost)
                             : (found ? PeerEvent::Kind::ReaderFound : PeerEvent::Kind::ReaderLost),
                    name == names_.end() ? "" : name->second,
                    to_string(guid),
                    e.topic,
                    e.type_name,
                    "",
                    to_string(e.owner)};
    event.reliability = e.reliability;
    event.durability = e.durability;
    event.data_representation = e.data_representation;
    event.mismatch = e.mismatch;
    return event;
}

void PeerTracker::set_self(const GuidPrefix_t& prefix, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    self_ = prefix;
    self_name_ = name;
}

std::string PeerTracker::describe(const GUID_t& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (guid.guidPrefix == self_ && !self_name_.empty()) {
        return "'" + escape_text(self_name_) + "' (this participant)";
    }
    auto it = names_.find(guid.guidPrefix);
    if (it != names_.end()) {
        return "'" + escape_text(it->second) + "'";
    }
    return to_string(guid.guidPrefix);
}

std::string PeerTracker::name_of(const GuidPrefix_t& prefix) const {
    return name_of(prefix, std::chrono::milliseconds(0));
}

std::string PeerTracker::name_of(const GuidPrefix_t& prefix, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (prefix == self_) {
        return self_name_;
    }
    auto it = names_.find(prefix);
    if (it == names_.end() && wait.count() > 0) {
        named_.wait_for(lock, wait, [&] { return (it = names_.find(prefix)) != names_.end(); });
    }
    return it == names_.end() ? std::string() : it->second;
}

bool PeerTracker::usable(const GUID_t& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpoints_.find(guid);
    return it == endpoints_.end() || it->second.mismatch.empty();
}

void PeerTracker::snapshot(const std::function<void(std::vector<PeerEvent>)>& with_state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PeerEvent> state;
    for (const auto& [prefix, name] : names_) {
        state.push_back(
            {PeerEvent::Kind::ParticipantJoined, name, to_string(prefix), "", "", "", to_string(prefix)});
    }
    for (const auto& [guid, e] : endpoints_) {
        state.push_back(endpoint_peer_event(guid, e, true));
    }
    with_state(std::move(state));
}

void PeerTracker::emit(const PeerEvent& event) {
    events_(event);
}

}  // namespace varnel
