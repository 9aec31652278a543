/// @file
/// @brief The bus client for programs: a Participant, the messages it sends and receives as one
/// struct, and Publisher and Subscription handles that close their endpoint when they go.
///
/// It is built on Varnel (Varnel.h) and keeps its wire, QoS and threading contract: read
/// "Threads" at the top of Varnel.h. In short: each Subscription's handler runs on a thread of
/// that subscription's own, one call at a time, in arrival order; the log and peer handlers run
/// on one thread of the participant's. A message handler may publish, read counts and status
/// and close handles; it must not open a Publisher or a Subscription, nor destroy the
/// Participant. The log and peer handlers neither open nor close a Publisher (the Participant's
/// own calls wait for them to have delivered its lines).
///
/// @code
///     varnel::Participant bus(0, "demo");
///     varnel::Publisher out = bus.create_publisher("chat");
///     varnel::Subscription in = bus.create_subscription(
///         "chat", [](varnel::Message&& m, const varnel::MessageInfo&) { ... });
///     varnel::Message m;
///     m.source = "demo";
///     m.payload = {1, 2, 3};
///     out.publish(m);
///     uint64_t dropped = in.status().dropped_for_stuck_handler;
/// @endcode
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VarnelStatus.h"
#include "VarnelTypes.h"

class Varnel;

namespace varnel {

/// @brief The error every call here throws; kind() says which sort of failure it was.
using Error = ::VarnelError;
/// @brief What the bus says about one delivered sample: its writer, sequence number and time.
using MessageInfo = ::MessageInfo;
/// @brief A change among the other participants on the bus (see Participant::watch_peers).
using PeerEvent = ::PeerEvent;
/// @brief Receives one log text per event of the client's own and of Fast DDS's.
using LogHandler = ::LogHandler;
/// @brief Receives peer events, on the participant's handler thread.
using PeerHandler = ::PeerHandler;
/// @brief How a subscription reads: a DDS DataReader (the default) or a reader at the RTPS
/// layer, for a process that only receives and must keep up with many fast writers (see
/// VarnelTypes.h).
using ReaderKind = ::VarnelReaderKind;

/// @brief One message, as published and as delivered: every field of the wire type.
struct Message {
    std::string source;            ///< who sent it
    std::string dest;              ///< whom it is for ("" for anyone)
    std::string kind;              ///< what sort of message it is
    std::string correlation_id;    ///< ties a reply to its request
    std::string note;              ///< free text
    std::vector<uint8_t> payload;  ///< opaque bytes, delivered exactly as published
};

/// @brief Whether every field of `a` equals that of `b`.
/// @param a one message
/// @param b the other
/// @return true when they are the same message
inline bool operator==(const Message& a, const Message& b) {
    return a.source == b.source && a.dest == b.dest && a.kind == b.kind &&
           a.correlation_id == b.correlation_id && a.note == b.note && a.payload == b.payload;
}
/// @brief Whether some field of `a` differs from that of `b`.
/// @param a one message
/// @param b the other
/// @return true when they differ
inline bool operator!=(const Message& a, const Message& b) {
    return !(a == b);
}

/// @brief Called once per delivered message, with the message to keep and what the bus says
/// about it.
using MessageHandler = std::function<void(Message&& message, const MessageInfo& info)>;

/// @brief How a Participant joins the bus.
struct ParticipantOptions {
    /// Peers declare this participant gone when they hear nothing from it for this long;
    /// it announces itself every third of it. From 1 ms to 65,535 ms.
    std::chrono::milliseconds lease{3000};
    /// Receives the client's log texts (see Varnel.h); none when empty.
    LogHandler log{};
};

// SubscriptionOptions (the filter, its parameters, the reader, the history and the stuck
// handler's time) is in VarnelTypes.h, so that Varnel::create_sub takes it too.

class Participant;
struct ParticipantState;  // shared by a Participant and its handles

// The library's internals have classes of these names in varnel:: too; the inline namespace
// keeps the public ones apart from them (varnel::Publisher is this one for every user).
inline namespace api {

/// @brief A writer on one topic, open while the handle lives.
///
/// Handles on the same topic from one Participant share one writer: it closes with the last
/// of them. Movable, not copyable. A handle whose Participant is gone is closed.
class VARNEL_API Publisher {
public:
    /// @brief A closed handle.
    Publisher() = default;
    /// @brief Closes the handle (see close()).
    ~Publisher();
    /// @brief Takes `other`'s place; `other` is closed after.
    /// @param other the handle to take over
    Publisher(Publisher&& other) noexcept;
    /// @brief Closes this handle, then takes `other`'s place (`other` is closed after).
    /// @param other the handle to take over
    /// @return this handle
    Publisher& operator=(Publisher&& other) noexcept {
        if (this != &other) {
            close();
            bus_ = std::move(other.bus_);  // leaves it empty
            topic_ = std::move(other.topic_);
            other.topic_.clear();
        }
        return *this;
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    /// @brief Sends `message` (see Participant::publish).
    /// @param message every field of it, payload included
    /// @throws varnel::Error NotOpened on a closed handle; else as Participant::publish.
    void publish(const Message& message) const;

    /// @brief The topic.
    /// @return the topic; "" for a closed handle
    const std::string& topic() const { return topic_; }
    /// @brief Whether the handle is open.
    /// @return false for a closed handle, or one whose Participant is gone
    bool is_open() const;
    /// @brief Whether the handle is open (is_open()).
    explicit operator bool() const { return is_open(); }

    /// @brief The subscribers matched by the writer now.
    /// @return the count
    /// @throws varnel::Error NotOpened on a closed handle.
    size_t matched_subscribers() const;
    /// @brief Waits until at least `n` subscribers are matched.
    /// @param n how many
    /// @param timeout how long at most
    /// @return whether they were matched within `timeout`
    /// @throws varnel::Error NotOpened on a closed handle.
    bool wait_for_subscribers(size_t n, std::chrono::milliseconds timeout) const;
    /// @brief How many matched subscribers have acknowledged every message sent on the topic.
    /// @return the count
    /// @throws varnel::Error NotOpened on a closed handle.
    size_t acknowledged_subscribers() const;
    /// @brief Waits until every matched subscriber has acknowledged every message sent.
    /// @param timeout how long at most
    /// @return whether that happened within `timeout`
    /// @throws varnel::Error NotOpened on a closed handle.
    bool wait_for_acknowledgements(std::chrono::milliseconds timeout) const;

    /// @brief What the writer has had to do about its subscribers so far: the times it gave up
    /// on one that acknowledged nothing, and whom (VarnelStatus.h). Shared by the handles on
    /// the topic; read at any time from any thread.
    /// @return a copy of the counters now
    /// @throws varnel::Error NotOpened on a closed handle.
    PublisherStatus status() const;

    /// @brief Closes the handle; with the last handle on its topic the writer goes, after
    /// waiting for acknowledgements as leaving the bus does (Participant::set_leave_wait).
    /// Nothing for a closed handle. It may be called from a subscription's handler.
    void close() noexcept;

private:
    friend class varnel::Participant;
    Publisher(std::weak_ptr<ParticipantState> bus, std::string topic);
    std::weak_ptr<ParticipantState> bus_;
    std::string topic_;
};

/// @brief A subscription to one topic, delivering to its handler while the handle lives.
///
/// Movable, not copyable. A handle whose Participant is gone is closed.
/// Destroyed (or closed) from inside its own handler, it stops the calls at once: the handler
/// is not called again, and the reader goes at the next subscription opened or closed outside
/// a handler, or with the Participant.
class VARNEL_API Subscription {
public:
    /// @brief A closed handle.
    Subscription() = default;
    /// @brief Closes the handle (see close()).
    ~Subscription();
    /// @brief Takes `other`'s place; `other` is closed after.
    /// @param other the handle to take over
    Subscription(Subscription&& other) noexcept;
    /// @brief Closes this handle, then takes `other`'s place (`other` is closed after).
    /// @param other the handle to take over
    /// @return this handle
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            close();
            bus_ = std::move(other.bus_);  // leaves it empty
            id_ = other.id_;
            topic_ = std::move(other.topic_);
            other.id_ = 0;
            other.topic_.clear();
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    /// @brief The topic.
    /// @return the topic; "" for a closed handle
    const std::string& topic() const { return topic_; }
    /// @brief Whether the handle is open.
    /// @return false for a closed handle, or one whose Participant is gone
    bool is_open() const;
    /// @brief Whether the handle is open (is_open()).
    explicit operator bool() const { return is_open(); }

    /// @brief The publishers matched by the subscription's reader now.
    /// @return the count
    /// @throws varnel::Error NotOpened on a closed handle.
    size_t matched_publishers() const;
    /// @brief Waits until at least `n` publishers are matched.
    /// @param n how many
    /// @param timeout how long at most
    /// @return whether they were matched within `timeout`
    /// @throws varnel::Error NotOpened on a closed handle.
    bool wait_for_publishers(size_t n, std::chrono::milliseconds timeout) const;

    /// @brief What the subscription has had to do about the bus so far: samples dropped for a
    /// stuck handler, reader renewals, undecodable and lost samples (VarnelStatus.h). Read at
    /// any time from any thread, its own handler included.
    /// @return a copy of the counters now
    /// @throws varnel::Error NotOpened on a closed handle.
    SubscriptionStatus status() const;

    /// @brief Closes the subscription: its reader goes, publishers see it unmatched, and the
    /// handler is not called again once this returns (a call in progress is waited for,
    /// unless this is that call). Nothing for a closed handle.
    void close() noexcept;

private:
    friend class varnel::Participant;
    Subscription(std::weak_ptr<ParticipantState> bus, std::size_t id, std::string topic);
    std::weak_ptr<ParticipantState> bus_;
    std::size_t id_ = 0;
    std::string topic_;
};

}  // namespace api

/// @brief One participant on the bus: it opens publishers and subscriptions and leaves the bus
/// when destroyed (after up to the leave wait for acknowledgements on each topic).
///
/// Scope (this host, or the network with VARNEL_SCOPE=network) and DDS Security
/// (VARNEL_SECURITY=DIR) come from the environment, as for Varnel.
class VARNEL_API Participant {
public:
    /// @brief Joins the bus.
    /// @param domain the DDS domain, 0 to 232
    /// @param name the participant's name as peers see it, at most 251 bytes
    /// @param options the lease and the log handler
    /// @throws varnel::Error InvalidArgument for a bad domain, name or lease; Security when the
    /// identity of `name` cannot be used; Refused when Fast DDS refuses the participant.
    Participant(uint32_t domain, std::string name, ParticipantOptions options = {});
    /// @brief Leaves the bus. Its handles are closed from then on.
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    /// @brief Opens a writer on `topic` (or shares the one open there).
    /// @param topic the topic name, 1 to 251 bytes
    /// @return the handle; the writer closes with the last handle on its topic
    /// @throws varnel::Error InvalidArgument for a topic name of 0 or more than 251 bytes;
    /// Refused when Fast DDS refuses the writer.
    Publisher create_publisher(const std::string& topic);

    /// @brief Subscribes `handler` to `topic`.
    /// @param topic the topic
    /// @param handler called once per message, from the subscription's own thread
    /// @param options the filter and its parameters, the reader, its history and the stuck
    /// handler's time (SubscriptionOptions, VarnelTypes.h)
    /// @return the handle; the subscription closes when it goes
    /// @throws varnel::Error InvalidArgument for an empty handler, a bad topic name, a filter or
    /// parameters that cannot work (see Varnel::create_sub), or a history or stuck_after outside
    /// its limits (the message names the option and the limit); Refused when Fast DDS refuses.
    Subscription create_subscription(const std::string& topic, MessageHandler handler,
                                     const SubscriptionOptions& options = {});

    /// @brief Sends `message` on `topic`, where a Publisher is open. Blocks while the topic's
    /// reliable history is full, as Varnel::publish does.
    /// @param topic the topic
    /// @param message every field of it, payload included
    /// @throws varnel::Error NotOpened when no Publisher is open on `topic`; InvalidArgument
    /// for a message too large to carry; Timeout when set_publish_interrupt stopped the wait;
    /// Refused when Fast DDS refuses the sample.
    void publish(const std::string& topic, const Message& message);

    /// @brief Calls `handler` with what is known about peers, then with every change, on the
    /// thread that calls the log handler.
    /// @param handler receives the events
    /// @throws varnel::Error InvalidArgument for an empty handler.
    void watch_peers(PeerHandler handler);

    /// @brief How long leaving the bus or closing a writer waits for acknowledgements
    /// (2 s unless set); what is still unacknowledged then is dropped.
    /// @param wait how long on each topic
    void set_leave_wait(std::chrono::milliseconds wait);
    /// @brief Asked every 20 ms by a publish waiting for room; true makes it throw Timeout.
    /// Set it before publishing; it is called from the publishing thread.
    /// @param interrupted asked while a publish waits; empty for none
    void set_publish_interrupt(std::function<bool()> interrupted);

    /// @brief What the participant has had to do about its peers so far: the participants DDS
    /// Security refused (VarnelStatus.h). Read at any time from any thread.
    /// @return a copy of the counters now
    ParticipantStatus status() const;

    /// @brief The name given to the constructor.
    /// @return the name
    const std::string& name() const;
    /// @brief The domain given to the constructor.
    /// @return the domain
    uint32_t domain() const;

    /// @brief The bus client underneath, for what only it offers.
    /// @return the Varnel, which lives as long as this Participant
    ::Varnel& varnel();

private:
    std::shared_ptr<ParticipantState> shared_;
};

}  // namespace varnel
