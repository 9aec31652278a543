#include "PeerTracker.h"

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

PeerTracker::PeerTracker(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

void PeerTracker::on_participant_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                           ParticipantDiscoveryInfo&& info) {
    const GuidPrefix_t prefix = info.info.m_guid.guidPrefix;
    // Some implementations announce no name; the GUID prefix still tells peers apart.
    std::string name = info.info.m_participantName.to_string();
    if (name.empty()) {
        name = to_string(prefix);
    }
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (info.status) {
            case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
                names_[prefix] = name;
                emit({PeerEvent::Kind::ParticipantJoined, name, to_string(prefix), "", "", ""});
                line = "Varnel: peer '" + name + "' joined";
                break;
            case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT:
                names_[prefix] = name;
                break;
            case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
            case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT: {
                const bool expired = info.status == ParticipantDiscoveryInfo::DROPPED_PARTICIPANT;
                const std::string reason = expired ? "lease expired" : "left";
                // Its endpoints go with it; discovery does not always report them one by one.
                for (auto it = endpoints_.begin(); it != endpoints_.end();) {
                    if (it->second.owner == prefix) {
                        const auto& e = it->second;
                        emit({e.writer ? PeerEvent::Kind::WriterLost : PeerEvent::Kind::ReaderLost, name,
                              to_string(it->first), e.topic, e.type_name, ""});
                        it = endpoints_.erase(it);
                    } else {
                        ++it;
                    }
                }
                names_.erase(prefix);
                emit({PeerEvent::Kind::ParticipantLeft, name, to_string(prefix), "", "", reason});
                line = "Varnel: peer '" + name + "' " + (expired ? "lost: its lease expired" : "left");
                break;
            }
            default:
                break;
        }
    }
    if (!line.empty()) {
        log_(line);
    }
}

void PeerTracker::on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                          ReaderDiscoveryInfo&& info) {
    const auto& data = info.info;
    const bool found = info.status == ReaderDiscoveryInfo::DISCOVERED_READER;
    if (!found && info.status != ReaderDiscoveryInfo::REMOVED_READER) {
        return;
    }
    endpoint_event(data.guid(),
                   {data.guid().guidPrefix, data.topicName().to_string(), data.typeName().to_string(), false},
                   found);
}

void PeerTracker::on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                         WriterDiscoveryInfo&& info) {
    const auto& data = info.info;
    const bool found = info.status == WriterDiscoveryInfo::DISCOVERED_WRITER;
    if (!found && info.status != WriterDiscoveryInfo::REMOVED_WRITER) {
        return;
    }
    endpoint_event(data.guid(),
                   {data.guid().guidPrefix, data.topicName().to_string(), data.typeName().to_string(), true},
                   found);
}

void PeerTracker::endpoint_event(const GUID_t& guid, Endpoint endpoint, bool found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found) {
        endpoints_[guid] = endpoint;
    } else if (endpoints_.erase(guid) == 0) {
        return;  // already reported with its participant
    }
    auto name = names_.find(endpoint.owner);
    PeerEvent::Kind kind = endpoint.writer
                               ? (found ? PeerEvent::Kind::WriterFound : PeerEvent::Kind::WriterLost)
                               : (found ? PeerEvent::Kind::ReaderFound : PeerEvent::Kind::ReaderLost);
    emit({kind, name == names_.end() ? "" : name->second, to_string(guid), endpoint.topic, endpoint.type_name,
          ""});
}

void PeerTracker::set_self(const GuidPrefix_t& prefix, const std::string& name) {
    // Both values change under one lock, because the discovery callback compares name and prefix
    // together.
    std::lock_guard<std::mutex> lock(mutex_);
    self_ = prefix;
    self_name_ = name;
}

std::string PeerTracker::describe(const GUID_t& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (guid.guidPrefix == self_ && !self_name_.empty()) {
        return "'" + self_name_ + "' (this participant)";
    }
    auto it = names_.find(guid.guidPrefix);
    if (it != names_.end()) {
        return "'" + it->second + "'";
    }
    return to_string(guid.guidPrefix);
}

void PeerTracker::watch(PeerHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [prefix, name] : names_) {
        handler({PeerEvent::Kind::ParticipantJoined, name, to_string(prefix), "", "", ""});
    }
    for (const auto& [guid, e] : endpoints_) {
        auto name = names_.find(e.owner);
        handler({e.writer ? PeerEvent::Kind::WriterFound : PeerEvent::Kind::ReaderFound,
                 name == names_.end() ? "" : name->second, to_string(guid), e.topic, e.type_name, ""});
    }
    watchers_.push_back(std::move(handler));
}

void PeerTracker::stop_watching() {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.clear();
}

void PeerTracker::emit(const PeerEvent& event) {
    for (auto& w : watchers_) {
        w(event);
    }
}

}  // namespace varnel
