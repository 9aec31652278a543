#include "RawBus.h"

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/transport/test_UDPv4TransportDescriptor.h>
#include <fastrtps/attributes/LibrarySettingsAttributes.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "endpoints/Qos.h"
#include "participant/Transports.h"
#include "varnel_messagePubSubTypes.h"

namespace rel {

using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::types::ReturnCode_t;

void use_transports_in_process() {
    eprosima::fastrtps::LibrarySettingsAttributes settings;
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings(settings);
}

struct RawParticipant::Shim {
    std::mutex mutex;
    std::mt19937_64 random;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
    double drop_fraction = 0.0;
    size_t record_limit = 0;
    std::vector<std::vector<uint8_t>> recorded;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};

    // Called by the test transport for every datagram it is about to send: true drops it.
    bool drop(const eprosima::fastrtps::rtps::CDRMessage_t& msg) {
        sent.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        if (recorded.size() < record_limit) {
            recorded.emplace_back(msg.buffer, msg.buffer + msg.length);
        }
        if (drop_fraction > 0.0 && uniform(random) < drop_fraction) {
            dropped.fetch_add(1);
            return true;
        }
        return false;
    }
};

RawParticipant::RawParticipant(uint32_t domain, const std::string& name, const UdpShim& shim,
                               dds::DomainParticipantListener* listener, bool random_guid)
    : shim_(std::make_shared<Shim>()) {
    shim_->random.seed(shim.seed);
    shim_->drop_fraction = shim.drop_fraction;
    shim_->record_limit = shim.record_limit;

    dds::DomainParticipantQos qos;
    qos.name(name);
    if (random_guid) {
        std::random_device entropy;
        auto& prefix = qos.wire_protocol().prefix.value;
        prefix[0] = 0x01;  // eProsima's vendor id, as Fast DDS starts its own prefixes
        prefix[1] = 0x0f;
        for (size_t i = 2; i < 12; ++i) {
            prefix[i] = static_cast<uint8_t>(entropy());
        }
    }
    auto& transport = qos.transport();
    transport.use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::test_UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = {"127.0.0.1"};
    // The filter decides for every datagram; the shim lives as long as any copy of it.
    std::shared_ptr<Shim> state = shim_;
    udp->messages_filter_ = [state](eprosima::fastrtps::rtps::CDRMessage_t& msg) { return state->drop(msg); };
    transport.user_transports.push_back(udp);
    varnel::host_only_discovery(qos);
    varnel::set_lease(qos, 3000);

    participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
        static_cast<dds::DomainId_t>(domain), qos, listener,
        listener != nullptr ? dds::StatusMask::all() : dds::StatusMask::none());
    if (participant_ == nullptr) {
        throw std::runtime_error("raw participant '" + name + "': Fast DDS refused it");
    }
}

RawParticipant::~RawParticipant() {
    participant_->delete_contained_entities();
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
}

dds::Topic* RawParticipant::topic(const std::string& name, dds::TypeSupport type) {
    auto it = topics_.find(name);
    if (it != topics_.end()) {
        return it->second;
    }
    if (participant_->find_type(type.get_type_name()).empty() &&
        type.register_type(participant_) != ReturnCode_t::RETCODE_OK) {
        throw std::runtime_error("raw participant: cannot register type " + type.get_type_name());
    }
    dds::Topic* t = participant_->create_topic(name, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
    if (t == nullptr) {
        throw std::runtime_error("raw participant: cannot create topic " + name);
    }
    topics_.emplace(name, t);
    return t;
}

uint64_t RawParticipant::datagrams_sent() const {
    return shim_->sent.load();
}
uint64_t RawParticipant::datagrams_dropped() const {
    return shim_->dropped.load();
}

std::vector<std::vector<uint8_t>> RawParticipant::recorded() const {
    std::lock_guard<std::mutex> lock(shim_->mutex);
    return shim_->recorded;
}

void RawParticipant::set_drop_fraction(double fraction) {
    std::lock_guard<std::mutex> lock(shim_->mutex);
    shim_->drop_fraction = fraction;
}

dds::DataWriterQos reliable_writer_qos() {
    varnel::EndpointSettings s;
    // Tests write bursts into slowed or lossy links: a shorter history fills sooner, and the
    // long blocking time lets repair catch up instead of failing the write.
    s.history = s.writer_history = 2000;
    s.blocking_ms = 60000;
    return varnel::writer_qos(s);
}

dds::DataReaderQos reliable_reader_qos() {
    return varnel::reader_qos();
}

NeverTakingReader::NeverTakingReader(RawParticipant& participant, const std::string& topic, int32_t depth)
    : participant_(participant.get()) {
    dds::Topic* t = participant.topic(topic, message_type());
    subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    dds::DataReaderQos qos = reliable_reader_qos();
    if (depth > 0) {
        qos.resource_limits().max_samples = depth;
        qos.resource_limits().max_instances = 1;
        qos.resource_limits().max_samples_per_instance = depth;
        qos.resource_limits().allocated_samples = depth;
    }
    reader_ = subscriber_ == nullptr ? nullptr : subscriber_->create_datareader(t, qos);
    if (reader_ == nullptr) {
        throw std::runtime_error("never-taking reader on " + topic + ": Fast DDS refused the reader");
    }
}

NeverTakingReader::~NeverTakingReader() {
    subscriber_->delete_datareader(reader_);
    participant_->delete_subscriber(subscriber_);
}

RawWriter::RawWriter(RawParticipant& participant, const std::string& topic, dds::TypeSupport type,
                     const dds::DataWriterQos& qos)
    : participant_(participant.get()) {
    dds::Topic* t = participant.topic(topic, type);
    publisher_ = participant.get()->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
    if (publisher_ == nullptr) {
        throw std::runtime_error("raw writer on " + topic + ": Fast DDS refused the publisher");
    }
    writer_ = publisher_->create_datawriter(t, qos);
    if (writer_ == nullptr) {
        throw std::runtime_error("raw writer on " + topic + ": Fast DDS refused the DataWriter");
    }
}

RawWriter::~RawWriter() {
    publisher_->delete_datawriter(writer_);
    participant_->delete_publisher(publisher_);
}

void RawWriter::write(void* sample) {
    const ReturnCode_t rc = writer_->write(sample, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
    if (rc != ReturnCode_t::RETCODE_OK) {
        throw std::runtime_error("raw writer on " + writer_->get_topic()->get_name() +
                                 ": write failed with code " + std::to_string(rc()));
    }
}

int RawWriter::matched() const {
    dds::PublicationMatchedStatus status;
    writer_->get_publication_matched_status(status);
    return status.current_count;
}

bool RawWriter::wait_matched(int readers, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (matched() < readers) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool RawWriter::wait_acknowledged(std::chrono::milliseconds timeout) {
    const eprosima::fastrtps::Duration_t wait(static_cast<int32_t>(timeout.count() / 1000),
                                              static_cast<uint32_t>(timeout.count() % 1000) * 1000000u);
    return writer_->wait_for_acknowledgments(wait) == ReturnCode_t::RETCODE_OK;
}

MessageReader::MessageReader(RawParticipant& participant, const std::string& topic)
    : participant_(participant.get()) {
    dds::Topic* t = participant.topic(topic, message_type());
    subscriber_ = participant.get()->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    if (subscriber_ == nullptr) {
        throw std::runtime_error("raw reader on " + topic + ": Fast DDS refused the subscriber");
    }
    reader_ = subscriber_->create_datareader(t, reliable_reader_qos(), this);
    if (reader_ == nullptr) {
        throw std::runtime_error("raw reader on " + topic + ": Fast DDS refused the DataReader");
    }
}

MessageReader::~MessageReader() {
    subscriber_->delete_datareader(reader_);
    participant_->delete_subscriber(subscriber_);
}

void MessageReader::on_data_available(dds::DataReader* reader) {
    varnel::Message m;
    dds::SampleInfo info;
    while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(std::move(m));
        changed_.notify_all();
    }
}

bool MessageReader::wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
}

std::vector<varnel::Message> MessageReader::got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
}

int MessageReader::matched() const {
    dds::SubscriptionMatchedStatus status;
    reader_->get_subscription_matched_status(status);
    return status.current_count;
}

dds::TypeSupport message_type() {
    dds::TypeSupport type(std::make_unique<varnel::MessagePubSubType>().release());
    type->auto_fill_type_information(false);
    type->auto_fill_type_object(false);
    return type;
}

void DiscoveryLog::on_participant_discovery(dds::DomainParticipant*,
                                            eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
    using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
    std::ostringstream key;
    key << info.info.m_guid.guidPrefix;
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.status == ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) {
        Peer peer{info.info.m_participantName.to_string(), {}};
        auto add = [&peer](const Locator_t& loc) {
            if (loc.kind == LOCATOR_KIND_UDPv4 && IPLocator::isLocal(loc)) {
                peer.udp_ports.push_back(static_cast<uint16_t>(loc.port));
            }
        };
        for (const auto& loc : info.info.metatraffic_locators.unicast) {
            add(loc);
        }
        for (const auto& loc : info.info.default_locators.unicast) {
            add(loc);
        }
        peers_[key.str()] = peer;
    } else if (info.status == ParticipantDiscoveryInfo::REMOVED_PARTICIPANT ||
               info.status == ParticipantDiscoveryInfo::DROPPED_PARTICIPANT) {
        peers_.erase(key.str());
    }
}

std::vector<DiscoveryLog::Peer> DiscoveryLog::named(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Peer> found;
    for (const auto& [k, p] : peers_) {
        if (p.name == name) {
            found.push_back(p);
        }
    }
    return found;
}

Recording record_traffic(uint32_t domain, const std::string& target, const std::string& topic,
                         const std::string& source, const std::string& dest, int messages) {
    DiscoveryLog discovery;
    RawParticipant recorder(domain, "datagram_recorder", UdpShim{0.0, 1, 20000}, &discovery);
    {
        RawWriter writer(recorder, topic, message_type());
        if (!writer.wait_matched(1, std::chrono::seconds(30))) {
            throw std::runtime_error("record_traffic: no reader of " + topic + " matched");
        }
        for (int i = 0; i < messages; ++i) {
            varnel::Message m;
            m.source(source);
            m.dest(dest);
            m.kind("command");
            m.correlation_id("seed" + std::to_string(i));
            m.payload(std::vector<uint8_t>(i % 4 == 3 ? 100 * 1024 : 4, static_cast<uint8_t>(i)));
            writer.write(&m);
        }
        if (!writer.wait_acknowledged(std::chrono::seconds(30))) {
            throw std::runtime_error("record_traffic: the readers of " + topic + " did not acknowledge");
        }
    }
    Recording r;
    r.datagrams = recorder.recorded();
    r.targets = discovery.named(target);
    return r;
}

}  // namespace rel
