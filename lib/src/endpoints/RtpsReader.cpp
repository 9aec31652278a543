#include "endpoints/RtpsReader.h"

#include <cstring>
#include <iterator>
#include <utility>

#include <fastdds/rtps/RTPSDomain.h>
#include <fastdds/rtps/attributes/RTPSParticipantAttributes.h>
#include <fastdds/rtps/attributes/ReaderAttributes.h>
#include <fastdds/rtps/attributes/ServerAttributes.h>
#include <fastdds/rtps/common/CacheChange.h>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/history/ReaderHistory.h>
#include <fastdds/rtps/participant/RTPSParticipant.h>
#include <fastdds/rtps/reader/RTPSReader.h>
#include <fastrtps/attributes/TopicAttributes.h>
#include <fastrtps/qos/ReaderQos.h>

#include "endpoints/HandlerCall.h"
#include "endpoints/Qos.h"
#include "events/PeerTracker.h"
#include "participant/Transports.h"
#include "workarounds/LocalLeave.h"
#include "workarounds/ShmPorts.h"

namespace varnel {

namespace rtps = eprosima::fastrtps::rtps;
using Clock = std::chrono::steady_clock;

namespace {

// The RTPS participant's attributes from the participant QoS that the Varnel's own
// participant is made with: the same name, transports, discovery, lease and security.
rtps::RTPSParticipantAttributes attributes_of(const eprosima::fastdds::dds::DomainParticipantQos& qos) {
    rtps::RTPSParticipantAttributes a;
    a.setName(qos.name().c_str());
    a.builtin = qos.wire_protocol().builtin;
    a.port = qos.wire_protocol().port;
    a.participantID = qos.wire_protocol().participant_id;
    a.defaultUnicastLocatorList = qos.wire_protocol().default_unicast_locator_list;
    a.defaultMulticastLocatorList = qos.wire_protocol().default_multicast_locator_list;
    a.userTransports = qos.transport().user_transports;
    a.useBuiltinTransports = qos.transport().use_builtin_transports;
    a.sendSocketBufferSize = qos.transport().send_socket_buffer_size;
    a.listenSocketBufferSize = qos.transport().listen_socket_buffer_size;
    a.properties = qos.properties();
    a.allocation = qos.allocation();
    a.flow_controllers = qos.flow_controllers();
    return a;
}

}  // namespace

HeldBackHistory::HeldBackHistory(const rtps::HistoryAttributes& attributes) : ReaderHistory(attributes) {}

void HeldBackHistory::count_in_history(const rtps::GUID_t& writer, size_t& count, bool& in_pieces) const {
    count = 0;
    in_pieces = false;
    for (auto* c : m_changes) {
        if (c->writerGUID == writer) {
            ++count;
            in_pieces = in_pieces || !c->is_fully_assembled();
        }
    }
}

void HeldBackHistory::insert_in_order(rtps::CacheChange_t* change) {
    auto it = m_changes.begin();
    for (; it != m_changes.end(); ++it) {
        if ((*it)->writerGUID == change->writerGUID && (*it)->sequenceNumber > change->sequenceNumber) {
            break;
        }
    }
    m_changes.insert(it, change);
}

bool HeldBackHistory::received_change(rtps::CacheChange_t* change, size_t unknown_missing) {
    if (mp_reader == nullptr || mp_mutex == nullptr || change->writerGUID == rtps::c_Guid_Unknown) {
        return ReaderHistory::received_change(change, unknown_missing);  // refuses, and says why
    }
    std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*mp_mutex);
    const auto& writer = change->writerGUID;
    auto found = aside_.find(writer);
    size_t count = 0;
    bool in_pieces = false;
    count_in_history(writer, count, in_pieces);
    if (in_pieces || !change->is_fully_assembled()) {
        // Everything of this writer back into the history, in order, as Fast DDS keeps it.
        if (found != aside_.end()) {
            for (auto& [sequence, waiting] : found->second) {
                insert_in_order(waiting);
            }
            aside_.erase(found);
        }
        insert_in_order(change);
        return true;
    }
    if (found != aside_.end() && found->second.begin()->first < change->sequenceNumber) {
        // Behind a gap, and not the lowest. One already held is refused: Fast DDS returns it to the pool.
        return found->second.emplace(change->sequenceNumber, change).second;
    }
    insert_in_order(change);
    if (count == 0) {
        return true;  // the writer's only one: handed on now, or its lowest waiting
    }
    // Of this writer's whole changes in the history only the lowest stays; the others wait aside.
    auto& aside = found != aside_.end() ? found->second : aside_[writer];
    bool lowest = true;
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        if ((*it)->writerGUID != writer) {
            ++it;
        } else if (lowest) {
            lowest = false;
            ++it;
        } else {
            aside.emplace((*it)->sequenceNumber, *it);
            it = m_changes.erase(it);
        }
    }
    return true;
}

HeldBackHistory::iterator HeldBackHistory::remove_change_nts(const_iterator removal, bool release) {
    if (mp_reader == nullptr || mp_mutex == nullptr || removal == m_changes.cend()) {
        return ReaderHistory::remove_change_nts(removal, release);  // refuses, and says why
    }
    std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*mp_mutex);
    const rtps::GUID_t writer = (*removal)->writerGUID;
    auto next = ReaderHistory::remove_change_nts(removal, release);
    auto found = aside_.find(writer);
    if (found == aside_.end()) {
        return next;
    }
    size_t count = 0;
    bool in_pieces = false;
    count_in_history(writer, count, in_pieces);
    if (count > 0) {
        return next;
    }
    // The writer's lowest waiting change takes the removed one's place, first of all: Fast DDS's
    // next look-up for this writer finds it there at once.
    const auto index = next - m_changes.begin();
    m_changes.insert(m_changes.begin(), found->second.begin()->second);
    found->second.erase(found->second.begin());
    if (found->second.empty()) {
        aside_.erase(found);
    }
    return m_changes.begin() + index + 1;
}

void HeldBackHistory::release_aside(Aside& aside) {
    for (auto& [sequence, change] : aside) {
        mp_reader->releaseCache(change);
    }
    aside.clear();
}

void HeldBackHistory::writer_unmatched(const rtps::GUID_t& writer,
                                       const rtps::SequenceNumber_t& last_notified) {
    if (mp_mutex != nullptr) {
        std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*mp_mutex);
        auto found = aside_.find(writer);
        if (found != aside_.end()) {
            release_aside(found->second);
            aside_.erase(found);
        }
    }
    ReaderHistory::writer_unmatched(writer, last_notified);
}

void HeldBackHistory::release_held() {
    if (mp_mutex == nullptr) {
        return;
    }
    std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*mp_mutex);
    for (auto& [writer, aside] : aside_) {
        release_aside(aside);
    }
    aside_.clear();
}

size_t HeldBackHistory::held_aside() const {
    size_t n = 0;
    if (mp_mutex == nullptr) {
        return n;
    }
    std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*mp_mutex);
    for (const auto& [writer, aside] : aside_) {
        n += aside.size();
    }
    return n;
}

RtpsParticipant::RtpsParticipant(uint32_t domain, const eprosima::fastdds::dds::DomainParticipantQos& qos,
                                 const rtps::GuidPrefix_t& reads_for) {
    rtps::RTPSParticipantAttributes a = attributes_of(qos);
    // ROS_DISCOVERY_SERVER makes a DomainParticipant a client of those servers, but Fast DDS
    // 2.9.1 applies it at its DDS layer only: this participant is made a client the same way,
    // or it would never meet the bus of a discovery server.
    auto& discovery = a.builtin.discovery_config;
    if (discovery.discoveryProtocol == rtps::DiscoveryProtocol_t::SIMPLE &&
        !eprosima::fastdds::rtps::ros_discovery_server_env().empty()) {
        rtps::RemoteServerList_t servers;
        if (eprosima::fastdds::rtps::load_environment_server_info(servers) && !servers.empty()) {
            discovery.discoveryProtocol = rtps::DiscoveryProtocol_t::CLIENT;
            discovery.m_DiscoveryServers = servers;
        }
    }
    const std::string marker = std::string(kReadsForProperty) + "=" + to_string(reads_for);
    a.userData.assign(marker.begin(), marker.end());
    // As for the Varnel's own participant: an index clear of the shared-memory ports that a
    // killed participant left to live senders (ShmPorts.h).
    if (a.participantID < 0 && shared_memory_transports(qos) > 0) {
        if (const auto index = index_clear_of_stale_ports(domain, a.port, host_peer_indexes(domain))) {
            a.participantID = static_cast<int32_t>(*index);
        }
    }
    participant_ = rtps::RTPSDomain::createParticipant(domain, a);
    if (participant_ == nullptr && a.participantID >= 0) {
        // Another participant of this process took that index meanwhile: let Fast DDS choose.
        a.participantID = -1;
        participant_ = rtps::RTPSDomain::createParticipant(domain, a);
    }
    if (participant_ == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the RTPS participant");
    }
}

RtpsParticipant::~RtpsParticipant() {
    const auto removal = local_participant_removal();
    rtps::RTPSDomain::removeRTPSParticipant(participant_);
}

RtpsSubscription::RtpsSubscription(RtpsParticipant& participant, std::string topic_name,
                                   std::optional<FieldTest> filter, MessageInfoHandler handler,
                                   bool wants_info, LogFn log, const PeerTracker& peers)
    : topic_name_(std::move(topic_name)),
      filter_(std::move(filter)),
      handler_(std::move(handler)),
      wants_info_(wants_info),
      log_(std::move(log)),
      peers_(peers),
      matches_(peers),
      writer_info_(peers) {
    const EndpointSettings settings;
    // Reserved as changes come, and a payload allocated per change: the history is near empty
    // most of the time, and the type is unbounded.
    rtps::HistoryAttributes history(rtps::DYNAMIC_RESERVE_MEMORY_MODE, 4096, 16, kMaxHeld);
    history_ = std::make_unique<HeldBackHistory>(history);

    rtps::ReaderAttributes ra;
    ra.endpoint.topicKind = rtps::NO_KEY;
    ra.endpoint.reliabilityKind = rtps::RELIABLE;
    ra.endpoint.durabilityKind = rtps::VOLATILE;
    ra.expectsInlineQos = false;
    // DDS Security's access control finds the topic by this property (a DataReader sets it too).
    ra.endpoint.properties.properties().emplace_back("topic_name", topic_name_);
    ra.times.heartbeatResponseDelay = duration_ms(settings.heartbeat_response_ms);
    reader_ = rtps::RTPSDomain::createRTPSReader(participant.get(), ra, history_.get(), this);
    if (reader_ == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the RTPS reader");
    }
    // Started before the reader is announced: nothing can arrive before that.
    thread_ = std::thread([this] { dispatch_loop(); });

    eprosima::fastrtps::TopicAttributes topic;
    topic.topicName = topic_name_;
    topic.topicDataType = type_.getName();
    topic.topicKind = rtps::NO_KEY;
    eprosima::fastrtps::ReaderQos qos;
    qos.m_reliability.kind = eprosima::fastdds::dds::RELIABLE_RELIABILITY_QOS;
    qos.m_durability.kind = eprosima::fastdds::dds::VOLATILE_DURABILITY_QOS;
    bool announced = false;
    {
        // Announced to the process's other participants too (workarounds/LocalLeave.h).
        const auto change = local_endpoint_change();
        announced = participant.get()->registerReader(reader_, topic, qos);
        if (!announced) {
            rtps::RTPSDomain::removeRTPSReader(reader_);
        }
    }
    if (!announced) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused to announce the RTPS reader");
    }
}

// The reader goes first: removing it waits for a listener call in progress, and none comes
// after it. The thread then hands on what is queued still, and ends.
RtpsSubscription::~RtpsSubscription() {
    // Unmatched first: a reader removed with writers still matched warns of each.
    std::set<rtps::GUID_t> writers;
    {
        std::lock_guard<std::mutex> lock(matched_mutex_);
        closing_ = true;
        writers = matched_writers_;
    }
    for (const auto& writer : writers) {
        reader_->matched_writer_remove(writer);
    }
    history_->release_held();
    {
        const auto change = local_endpoint_change();
        rtps::RTPSDomain::removeRTPSReader(reader_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RtpsSubscription::onNewCacheChangeAdded(rtps::RTPSReader* reader,
                                             const rtps::CacheChange_t* const change) {
    // A dispose or unregister carries no message.
    const bool alive = change->kind == rtps::ALIVE;
    const auto& payload = change->serializedPayload;
    bool wake = false;
    bool tell = false;
    uint64_t dropped = 0;
    if (alive) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() < kQueueMessages && queued_bytes_ + payload.length <= kQueueBytes) {
            Item item;
            item.bytes.assign(payload.data, payload.data + payload.length);
            item.writer = change->writerGUID;
            item.sequence = change->sequenceNumber.to64long();
            const auto& ts = change->sourceTimestamp;
            item.source_timestamp_ns = ts.seconds() > 0 || ts.nanosec() > 0 ? ts.to_ns() : 0;
            queued_bytes_ += payload.length;
            queue_.push_back(std::move(item));
            wake = sleeping_;
            sleeping_ = false;
        } else {
            dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
            const auto now = Clock::now();
            if (now - drop_line_at_ >= std::chrono::seconds(1)) {
                drop_line_at_ = now;
                tell = true;
            }
        }
    }
    // The history keeps nothing that was handed on: it only ever holds changes waiting for
    // missing ones before them, at most one of each writer (HeldBackHistory).
    {
        auto* history = reader->getHistory();
        std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> guard(*history->getMutex());
        for (auto it = history->changesRbegin(); it != history->changesRend(); ++it) {
            if (*it == change) {
                history->remove_change_nts(std::next(it).base());
                break;
            }
        }
    }
    if (wake) {
        wake_.notify_one();
    }
    if (tell) {
        log_(
            "Varnel: subscription on '" + topic_name_ + "': the handler does not keep up and " +
                std::to_string(kQueueMessages) +
                " samples wait for it: further ones are dropped, so that the publishers are not held back (" +
                std::to_string(dropped) + " dropped so far)",
            {"behind " + topic_name_,
             "lines about samples dropped on '" + topic_name_ + "' for a slow handler"});
    }
}

void RtpsSubscription::dispatch_loop() {
    std::deque<Item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            sleeping_ = true;
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            sleeping_ = false;
            if (queue_.empty()) {
                return;  // stopping, and everything handed on
            }
            batch.swap(queue_);
            queued_bytes_ = 0;
        }
        for (auto& item : batch) {
            deliver(item);
        }
        batch.clear();
        const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        if (dropped != dropped_told_) {
            log_("Varnel: subscription on '" + topic_name_ + "': the handler caught up; " +
                     std::to_string(dropped - dropped_told_) + " samples were dropped while it was behind (" +
                     std::to_string(dropped) + " in all)",
                 {"caught up " + topic_name_, "returns of a handler that was behind on '" + topic_name_ + "'",
                  2});
            dropped_told_ = dropped;
        }
    }
}

SubscriptionStatus RtpsSubscription::status() const {
    SubscriptionStatus s;
    s.dropped_for_stuck_handler = dropped_.load(std::memory_order_relaxed);
    s.undecodable = undecodable_.load(std::memory_order_relaxed);
    return s;
}

void RtpsSubscription::deliver(Item& item) {
    if (filter_) {
        std::array<std::string_view, 5> fields;
        std::string why;
        if (!read_text_fields(item.bytes.data(), item.bytes.size(), fields, why)) {
            undecodable_.fetch_add(1, std::memory_order_relaxed);
            log_("Varnel: dropped a sample on '" + topic_name_ + "' that does not decode: " + why,
                 {"undecodable " + topic_name_,
                  "samples on '" + topic_name_ + "' that do not decode dropped"});
            return;
        }
        if (fields[filter_->field] != filter_->value) {
            return;
        }
    }
    const auto size = static_cast<uint32_t>(item.bytes.size());
    if (payload_.max_size < size) {
        payload_.reserve(size);
    }
    std::memcpy(payload_.data, item.bytes.data(), size);
    payload_.length = size;
    sample_.failures.clear();
    if (!type_.deserialize(&payload_, &sample_)) {
        undecodable_.fetch_add(1, std::memory_order_relaxed);
        for (const auto& why : sample_.failures) {
            log_("Varnel: dropped a sample on '" + topic_name_ + "' that does not decode: " + why,
                 {"undecodable " + topic_name_,
                  "samples on '" + topic_name_ + "' that do not decode dropped"});
        }
        return;
    }
    auto& m = sample_.msg;
    static const MessageInfo kNoInfo;
    const MessageInfo& message_info = wants_info_ ? info_of(item) : kNoInfo;
    call_handler(handler_, m, message_info, topic_name_, log_);
}

const MessageInfo& RtpsSubscription::info_of(const Item& item) {
    return writer_info_.of(item.writer, item.sequence, item.source_timestamp_ns);
}

void RtpsSubscription::matched(const rtps::GUID_t& writer, bool is_matched) {
    {
        std::lock_guard<std::mutex> lock(matched_mutex_);
        const bool changed =
            is_matched ? matched_writers_.insert(writer).second : matched_writers_.erase(writer) > 0;
        if (!changed || closing_) {
            return;  // told twice (both callbacks), or closing
        }
    }
    matches_.update(writer, is_matched);
    const std::string change = is_matched ? "matched" : "lost";
    log_("Varnel: subscription on '" + topic_name_ + "' " + change + " a publisher of " +
             peers_.describe(writer),
         {"subscription " + change + " " + topic_name_,
          "publishers " + change + " by the subscription on '" + topic_name_ + "'", kDiscoveryBurst});
}

void RtpsSubscription::onReaderMatched(rtps::RTPSReader*, rtps::MatchingInfo& info) {
    if (info.status == rtps::MATCHED_MATCHING) {
        matched(info.remoteEndpointGuid, true);
    } else if (info.status == rtps::REMOVED_MATCHING) {
        matched(info.remoteEndpointGuid, false);
    }
}

void RtpsSubscription::onReaderMatched(rtps::RTPSReader*,
                                       const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) {
    if (info.current_count_change != 0) {
        matched(rtps::iHandle2GUID(info.last_publication_handle), info.current_count_change > 0);
    }
}

void RtpsSubscription::on_requested_incompatible_qos(rtps::RTPSReader*, eprosima::fastdds::dds::PolicyMask) {
    log_("Varnel: subscription on '" + topic_name_ + "' found a publisher with incompatible QoS",
         {"incompatible " + topic_name_, "publishers with incompatible QoS on '" + topic_name_ + "'"});
}

}  // namespace varnel
