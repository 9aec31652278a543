// Fast DDS without Varnel: the QoS and transports come from the bus client's own definitions
// (lib/src/endpoints/Qos.h, Transports.h), set as the Way says, so that the difference is the layer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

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
#include "Wakeup.h"
#include "endpoints/ListenerCpu.h"
#include "endpoints/Qos.h"
#include "participant/Transports.h"
#include "varnel_message.h"
#include "varnel_messagePubSubTypes.h"
#include "varnel_message_filterTypeObject.h"

namespace bench {

namespace {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::types::ReturnCode_t;

// Fast DDS entities must be given back to the object that created them, so each pointer carries
// its own deleter holding that parent. The parent has to outlive it.
template <class T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

varnel::TransportSettings transport_settings(const Way& way) {
    varnel::TransportSettings t;
    t.shared_memory = way.shared_memory;
    t.port_queue = static_cast<uint32_t>(way.port_queue);
    t.receive_buffer = way.receive_buffer;
    t.send_buffer = way.send_buffer;
    return t;
}

varnel::EndpointSettings endpoint_settings(const Way& way) {
    varnel::EndpointSettings e;
    e.history = way.history;
    e.writer_history = way.writer_history;
    e.preallocate = way.preallocate;
    e.heartbeat_ms = way.heartbeat_ms;
    e.nack_suppression_ms = way.nack_suppression_ms;
    e.heartbeat_response_ms = way.heartbeat_response_ms;
    e.piggyback = way.piggyback;
    e.asynchronous = way.asynchronous;
    return e;
}

fdds::DomainParticipantQos participant_qos(const Way& way, const std::string& name, uint32_t domain) {
    fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
    varnel::make_host_only(qos, domain, transport_settings(way));
    varnel::set_lease(qos, 3000);
    qos.name(name);
    return qos;
}

fdds::DataWriterQos writer_qos(const Way& way) {
    return varnel::writer_qos(endpoint_settings(way));
}

fdds::DataReaderQos reader_qos(const Way& way) {
    return varnel::reader_qos(endpoint_settings(way));
}

// The Fast DDS create calls report failure with a null pointer. Turning that into an exception
// inside the constructor lets the entities already made be released by their owners.
template <class T>
T* require(T* entity, const std::string& what) {
    if (entity == nullptr) {
        throw std::runtime_error("varnel-bench: Fast DDS refused the " + what);
    }
    return entity;
}

// Takes every available sample in the listener, as a plain Fast DDS program would;
// with `handoff`, wakes a thread of its own that takes them (what a hand-off would cost),
// through a mutex and condition variable, or with `spin_us` ≥ 0 through Wakeup.
class Delivery : public fdds::DataReaderListener {
public:
    Delivery(Endpoint::Receive receive, bool handoff, bool follow, int32_t spin_us)
        : receive_(std::move(receive)),
          spin_(std::chrono::microseconds(spin_us)),
          futex_(spin_us >= 0),
          follow_(follow) {
        if (futex_) {
            thread_ = std::thread([this] { futex_loop(); });
        } else if (handoff) {
            thread_ = std::thread([this] { dispatch_loop(); });
        }
    }
    ~Delivery() override { stop(); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Ends the thread; the reader must not be deleted while it may still take.
    void stop() {
        // True when no thread was ever started or it has already been joined, so the destructor
        // may call this again after the endpoint has.
        if (!thread_.joinable()) {
            return;
        }
        {
            // Set under the mutex, so that dispatch_loop cannot test the flag, miss the change and
            // then go to sleep for good.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        // Both kinds of wake-up are given without asking which loop is running; the one not in use
        // has no waiter.
        wake_.notify_one();
        wakeup_.stop();
        thread_.join();
    }

    void on_data_available(fdds::DataReader* reader) override {
        if (!thread_.joinable()) {
            take_all(reader);
            return;
        }
        if (futex_) {
            reader_.store(reader);
            wakeup_.post();
            return;
        }
        listener_cpu_.listener_ran();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = reader;
        }
        wake_.notify_one();
    }

private:
    // Runs either in the listener call or on this object's thread, never on both, which is why one
    // sample_ can be reused without a lock. Reading until the reader has nothing left matters
    // because one notice may stand for several samples.
    void take_all(fdds::DataReader* reader) {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&sample_, &info) == ReturnCode_t::RETCODE_OK) {
            // Samples without valid data report a change of state, such as a writer leaving, and
            // carry no payload.
            if (info.valid_data) {
                receive_(sample_.payload().data(), sample_.payload().size());
            }
        }
    }

    void dispatch_loop() {
        if (follow_) {
            listener_cpu_.start();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            listener_cpu_.follow(follow_);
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

    void futex_loop() {
        // Ends when wait returns false; until then each wake-up drains the reader.
        while (wakeup_.wait(spin_)) {
            take_all(reader_.load());
        }
    }

    Endpoint::Receive receive_;
    varnel::Message sample_;
    std::chrono::nanoseconds spin_;
    bool futex_;
    bool follow_;
    varnel::ListenerCpu listener_cpu_;
    std::mutex mutex_;
    std::condition_variable wake_;
    fdds::DataReader* pending_ = nullptr;
    bool stopping_ = false;
    std::atomic<fdds::DataReader*> reader_{nullptr};
    Wakeup wakeup_;
    std::thread thread_;
};

class FastddsEndpoint : public Endpoint {
public:
    FastddsEndpoint(const Way& way, const EndpointConfig& config, Receive receive)
        : listener_(std::move(receive), way.handoff, way.follow, way.spin_us),
          blocking_ms_(endpoint_settings(way).blocking_ms) {
        out_.source(config.name);
        out_.dest("bench");
        out_.kind("bench");
        auto* factory = fdds::DomainParticipantFactory::get_instance();
        if (way.filtered) {
            // The SQL filter needs a TypeObject; as in the bus client, that of the text fields only.
            static std::once_flag once;
            std::call_once(once, [] { registervarnel_message_filterTypes(); });
        }
        auto participant = [&](const std::string& name) {
            Owned<fdds::DomainParticipant> owned(
                require(factory->create_participant(static_cast<fdds::DomainId_t>(config.domain),
                                                    participant_qos(way, name, config.domain)),
                        "participant"),
                [factory](fdds::DomainParticipant* p) { factory->delete_participant(p); });
            auto pubsub = std::make_unique<varnel::MessagePubSubType>();
            // As in the bus client: peers match on the type name, no TypeObject announced.
            pubsub->auto_fill_type_information(false);
            pubsub->auto_fill_type_object(false);
            fdds::TypeSupport type(pubsub.release());
            if (type.register_type(owned.get()) != ReturnCode_t::RETCODE_OK) {
                throw std::runtime_error("varnel-bench: Fast DDS refused to register varnel::Message");
            }
            return owned;
        };
        participant_ = participant(config.name);
        // Delivered in the listener, a reply is written on Fast DDS's receive thread. Once the
        // writer's history is full, the acknowledgements that would make room wait behind that
        // write on the same thread, for the whole blocking time: so the writer has a
        // participant, and a receive thread, of its own.
        const bool in_listener = !way.handoff && way.spin_us < 0;
        if (in_listener) {
            writer_participant_ = participant(config.name + " writer");
        }
        auto topic = [](fdds::DomainParticipant* p, const std::string& name) {
            return Owned<fdds::Topic>(
                require(p->create_topic(name, varnel::MessagePubSubType().getName(), fdds::TOPIC_QOS_DEFAULT),
                        "topic " + name),
                [p](fdds::Topic* t) { p->delete_topic(t); });
        };
        auto* p = participant_.get();
        auto* wp = in_listener ? writer_participant_.get() : p;
        out_topic_ = topic(wp, config.out_topic);
        in_topic_ = topic(p, config.in_topic);
        publisher_ =
            Owned<fdds::Publisher>(require(wp->create_publisher(fdds::PUBLISHER_QOS_DEFAULT), "publisher"),
                                   [wp](fdds::Publisher* x) { wp->delete_publisher(x); });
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

    // The members are destroyed after this body, the reader first. The delivery thread must have
    // ended by then, or it could take from a deleted reader.
    ~FastddsEndpoint() override { listener_.stop(); }
    FastddsEndpoint(const FastddsEndpoint&) = delete;
    FastddsEndpoint& operator=(const FastddsEndpoint&) = delete;

    uint8_t* buffer(size_t size) override {
        // Only grows the payload, which can move it, so a pointer from an earlier call must not be
        // kept.
        if (out_.payload().size() < size) {
            out_.payload().resize(size);
        }
        return out_.payload().data();
    }

    void send(size_t size) override {
        out_.payload().resize(size);
        // Fast DDS 2.9.1 sometimes gives up on a full history long before the blocking time;
        // the bus client's writer tries again then (lib/src/endpoints/Writer.cpp), and so does this one.
        const auto start = std::chrono::steady_clock::now();
        const auto blocking = std::chrono::milliseconds(blocking_ms_);
        ReturnCode_t rc = ReturnCode_t::RETCODE_TIMEOUT;
        while ((rc = writer_->write(&out_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown)) ==
                   ReturnCode_t::RETCODE_TIMEOUT &&
               std::chrono::steady_clock::now() - start < blocking) {
        }
        if (rc != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error("varnel-bench: Fast DDS DataWriter::write on '" +
                                     out_topic_->get_name() + "' failed with code " + std::to_string(rc()) +
                                     (rc == ReturnCode_t::RETCODE_TIMEOUT ? " (history full for 5 s)" : ""));
        }
    }

private:
    // Declared first, gone last: the reader below calls into it until it is deleted.
    Delivery listener_;
    int32_t blocking_ms_;
    varnel::Message out_;
    Owned<fdds::DomainParticipant> participant_;
    Owned<fdds::DomainParticipant> writer_participant_;  // delivered in the listener only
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
