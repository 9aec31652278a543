// Fast DDS participants, writers and readers built by hand, for what the bus client never
// does itself: lose datagrams on purpose, write another type, or write bytes that are not a
// valid message. Host only, with the bus client's discovery (lib/src/participant/Transports.h): UDP on
// 127.0.0.1, no multicast, and no shared memory, so that every datagram passes the test
// transport's filter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "varnel_message.h"

namespace rel {

namespace dds = eprosima::fastdds::dds;

// Turns off Fast DDS's shortcut between participants of one process, so that what a test
// sends to a participant of its own process crosses a real transport. Call it before the
// first participant is created.
void use_transports_in_process();

// What the UDP transport of a RawParticipant does to each datagram it sends.
struct UdpShim {
    double drop_fraction = 0.0;  // dropped at random with this probability
    uint64_t seed = 1;
    size_t record_limit = 0;  // copies of the first this-many datagrams are kept
};

class RawParticipant {
public:
    // Throws std::runtime_error when Fast DDS refuses the participant. With `random_guid`,
    // the GUID prefix is drawn at random instead of derived from host, process and a counter,
    // so that it cannot be one that mutated datagrams made up from an earlier participant.
    RawParticipant(uint32_t domain, const std::string& name, const UdpShim& shim = {},
                   dds::DomainParticipantListener* listener = nullptr, bool random_guid = false);
    // Deletes every entity still in the participant, then the participant.
    ~RawParticipant();
    RawParticipant(const RawParticipant&) = delete;
    RawParticipant& operator=(const RawParticipant&) = delete;

    dds::DomainParticipant* get() const { return participant_; }
    // The topic `name` with `type` (registered on first use).
    dds::Topic* topic(const std::string& name, dds::TypeSupport type);

    uint64_t datagrams_sent() const;
    uint64_t datagrams_dropped() const;
    std::vector<std::vector<uint8_t>> recorded() const;
    void set_drop_fraction(double fraction);

private:
    struct Shim;
    std::shared_ptr<Shim> shim_;
    dds::DomainParticipant* participant_ = nullptr;
    std::map<std::string, dds::Topic*> topics_;
};

// The bus client's writer QoS (lib/src/endpoints/Qos.h), with a shorter history and a long blocking
// time; its reader QoS as it is.
dds::DataWriterQos reliable_writer_qos();
dds::DataReaderQos reliable_reader_qos();

class RawWriter {
public:
    RawWriter(RawParticipant& participant, const std::string& topic, dds::TypeSupport type,
              const dds::DataWriterQos& qos = reliable_writer_qos());
    ~RawWriter();
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;

    // Throws std::runtime_error when Fast DDS refuses the sample.
    void write(void* sample);
    int matched() const;
    bool wait_matched(int readers, std::chrono::milliseconds timeout) const;
    eprosima::fastrtps::rtps::GUID_t guid() const { return writer_->guid(); }
    // Waits until every matched reader has acknowledged what was written.
    bool wait_acknowledged(std::chrono::milliseconds timeout);

private:
    dds::DomainParticipant* participant_;
    dds::Publisher* publisher_ = nullptr;
    dds::DataWriter* writer_ = nullptr;
};

// A reader of varnel::Message that keeps every sample it takes.
class MessageReader : public dds::DataReaderListener {
public:
    MessageReader(RawParticipant& participant, const std::string& topic);
    ~MessageReader() override;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    void on_data_available(dds::DataReader* reader) override;
    bool wait_for(size_t count, std::chrono::milliseconds timeout);
    std::vector<varnel::Message> got();
    int matched() const;
    eprosima::fastrtps::rtps::GUID_t guid() const { return reader_->guid(); }

private:
    dds::DomainParticipant* participant_;
    dds::Subscriber* subscriber_ = nullptr;
    dds::DataReader* reader_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<varnel::Message> got_;
};

// A reader of varnel::Message with the bus's reader QoS that never takes a sample: once its
// history of `depth` samples (the bus's own by default) is full it acknowledges nothing more, so
// a writer's history fills behind it.
class NeverTakingReader {
public:
    NeverTakingReader(RawParticipant& participant, const std::string& topic, int32_t depth = 0);
    ~NeverTakingReader();
    NeverTakingReader(const NeverTakingReader&) = delete;
    NeverTakingReader& operator=(const NeverTakingReader&) = delete;
    eprosima::fastrtps::rtps::GUID_t guid() const { return reader_->guid(); }

private:
    dds::DomainParticipant* participant_;
    dds::Subscriber* subscriber_ = nullptr;
    dds::DataReader* reader_ = nullptr;
};

// The generated type support of varnel::Message, announced like the bus client announces it.
dds::TypeSupport message_type();

// Remembers the participants it hears of, with their UDP unicast locators.
class DiscoveryLog : public dds::DomainParticipantListener {
public:
    struct Peer {
        std::string name;
        std::vector<uint16_t> udp_ports;  // metatraffic and user unicast on 127.0.0.1
    };
    void on_participant_discovery(dds::DomainParticipant* participant,
                                  eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    // The peers now known under `name` (the list may hold several after restarts).
    std::vector<Peer> named(const std::string& name);

private:
    std::mutex mutex_;
    std::map<std::string, Peer> peers_;  // by GUID prefix
};

// Real datagrams to learn from: a raw participant joins, writes `messages` varnel::Messages on
// `topic` (small and fragmented in turn) until a reader has acknowledged them, keeps a copy of
// every datagram it sent, and leaves. Also returns the UDP ports of the participants named
// `target` that it heard of.
struct Recording {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<DiscoveryLog::Peer> targets;
};
Recording record_traffic(uint32_t domain, const std::string& target, const std::string& topic,
                         const std::string& source, const std::string& dest, int messages);

}  // namespace rel
