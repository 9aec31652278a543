// Fast DDS without Varnel: the QoS and transports below repeat the bus client's
// (lib/src/Scope.cpp, Varnel.cpp, Subscription.cpp) so that the difference is the layer.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "Endpoint.h"
#include "varnel_message.h"
#include "varnel_messagePubSubTypes.h"
#include "varnel_message_filterTypeObject.h"

namespace bench {

namespace {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::types::ReturnCode_t;

template <class T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

Duration_t millis(int32_t ms) {
    return Duration_t(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u);
}

Locator_t loopback() {
    Locator_t loc;
    loc.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(loc, 127, 0, 0, 1);
    return loc;
}

// As the bus client probes: up to 100 participant indexes, fewer in the highest domains,
// where the user-traffic port 7400 + 250·domain + 11 + 2·index would pass 65535.
uint32_t peer_indexes(uint32_t domain) {
    const int64_t room = (65535 - (7400 + 250 * static_cast<int64_t>(domain) + 11)) / 2 + 1;
    return static_cast<uint32_t>(std::clamp<int64_t>(room, 1, 100));
}

fdds::DomainParticipantQos participant_qos(const Way& way, const std::string& name, uint32_t domain) {
    fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
    auto& transport = qos.transport();
    transport.use_builtin_transports = false;
    if (way.shared_memory) {
        auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
        shm->segment_size(8 * 1024 * 1024);
        shm->port_queue_capacity(static_cast<uint32_t>(way.port_queue));
        transport.user_transports.push_back(shm);
    }
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = {"127.0.0.1"};
    udp->maxInitialPeersRange = peer_indexes(domain);
    if (way.socket_buffer > 0) {
        udp->sendBufferSize = way.socket_buffer;
        udp->receiveBufferSize = way.socket_buffer;
    }
    transport.user_transports.push_back(udp);
    auto& builtin = qos.wire_protocol().builtin;
    builtin.metatrafficMulticastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.push_back(loopback());
    builtin.initialPeersList.clear();
    builtin.initialPeersList.push_back(loopback());
    qos.wire_protocol().default_multicast_locator_list.clear();
    builtin.discovery_config.leaseDuration = Duration_t(3, 0);
    builtin.discovery_config.leaseDuration_announcementperiod = Duration_t(1, 0);
    qos.name(name);
    return qos;
}

fdds::DataWriterQos writer_qos(const Way& way) {
    const int32_t history = way.history;
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.reliability().max_blocking_time = Duration_t(5, 0);
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = history;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = history;
    qos.resource_limits().allocated_samples = 64;
    qos.reliable_writer_qos().times.heartbeatPeriod = millis(way.heartbeat_ms);
    qos.publish_mode().kind =
        way.asynchronous ? fdds::ASYNCHRONOUS_PUBLISH_MODE : fdds::SYNCHRONOUS_PUBLISH_MODE;
    qos.reliable_writer_qos().disable_heartbeat_piggyback = !way.piggyback;
    qos.reliable_writer_qos().times.nackSupressionDuration = millis(way.nack_suppression_ms);
    qos.liveliness().kind = fdds::AUTOMATIC_LIVELINESS_QOS;
    qos.liveliness().lease_duration = Duration_t(3600, 0);
    qos.liveliness().announcement_period = Duration_t(1800, 0);
    return qos;
}

fdds::DataReaderQos reader_qos(const Way& way) {
    const int32_t history = way.history;
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = history;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = history;
    qos.resource_limits().allocated_samples = 64;
    qos.reliable_reader_qos().times.heartbeatResponseDelay = millis(way.heartbeat_response_ms);
    return qos;
}

template <class T>
T* require(T* entity, const std::string& what) {
    if (entity == nullptr) {
        throw std::runtime_error("varnel-bench: Fast DDS refused the " + what);
    }
    return entity;
}

// Takes every available sample in the listener, as a plain Fast DDS program would;
// with `handoff`, wakes a thread of its own that takes them (what a hand-off would cost).
class Delivery : public fdds::DataReaderListener {
public:
    Delivery(Endpoint::Receive receive, bool handoff) : receive_(std::move(receive)) {
        if (handoff) {
            thread_ = std::thread([this] { dispatch_loop(); });
        }
    }
    ~Delivery() override { stop(); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Ends the thread; the reader must not be deleted while it may still take.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void on_data_available(fdds::DataReader* reader) override {
        if (!thread_.joinable()) {
            take_all(reader);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = reader;
        }
        wake_.notify_one();
    }

private:
    void take_all(fdds::DataReader* reader) {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&sample_, &info) == ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) {
                receive_(sample_.payload().data(), sample_.payload().size());
            }
        }
    }

    void dispatch_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ != nullptr || stopping_; });
            if (stopping_) {
                return;
            }
            fdds::DataReader* reader = pending_;
            pending_ = nullptr;
            lock.unlock();
            take_all(reader);
            lock.lock();
        }
    }

    Endpoint::Receive receive_;
    varnel::Message sample_;
    std::mutex mutex_;
    std::condition_variable wake_;
    fdds::DataReader* pending_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

class FastddsEndpoint : public Endpoint {
public:
    FastddsEndpoint(const Way& way, const EndpointConfig& config, Receive receive)
        : listener_(std::move(receive), way.handoff) {
        out_.source(config.name);
        out_.dest("bench");
        out_.kind("bench");
        auto* factory = fdds::DomainParticipantFactory::get_instance();
        participant_ = Owned<fdds::DomainParticipant>(
            require(factory->create_participant(static_cast<fdds::DomainId_t>(config.domain),
                                                participant_qos(way, config.name, config.domain)),
                    "participant"),
            [factory](fdds::DomainParticipant* p) { factory->delete_participant(p); });
        auto pubsub = std::make_unique<varnel::MessagePubSubType>();
        // As in the bus client: peers match on the type name, no TypeObject announced.
        pubsub->auto_fill_type_information(false);
        pubsub->auto_fill_type_object(false);
        fdds::TypeSupport type(pubsub.release());
        if (way.filtered) {
            // The SQL filter needs a TypeObject; as in the bus client, that of the text fields only.
            static std::once_flag once;
            std::call_once(once, [] { registervarnel_message_filterTypes(); });
        }
        if (type.register_type(participant_.get()) != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error("varnel-bench: Fast DDS refused to register varnel::Message");
        }
        auto* p = participant_.get();
        auto topic = [p, &type](const std::string& name) {
            return Owned<fdds::Topic>(
                require(p->create_topic(name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT),
                        "topic " + name),
                [p](fdds::Topic* t) { p->delete_topic(t); });
        };
        out_topic_ = topic(config.out_topic);
        in_topic_ = topic(config.in_topic);
        publisher_ =
            Owned<fdds::Publisher>(require(p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT), "publisher"),
                                   [p](fdds::Publisher* x) { p->delete_publisher(x); });
        subscriber_ =
            Owned<fdds::Subscriber>(require(p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT), "subscriber"),
                                    [p](fdds::Subscriber* x) { p->delete_subscriber(x); });
        auto* pub = publisher_.get();
        writer_ = Owned<fdds::DataWriter>(
            require(pub->create_datawriter(out_topic_.get(), writer_qos(way)), "writer"),
            [pub](fdds::DataWriter* w) { pub->delete_datawriter(w); });
        fdds::TopicDescription* source = in_topic_.get();
        if (way.filtered) {
            filtered_ = Owned<fdds::ContentFilteredTopic>(
                require(p->create_contentfilteredtopic(config.in_topic + "#filtered", in_topic_.get(),
                                                       "dest = 'bench'", {}),
                        "content filter"),
                [p](fdds::ContentFilteredTopic* t) { p->delete_contentfilteredtopic(t); });
            source = filtered_.get();
        }
        auto* sub = subscriber_.get();
        reader_ = Owned<fdds::DataReader>(
            require(sub->create_datareader(source, reader_qos(way), &listener_), "reader"),
            [sub](fdds::DataReader* r) { sub->delete_datareader(r); });
    }

    ~FastddsEndpoint() override { listener_.stop(); }
    FastddsEndpoint(const FastddsEndpoint&) = delete;
    FastddsEndpoint& operator=(const FastddsEndpoint&) = delete;

    uint8_t* buffer(size_t size) override {
        if (out_.payload().size() < size) {
            out_.payload().resize(size);
        }
        return out_.payload().data();
    }

    void send(size_t size) override {
        out_.payload().resize(size);
        const ReturnCode_t rc = writer_->write(&out_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (rc != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error("varnel-bench: Fast DDS DataWriter::write on '" +
                                     out_topic_->get_name() + "' failed with code " + std::to_string(rc()) +
                                     (rc == ReturnCode_t::RETCODE_TIMEOUT ? " (history full for 5 s)" : ""));
        }
    }

private:
    // Declared first, gone last: the reader below calls into it until it is deleted.
    Delivery listener_;
    varnel::Message out_;
    Owned<fdds::DomainParticipant> participant_;
    Owned<fdds::Topic> out_topic_;
    Owned<fdds::Topic> in_topic_;
    Owned<fdds::ContentFilteredTopic> filtered_;
    Owned<fdds::Publisher> publisher_;
    Owned<fdds::Subscriber> subscriber_;
    Owned<fdds::DataWriter> writer_;
    Owned<fdds::DataReader> reader_;
};

}  // namespace

std::unique_ptr<Endpoint> make_fastdds_endpoint(const Way& way, const EndpointConfig& config,
                                                Endpoint::Receive receive) {
    return std::make_unique<FastddsEndpoint>(way, config, std::move(receive));
}

}  // namespace bench
