#include "Varnel.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "endpoints/FieldFilter.h"
#include "endpoints/RtpsReader.h"
#include "endpoints/Subscription.h"
#include "endpoints/WireType.h"
#include "endpoints/Writer.h"
#include "events/HandlerThread.h"
#include "events/LogRouter.h"
#include "events/PeerTracker.h"
#include "participant/ParticipantSetup.h"
#include "participant/Security.h"
#include "participant/Transports.h"
#include "workarounds/Limits.h"
#include "workarounds/LocalLeave.h"
#include "workarounds/ShmPorts.h"

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// 7400 + 250·domain + the participant's offsets must stay below 65536.
constexpr uint32_t kMaxDomain = 232;

// DDS Security's plugins are configured through participant properties.
bool uses_security(const fdds::DomainParticipantQos& qos) {
    // A prefix test: rfind with position 0 can match only at the start of the name. The result
    // decides just how a refused participant is reported, as a Security error or a plain Refused
    // one.
    for (const auto& p : qos.properties().properties()) {
        if (p.name().rfind("dds.sec.", 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string reason_or(const std::string& reason, const char* fallback) {
    return reason.empty() ? fallback : reason;
}

// Owns the participant; its deletion takes every entity still in it along.
struct ParticipantDeleter {
    void operator()(fdds::DomainParticipant* p) const {
        const auto removal = varnel::local_participant_removal();
        p->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
    }
};

// Set once the process has begun to exit: Fast DDS's own static objects may then be gone
// before a Varnel with static storage is destroyed, and tearing it down would crash.
std::atomic<bool> g_process_exiting{false};

// The subscription whose handler this thread is calling (its `closed` flag), if any: closing a
// subscription from its own handler cannot wait for that handler to return.
thread_local const std::atomic<bool>* t_in_handler_of = nullptr;

void note_process_exit() {
    // Registered after Fast DDS's statics exist, so this runs before they are destroyed.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { g_process_exiting = true; }); });
}

// Fast DDS picks a participant's index itself and would take one whose shared-memory port a
// killed participant left to senders that still write into it (ShmPorts.h). The index is
// chosen here instead, under a lock, so that two participants of this process cannot choose
// the same one before either holds it.
fdds::DomainParticipant* create_participant(uint32_t domain, fdds::DomainParticipantQos& qos,
                                            fdds::DomainParticipantListener* listener) {
    static std::mutex choosing;
    std::lock_guard<std::mutex> lock(choosing);
    // A negative id means that no index was fixed. One set beforehand is kept, and without shared
    // memory there is no stale port to avoid.
    if (qos.wire_protocol().participant_id < 0 && varnel::shared_memory_transports(qos) > 0) {
        // When no index is found, the id stays negative and Fast DDS chooses for itself. The
        // search covers the same range that discovery probes on this host, since a participant
        // with a higher index would not be reached by those probes.
        if (const auto index = varnel::index_clear_of_stale_ports(domain, qos.wire_protocol().port,
                                                                  varnel::host_peer_indexes(domain))) {
            qos.wire_protocol().participant_id = static_cast<int32_t>(*index);
        }
    }
    // Still under the lock: the chosen index is only taken once the participant exists.
    return fdds::DomainParticipantFactory::get_instance()->create_participant(
        static_cast<fdds::DomainId_t>(domain), qos, listener, fdds::StatusMask::none());
}

// The lease as the participant QoS takes it (whole milliseconds up to 65,535).
uint16_t lease_in_ms(std::chrono::milliseconds lease, const std::string& name) {
    if (lease.count() < 1 || lease.count() > std::numeric_limits<uint16_t>::max()) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: cannot join the bus as '" + varnel::shortened(name) + "': a lease of " +
                              std::to_string(lease.count()) + " ms is not valid (1 to 65535 ms)");
    }
    return static_cast<uint16_t>(lease.count());
}

}  // namespace

struct Varnel::Impl {
    std::string name;
    uint32_t domain;
    // Calls the LogHandler and the PeerHandlers; constructed first, so it goes last.
    varnel::HandlerThread handlers;

    std::shared_ptr<varnel::LogRouter> router;
    // 0 means that no sink was added, and the destructor then leaves the router alone.
    uint64_t sink_id = 0;
    varnel::PeerTracker peers;
    varnel::FieldFilterFactory field_filters;  // outlives the participant that uses it

    std::unique_ptr<fdds::DomainParticipant, ParticipantDeleter> participant;
    fdds::Publisher* publisher = nullptr;
    fdds::Subscriber* subscriber = nullptr;
    // TypeSupport takes ownership of the raw pointer, hence the release().
    fdds::TypeSupport type{std::make_unique<varnel::WireType>().release()};

    std::mutex entities_mutex;  // guards the maps below; entities are only added until destruction
    std::map<std::string, fdds::Topic*> topics;
    // Shared with the calls that use one (a publish, a wait), so that closing it meanwhile
    // leaves them a live object.
    std::map<std::string, std::shared_ptr<varnel::Writer>> writers;
    // One per subscription id. While open, exactly one reader is set: a DataReader (`dds`, with
    // its own filtered topic if it has a filter) or an RTPS-layer reader (`rtps`); both are
    // shared for the same reason as the writers. Neither once closed.
    struct OpenSubscription {
        std::shared_ptr<varnel::Subscription> dds;
        fdds::ContentFilteredTopic* filtered = nullptr;  // dds only
        std::shared_ptr<varnel::RtpsSubscription> rtps;
        std::shared_ptr<std::atomic<bool>> closed;  // the handler is not called once set
        std::string topic;
        bool open() const { return dds || rtps; }
        SubscriptionStatus status() const { return dds ? dds->status() : rtps->status(); }
    };
    std::vector<OpenSubscription> subscriptions;  // by id - 1
    // Closed from inside their own handlers, to be destroyed from another thread (reap).
    std::vector<OpenSubscription> retired;
    uint64_t filters_made = 0;  // names each filter's topic
    // For the RTPS participant, made at the first ReaderKind::Rtps subscription.
    eprosima::fastdds::dds::DomainParticipantQos participant_qos;
    std::unique_ptr<varnel::RtpsParticipant> rtps_participant;
    std::optional<std::chrono::milliseconds> leave_wait;  // for every writer, once set
    std::function<bool()> publish_interrupt;              // the same

    Impl(uint32_t d, std::string n, LogHandler log)
        : name(std::move(n)),
          domain(d),
          handlers(std::move(log)),
          peers(varnel::LogTo{&handlers}, [this](const PeerEvent& e) { handlers.peer_event(e); }),
          field_filters(varnel::LogTo{&handlers}) {}

    ~Impl() {
        handlers.stop_peers();
        // Taken out under the lock: a handler may still close a subscription while they go.
        std::vector<OpenSubscription> closing;
        {
            std::lock_guard<std::mutex> lock(entities_mutex);
            closing.swap(retired);
            for (auto& s : subscriptions) {
                closing.push_back(std::move(s));
            }
            subscriptions.clear();
        }
        for (auto& s : closing) {
            destroy(std::move(s));
        }
        rtps_participant.reset();  // after its readers
        writers.clear();
        participant.reset();
        if (sink_id != 0) {
            router->flush();  // what Fast DDS said while closing still reaches the handler
            router->remove_sink(sink_id);
        }
        handlers.stop();  // delivers what is still queued
    }

    // From Fast DDS's threads and the subscriptions': queued, never waited for.
    void emit(const std::string& text, const varnel::Flood& flood = {}) { handlers.log(text, flood); }
    // From the caller's own call: delivered before the call returns.
    void say(const std::string& text) { handlers.log_and_wait(text); }

    // A failed Fast DDS call: the error names the operation, the topic and Fast DDS's reason.
    [[noreturn]] void fail(VarnelError::Kind kind, const std::string& what, uint64_t mark,
                           const char* fallback) {
        // errors_since(mark) supplies the reason, so the mark must be taken before the call that
        // failed; `fallback` is used when nothing was logged since. Throws in every case, so
        // callers need no return after it.
        throw VarnelError(kind, "Varnel: " + what + ": " + reason_or(router->errors_since(mark), fallback));
    }

    std::shared_ptr<varnel::Writer> writer_for(const std::string& topic, const char* what) {
        std::lock_guard<std::mutex> lock(entities_mutex);
        auto it = writers.find(topic);
        if (it == writers.end()) {
            throw VarnelError(VarnelError::Kind::NotOpened,
                              "Varnel: " + std::string(what) + " '" + topic +
                                  "': the topic was not opened with create_pub");
        }
        return it->second;
    }

    // Needs entities_mutex held.
    OpenSubscription& open_subscription(SubscriptionId id, const char* what) {
        if (id == 0 || id > subscriptions.size()) {
            throw VarnelError(VarnelError::Kind::NotOpened, "Varnel: " + std::string(what) +
                                                                " subscription " + std::to_string(id) +
                                                                ": no such subscription");
        }
        OpenSubscription& s = subscriptions[id - 1];
        if (!s.open()) {
            throw VarnelError(
                VarnelError::Kind::NotOpened,
                "Varnel: " + std::string(what) + " subscription " + std::to_string(id) + ": it is closed");
        }
        return s;
    }

    // The matched counts of either kind of reader, kept alive while a caller waits on them.
    std::shared_ptr<const varnel::Matches> matches_for(SubscriptionId id, const char* what) {
        std::lock_guard<std::mutex> lock(entities_mutex);
        const OpenSubscription& s = open_subscription(id, what);
        if (s.dds) {
            return std::shared_ptr<const varnel::Matches>(s.dds, &s.dds->matches());
        }
        return std::shared_ptr<const varnel::Matches>(s.rtps, &s.rtps->matches());
    }

    SubscriptionStatus status_of(SubscriptionId id, const char* what) {
        std::lock_guard<std::mutex> lock(entities_mutex);
        return open_subscription(id, what).status();
    }

    // Destroys a closed subscription's reader (and filter), outside entities_mutex: the
    // destructor waits for a handler call in progress.
    void destroy(OpenSubscription s) {
        s.dds.reset();
        s.rtps.reset();
        if (s.filtered != nullptr) {
            participant->delete_contentfilteredtopic(s.filtered);
        }
    }

    // The subscriptions closed from their own handlers, once no handler runs on this thread.
    void reap() {
        if (t_in_handler_of != nullptr) {
            return;
        }
        std::vector<OpenSubscription> gone;
        {
            std::lock_guard<std::mutex> lock(entities_mutex);
            gone.swap(retired);
        }
        for (auto& s : gone) {
            destroy(std::move(s));
        }
    }

    SubscriptionId subscribe(const std::string& topic, MessageInfoHandler handler, bool wants_info,
                             const std::string& filter, const std::vector<std::string>& params,
                             ReaderKind kind = ReaderKind::DataReader,
                             const varnel::ReaderHold& hold = varnel::ReaderHold{});

    // Needs entities_mutex held.
    fdds::Topic* topic_for(const std::string& topic) {
        auto it = topics.find(topic);
        if (it != topics.end()) {
            return it->second;
        }
        varnel::check_topic_name(topic, "cannot open topic '" + varnel::shortened(topic) + "'");
        const uint64_t mark = router->mark();
        fdds::Topic* t = participant->create_topic(topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        if (t == nullptr) {
            fail(VarnelError::Kind::Refused, "cannot open topic '" + topic + "'", mark,
                 "Fast DDS refused the topic");
        }
        topics.emplace(topic, t);
        return t;
    }
};

Varnel::Varnel(uint32_t domain, uint16_t lease_ms, std::string name, LogHandler log)
    : impl_(std::make_unique<Impl>(domain, std::move(name), std::move(log))) {
    auto& d = *impl_;
    d.router = varnel::LogRouter::instance();
    d.sink_id = d.router->add_sink(varnel::LogTo{&d.handlers});
    varnel::register_type_object();

    const std::string what =
        "cannot join the bus as '" + varnel::shortened(d.name) + "' in domain " + std::to_string(domain);
    varnel::check_participant_name(d.name, what);
    // Fast DDS accepts a larger domain but then has no valid port for it and says so on stdout.
    if (domain > kMaxDomain) {
        throw VarnelError(VarnelError::Kind::InvalidArgument, "Varnel: " + what + ": domains go from 0 to " +
                                                                  std::to_string(kMaxDomain) +
                                                                  " (RTPS port numbers)");
    }
    varnel::ParticipantSetup setup = varnel::participant_setup(d.name, lease_ms, domain);
    if (uses_security(setup.qos)) {
        d.peers.secure(varnel::identity_ca_subject(setup.qos));  // peers join once authenticated
    }
    const uint64_t mark = d.router->mark();
    d.participant_qos = setup.qos;
    d.participant.reset(create_participant(domain, setup.qos, &d.peers));
    if (!d.participant) {
        d.fail(uses_security(setup.qos) ? VarnelError::Kind::Security : VarnelError::Kind::Refused, what,
               mark, "Fast DDS refused the participant");
    }
    d.router->expect_shm_startup_warning(varnel::shared_memory_transports(setup.qos));
    d.peers.set_self(d.participant->guid().guidPrefix, d.name);
    if (d.participant->register_content_filter_factory(varnel::FieldFilterFactory::kClassName,
                                                       &d.field_filters) != ReturnCode_t::RETCODE_OK) {
        d.fail(VarnelError::Kind::Refused, what, mark, "the content filter could not be registered");
    }
    if (d.type.register_type(d.participant.get()) != ReturnCode_t::RETCODE_OK) {
        d.fail(VarnelError::Kind::Refused, what, mark, "the message type could not be registered");
    }
    d.publisher = d.participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    d.subscriber = d.participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    if (d.publisher == nullptr || d.subscriber == nullptr) {
        d.fail(VarnelError::Kind::Refused, what, mark, "Fast DDS refused the publisher or subscriber");
    }
    note_process_exit();
    d.say("Varnel: joined the bus as '" + d.name + "' in domain " + std::to_string(domain) + " (scope " +
          setup.scope + ", lease " + std::to_string(lease_ms) + " ms)");
    if (!setup.unscreened.empty()) {
        d.say("Varnel: the datagram screen is off for " + setup.unscreened +
              " from the XML profile: malformed datagrams reach Fast DDS there unchecked");
    }
}

Varnel::Varnel(uint32_t domain, std::chrono::milliseconds lease, std::string name, LogHandler log)
    : Varnel(domain, lease_in_ms(lease, name), name, std::move(log)) {}

// In normal operation the body does nothing, and destroying impl_ afterwards closes everything
// through ~Impl. During exit the release() deliberately leaks it, so none of that teardown runs.
Varnel::~Varnel() {
    if (g_process_exiting) {
        // The process is ending and the operating system reclaims everything; Fast DDS can no
        // longer be asked to close anything in order.
        static_cast<void>(impl_.release());
    }
}

void Varnel::create_pub(const std::string& topic) {
    auto& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        if (d.writers.count(topic) != 0) {
            return;
        }
        fdds::Topic* t = d.topic_for(topic);
        const uint64_t mark = d.router->mark();
        try {
            auto writer =
                std::make_shared<varnel::Writer>(d.publisher, t, varnel::LogTo{&d.handlers}, d.peers);
            if (d.leave_wait) {
                writer->set_final_wait(*d.leave_wait);
            }
            writer->set_interrupt(d.publish_interrupt);
            d.writers.emplace(topic, std::move(writer));
        } catch (const VarnelError& e) {
            d.fail(e.kind(), "cannot open a publisher on '" + topic + "'", mark, e.what());
        }
    }
    d.say("Varnel: publisher opened on '" + topic + "'");
}

Varnel::SubscriptionId Varnel::create_sub(const std::string& topic, MessageHandler handler,
                                          const std::string& filter, const std::vector<std::string>& params) {
    // Checked before wrapping, because the lambda below makes a non-empty function even around an
    // empty handler, and subscribe() would no longer notice.
    if (!handler) {
        return create_sub(topic, MessageInfoHandler(), filter, params);  // fails there, with the same words
    }
    // Adapts the handler to the signature with info by dropping the last argument. The strings are
    // moved through, while the payload stays a reference, so the handler works on the caller's
    // vector.
    MessageInfoHandler without_info = [h = std::move(handler)](
                                          std::string s, std::string d, std::string k, std::string c,
                                          std::string n, std::vector<uint8_t>& payload, const MessageInfo&) {
        h(std::move(s), std::move(d), std::move(k), std::move(c), std::move(n), payload);
    };
    return impl_->subscribe(topic, std::move(without_info), false, filter, params);
}

Varnel::SubscriptionId Varnel::create_sub(const std::string& topic, MessageInfoHandler handler,
                                          const std::string& filter, const std::vector<std::string>& params) {
    return impl_->subscribe(topic, std::move(handler), true, filter, params);
}

Varnel::SubscriptionId Varnel::create_sub(const std::string& topic, MessageInfoHandler handler,
                                          const std::string& filter, const std::vector<std::string>& params,
                                          ReaderKind kind) {
    return impl_->subscribe(topic, std::move(handler), true, filter, params, kind);
}

Varnel::SubscriptionId Varnel::create_sub(const std::string& topic, MessageInfoHandler handler,
                                          const varnel::SubscriptionOptions& options) {
    const varnel::ReaderHold hold =
        varnel::reader_hold(options, "Varnel: cannot subscribe to '" + varnel::shortened(topic) + "'");
    return impl_->subscribe(topic, std::move(handler), true, options.filter, options.parameters,
                            options.reader, hold);
}

Varnel::SubscriptionId Varnel::Impl::subscribe(const std::string& topic, MessageInfoHandler handler,
                                               bool wants_info, const std::string& filter,
                                               const std::vector<std::string>& params, ReaderKind kind,
                                               const varnel::ReaderHold& hold) {
    auto& d = *this;
    SubscriptionId id = 0;
    const std::string what = "cannot subscribe to '" + varnel::shortened(topic) + "'";
    if (!handler) {
        throw VarnelError(VarnelError::Kind::InvalidArgument, "Varnel: " + what + ": the handler is empty");
    }
    if (filter.empty() && !params.empty()) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: " + what + ": filter parameters given without a filter expression");
    }
    reap();
    // Stops the calls at once when the subscription is closed from inside its handler.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    MessageInfoHandler guarded = [closed, h = std::move(handler)](
                                     std::string s, std::string dst, std::string k, std::string c,
                                     std::string n, std::vector<uint8_t>& payload, const MessageInfo& info) {
        if (closed->load()) {
            return;
        }
        const std::atomic<bool>* outer = t_in_handler_of;
        t_in_handler_of = closed.get();
        struct Restore {
            const std::atomic<bool>* outer;
            ~Restore() { t_in_handler_of = outer; }
        } restore{outer};
        h(std::move(s), std::move(dst), std::move(k), std::move(c), std::move(n), payload, info);
    };
    std::optional<varnel::FieldTest> field_test;
    if (kind == ReaderKind::Rtps && !filter.empty()) {
        field_test = varnel::parse_field_test(filter, params);
        if (!field_test) {
            d.say("Varnel: the subscription on '" + topic + "' reads through a DataReader: its filter \"" +
                  filter + "\" needs Fast DDS's SQL filter");
            kind = ReaderKind::DataReader;
        }
    }
    if (kind == ReaderKind::Rtps && (hold.history != varnel::ReaderHold{}.history ||
                                     hold.stuck_after != varnel::ReaderHold{}.stuck_after)) {
        d.say("Varnel: the subscription on '" + topic +
              "' reads at the RTPS layer, which keeps no history: its history and stuck_after do not apply");
    }
    if (kind == ReaderKind::Rtps) {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        const uint64_t mark = d.router->mark();
        try {
            if (!d.rtps_participant) {
                d.rtps_participant = std::make_unique<varnel::RtpsParticipant>(
                    d.domain, d.participant_qos, d.participant->guid().guidPrefix);
            }
            auto subscription = std::make_shared<varnel::RtpsSubscription>(
                *d.rtps_participant, topic, std::move(field_test), std::move(guarded), wants_info,
                varnel::LogTo{&d.handlers}, d.peers);
            d.subscriptions.push_back({nullptr, nullptr, std::move(subscription), closed, topic});
        } catch (const VarnelError& e) {
            d.fail(e.kind(), what, mark, e.what());
        }
        id = d.subscriptions.size();
    } else {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        fdds::Topic* t = d.topic_for(topic);
        fdds::TopicDescription* source = t;
        fdds::ContentFilteredTopic* filtered = nullptr;
        uint64_t mark = d.router->mark();
        if (!filter.empty()) {
            const std::string cft_name = topic + "#" + std::to_string(++d.filters_made);
            // The common "field = 'literal'" form gets the filter that logs undecodable samples.
            const bool simple = varnel::parse_field_test(filter, params).has_value();
            varnel::check_filter(cft_name, topic,
                                 simple ? varnel::FieldFilterFactory::kClassName : fdds::sqlfilter_name,
                                 filter, params, what + " with filter \"" + varnel::shortened(filter) + "\"");
            fdds::ContentFilteredTopic* cft =
                simple ? d.participant->create_contentfilteredtopic(cft_name, t, filter, params,
                                                                    varnel::FieldFilterFactory::kClassName)
                       : d.participant->create_contentfilteredtopic(cft_name, t, filter, params);
            if (cft == nullptr) {
                d.fail(VarnelError::Kind::InvalidArgument,
                       what + " with filter \"" + varnel::shortened(filter) + "\"", mark,
                       "Fast DDS refused the filter");
            }
            filtered = cft;
            source = cft;
        }
        mark = d.router->mark();
        try {
            auto subscription =
                std::make_shared<varnel::Subscription>(d.subscriber, source, topic, std::move(guarded),
                                                       wants_info, varnel::LogTo{&d.handlers}, d.peers, hold);
            d.subscriptions.push_back({std::move(subscription), filtered, nullptr, closed, topic});
        } catch (const VarnelError& e) {
            if (filtered != nullptr) {
                d.participant->delete_contentfilteredtopic(filtered);
            }
            d.fail(e.kind(), what, mark, e.what());
        }
        id = d.subscriptions.size();
    }
    d.say("Varnel: subscription opened on '" + topic + "'" +
          (filter.empty() ? std::string(" (no filter)") : " with filter \"" + filter + "\"") +
          (kind == ReaderKind::Rtps ? ", reading at the RTPS layer" : ""));
    return id;
}

void Varnel::publish(const std::string& topic, const std::string& source, const std::string& destination,
                     const std::string& kind, const void* data, uint64_t size,
                     const std::string& correlation_id, const std::string& note) {
    auto& d = *impl_;
    if (data == nullptr && size != 0) {
        throw VarnelError(
            VarnelError::Kind::InvalidArgument,
            "Varnel: cannot publish on '" + topic + "': no data for " + std::to_string(size) + " bytes");
    }
    // The CDR sequence length is 32 bits, and the whole sample must fit in it too.
    varnel::check_message_size({&source, &destination, &kind, &correlation_id, &note}, size, topic);
    std::shared_ptr<varnel::Writer> writer;
    {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        auto it = d.writers.find(topic);
        if (it == d.writers.end()) {
            throw VarnelError(
                VarnelError::Kind::NotOpened,
                "Varnel: cannot publish on '" + topic + "': the topic was not opened with create_pub");
        }
        writer = it->second;
    }
    varnel::OutgoingMessage m{source,
                              destination,
                              kind,
                              correlation_id,
                              note,
                              static_cast<const uint8_t*>(data),
                              static_cast<uint32_t>(size)};
    const uint64_t mark = d.router->mark();
    const ReturnCode_t rc = writer->write(m);
    if (rc == ReturnCode_t::RETCODE_OK) {
        return;
    }
    const std::string what = "cannot publish on '" + topic + "'";
    if (rc == ReturnCode_t::RETCODE_TIMEOUT && writer->interrupted()) {
        throw VarnelError(
            VarnelError::Kind::Timeout,
            "Varnel: " + what + ": interrupted while it waited for room in the reliable history");
    }
    if (rc == ReturnCode_t::RETCODE_TIMEOUT) {
        throw VarnelError(
            VarnelError::Kind::Timeout,
            "Varnel: " + what + ": the reliable history stayed full (a subscriber is not keeping up)");
    }
    d.fail(VarnelError::Kind::Refused, what, mark, "Fast DDS refused the sample");
}

size_t Varnel::matched_subscribers(const std::string& topic) const {
    return impl_->writer_for(topic, "no matched count for")->matches().count();
}

size_t Varnel::matched_publishers(SubscriptionId subscription) const {
    return impl_->matches_for(subscription, "no matched count for")->count();
}

bool Varnel::wait_for_subscribers(const std::string& topic, size_t n,
                                  std::chrono::milliseconds timeout) const {
    return impl_->writer_for(topic, "cannot wait for subscribers of")->matches().wait_for(n, timeout);
}

size_t Varnel::acknowledged_subscribers(const std::string& topic) const {
    return impl_->writer_for(topic, "no acknowledgement count for")->acknowledged();
}

bool Varnel::wait_for_acknowledgements(const std::string& topic, std::chrono::milliseconds timeout) const {
    return impl_->writer_for(topic, "cannot wait for acknowledgements on")
        ->wait_for_acknowledgements(timeout);
}

SubscriptionStatus Varnel::subscription_status(SubscriptionId subscription) const {
    return impl_->status_of(subscription, "no status for");
}

PublisherStatus Varnel::publisher_status(const std::string& topic) const {
    return impl_->writer_for(topic, "no status for the publisher on")->status();
}

ParticipantStatus Varnel::participant_status() const {
    ParticipantStatus s;
    s.refused_participants = impl_->peers.refused_count();
    return s;
}

void Varnel::set_leave_wait(std::chrono::milliseconds wait) {
    auto& d = *impl_;
    std::lock_guard<std::mutex> lock(d.entities_mutex);
    d.leave_wait = wait;
    for (auto& [topic, writer] : d.writers) {
        writer->set_final_wait(wait);
    }
}

void Varnel::set_publish_interrupt(std::function<bool()> interrupted) {
    auto& d = *impl_;
    std::lock_guard<std::mutex> lock(d.entities_mutex);
    d.publish_interrupt = std::move(interrupted);
    for (auto& [topic, writer] : d.writers) {
        writer->set_interrupt(d.publish_interrupt);
    }
}

bool Varnel::wait_for_publishers(SubscriptionId subscription, size_t n,
                                 std::chrono::milliseconds timeout) const {
    return impl_->matches_for(subscription, "cannot wait for publishers of")->wait_for(n, timeout);
}

void Varnel::close_pub(const std::string& topic) {
    auto& d = *impl_;
    std::shared_ptr<varnel::Writer> writer;
    {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        auto it = d.writers.find(topic);
        if (it == d.writers.end()) {
            throw VarnelError(VarnelError::Kind::NotOpened,
                              "Varnel: cannot close the publisher on '" + topic + "': it is not open");
        }
        writer = std::move(it->second);
        d.writers.erase(it);
    }
    writer.reset();  // waits for acknowledgements, unless a publish still holds it
    d.say("Varnel: publisher closed on '" + topic + "'");
}

void Varnel::close_sub(SubscriptionId subscription) {
    auto& d = *impl_;
    Impl::OpenSubscription closing;
    {
        std::lock_guard<std::mutex> lock(d.entities_mutex);
        Impl::OpenSubscription& s = d.open_subscription(subscription, "cannot close");
        s.closed->store(true);
        closing = s;
        s.dds.reset();
        s.rtps.reset();
        s.filtered = nullptr;
        if (t_in_handler_of == closing.closed.get()) {
            d.retired.push_back(closing);  // its dispatch thread is this one
            closing.dds.reset();
            closing.rtps.reset();
        }
    }
    const std::string topic = closing.topic;
    if (closing.open()) {
        d.destroy(std::move(closing));
        d.reap();
    }
    d.say("Varnel: subscription " + std::to_string(subscription) + " closed on '" + topic + "'");
}

void Varnel::watch_peers(PeerHandler handler) {
    auto& d = *impl_;
    if (!handler) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: cannot watch peers: the handler is empty");
    }
    // The new handler is registered from within the snapshot callback, together with the peers
    // known at that point, so it starts from a state and not only from later changes. The callback
    // moves `handler` out by reference and therefore relies on being run once, before snapshot
    // returns.
    d.peers.snapshot(
        [&](std::vector<PeerEvent> state) { d.handlers.watch(std::move(handler), std::move(state)); });
}

// The reference points into impl_, so it must not be used after this Varnel is destroyed.
const std::string& Varnel::name() const {
    return impl_->name;
}

uint32_t Varnel::domain() const {
    return impl_->domain;
}
