// Varnel: a small publish/subscribe bus client on eProsima Fast DDS.
//
// Every topic carries one message type (idl/varnel_message.idl): source, dest, kind,
// correlation_id, note and an opaque byte payload. Delivery is reliable and in order
// per writer; nothing is dropped while both sides are up (see README, "Wire contract").
//
// Threads: no handler is ever called from a Fast DDS thread or with a lock of the Varnel's held.
//  - MessageHandler / MessageInfoHandler: each subscription calls its handler from a thread of
//    its own, so calls of one subscription never overlap and come in arrival order; handlers of
//    different subscriptions can run at the same time. It may publish, call the matched counts
//    and waits, and watch_peers; it must not call create_pub or create_sub, nor destroy the
//    Varnel. A slow handler delays delivery to it alone, and reliable writers wait for it, up
//    to 2 s without an acknowledgement; a subscriber that stops reading for longer misses what
//    it did not acknowledge, and holds back no one.
//  - LogHandler and PeerHandler: called from one thread of the Varnel's own, one call at a
//    time (never overlapping each other either), in the order of the events. They may call
//    anything on the Varnel (create_pub, create_sub, publish, watch_peers, the counts) except
//    destroy it. Events queue while they run: past 10,000 queued, further ones are dropped and
//    then counted in one line ("Varnel: the log and peer handlers did not keep up: …"); a slow
//    one never holds up Fast DDS or the messages. The Varnel's own lines about a call
//    (publisher opened, …) are delivered before that call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VarnelStatus.h"
#include "VarnelTypes.h"  // VarnelError, MessageInfo, PeerEvent and the handler types

/// @brief One participant on the bus: the constructor, create_pub, create_sub and publish that
/// the node was written against, and what the tools need beside them. Other programs may
/// prefer varnel::Participant (VarnelBus.h), which is built on it.
///
/// Where its handlers run and what they may call: "Threads" above.
class VARNEL_API Varnel {
public:
    /// @brief Names one subscription of this Varnel (from 1; ids are not reused).
    using SubscriptionId = std::size_t;

    /// @brief Joins the bus as one participant.
    ///
    /// Scope: this host only, unless VARNEL_SCOPE=network (see README). With
    /// VARNEL_SECURITY=DIR, DDS Security with the identity of `name` in the keystore DIR (see
    /// README, "Secured bus").
    /// @param domain the DDS domain, 0 to 232
    /// @param lease_ms the participant's lease: peers declare this node gone when they hear
    /// nothing from it for that long (announcements go out every third of it); not 0
    /// @param name the participant's name as peers see it, at most 251 bytes (peers would never
    /// discover a longer one)
    /// @param log receives the log texts (VarnelTypes.h, LogHandler); none when empty
    /// @throws VarnelError InvalidArgument for a domain past 232, a lease of 0, a longer name or a
    /// VARNEL_SCOPE that is neither "host" nor "network"; Security when the identity is missing or
    /// invalid; Refused when Fast DDS refuses the participant.
    Varnel(uint32_t domain, uint16_t lease_ms, std::string name, LogHandler log);
    /// @brief The same with the lease as a duration.
    /// @param lease the participant's lease, from 1 ms to 65,535 ms
    /// @throws VarnelError InvalidArgument for a lease outside those, and as the constructor above.
    /// @param domain the DDS domain, 0 to 232
    /// @param name the participant's name as peers see it, at most 251 bytes
    /// @param log receives the log texts; none when empty
    Varnel(uint32_t domain, std::chrono::milliseconds lease, std::string name, LogHandler log);
    /// @brief Leaves the bus: closes the subscriptions (waiting for a handler call in progress),
    /// then the writers, each after waiting up to the leave wait for acknowledgements
    /// (set_leave_wait), and delivers the log lines still queued. Not from one of its handlers.
    ~Varnel();

    Varnel(const Varnel&) = delete;
    Varnel& operator=(const Varnel&) = delete;

    /// @brief Opens a writer on `topic`. Opening the same topic again changes nothing.
    /// @param topic the topic name, 1 to 251 bytes
    /// @throws VarnelError InvalidArgument for an empty topic name or one of more than 251 bytes;
    /// Refused when Fast DDS refuses the topic or the writer.
    void create_pub(const std::string& topic);

    /// @brief Subscribes `handler` to `topic`.
    /// @param topic the topic name, 1 to 251 bytes
    /// @param handler called once per message, from the subscription's own thread
    /// @param filter a DDS SQL expression on the message fields, e.g. "dest = 'test_Service'";
    /// "" admits everything
    /// @param params fill %0, %1, … of `filter`; SQL literals themselves, quotes included:
    /// "'test_Service'"
    /// @return the subscription's id
    /// @throws VarnelError InvalidArgument for an empty handler, a bad topic name, parameters
    /// without a filter, a filter Fast DDS does not take, more than 100 parameters or one over
    /// 255 bytes, or a filter whose discovery data would pass 64 KiB; Refused when Fast DDS
    /// refuses the reader.
    SubscriptionId create_sub(const std::string& topic, MessageHandler handler, const std::string& filter,
                              const std::vector<std::string>& params);
    /// @brief The same, with a MessageInfo for each message.
    /// @param topic the topic name, 1 to 251 bytes
    /// @param handler called once per message with its MessageInfo, from the subscription's own thread
    /// @param filter a DDS SQL expression on the message fields; "" admits everything
    /// @param params fill %0, %1, … of `filter`
    /// @return the subscription's id
    /// @throws VarnelError as the overload above.
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler, const std::string& filter,
                              const std::vector<std::string>& params);
    /// @brief How a subscription reads (VarnelTypes.h, VarnelReaderKind).
    using ReaderKind = VarnelReaderKind;
    /// @brief The same, reading with `kind`: ReaderKind::Rtps takes only a filter of the form
    /// "field = 'literal'" (or "field = %0"), and with any other reads through a DataReader (the
    /// log says so).
    /// @param topic the topic name, 1 to 251 bytes
    /// @param handler called once per message with its MessageInfo, from the subscription's own thread
    /// @param filter a DDS SQL expression on the message fields; "" admits everything
    /// @param params fill %0, %1, … of `filter`
    /// @param kind how it reads
    /// @return the subscription's id
    /// @throws VarnelError as the overloads above.
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler, const std::string& filter,
                              const std::vector<std::string>& params, ReaderKind kind);
    /// @brief The same with every option (varnel::SubscriptionOptions, VarnelTypes.h): besides
    /// the above, the reader's history and the stuck handler's time.
    /// @param topic the topic name, 1 to 251 bytes
    /// @param handler called once per message with its MessageInfo, from the subscription's own thread
    /// @param options the filter and its parameters, the reader, the history and stuck_after
    /// @return the subscription's id
    /// @throws VarnelError InvalidArgument for a history or stuck_after outside its limits (the
    /// message names the option and the limit), and as the overloads above.
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler,
                              const varnel::SubscriptionOptions& options);
    /// @brief Any other callable (a lambda) goes to the overload it can be called as: with the
    /// MessageInfo when it takes one. Without this a generic lambda would fit both.
    /// @param topic the topic name, 1 to 251 bytes
    /// @param handler the callable
    /// @param filter a DDS SQL expression on the message fields; "" admits everything
    /// @param params fill %0, %1, … of `filter`
    /// @return the subscription's id
    /// @throws VarnelError as the overloads above.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MessageHandler> &&
                                                !std::is_same_v<std::decay_t<F>, MessageInfoHandler>>>
    SubscriptionId create_sub(const std::string& topic, F&& handler, const std::string& filter,
                              const std::vector<std::string>& params) {
        if constexpr (std::is_invocable_v<F&, std::string, std::string, std::string, std::string, std::string,
                                          std::vector<uint8_t>&, const MessageInfo&>) {
            return create_sub(topic, MessageInfoHandler(std::forward<F>(handler)), filter, params);
        } else {
            return create_sub(topic, MessageHandler(std::forward<F>(handler)), filter, params);
        }
    }

    /// @brief Closes the writer opened with create_pub on `topic`: it waits for
    /// acknowledgements as the destructor does (set_leave_wait), and its subscribers see it go.
    /// Publishing on `topic` then throws NotOpened until create_pub opens it again.
    /// @param topic the topic opened with create_pub
    /// @throws VarnelError NotOpened for a topic that is not open.
    void close_pub(const std::string& topic);
    /// @brief Closes a subscription: its reader goes and its handler is not called again; a call
    /// in progress on another thread is waited for. From inside its own handler it only stops
    /// the calls, and the reader goes at the next create_sub or close_sub made outside a
    /// handler, or with the Varnel. Its id then names no subscription.
    /// @param subscription the id create_sub returned
    /// @throws VarnelError NotOpened for an unknown or already closed id.
    void close_sub(SubscriptionId subscription);

    // Matched counts, kept from Fast DDS's matched callbacks. Endpoints whose discovery data
    // says they cannot work with this bus (PeerEvent::mismatch, e.g. an XCDR2-only writer that
    // Fast DDS still reports as matched) are not counted.

    /// @brief The subscribers matched now by the writer opened with create_pub on `topic`
    /// (endpoints that cannot work with this bus, PeerEvent::mismatch, are not counted).
    /// @param topic the topic opened with create_pub
    /// @return the count
    /// @throws VarnelError NotOpened for a topic never opened with create_pub.
    size_t matched_subscribers(const std::string& topic) const;
    /// @brief The publishers matched now by that subscription's reader (mismatched ones not
    /// counted).
    /// @param subscription the id create_sub returned
    /// @return the count
    /// @throws VarnelError NotOpened for an unknown or closed id.
    size_t matched_publishers(SubscriptionId subscription) const;
    /// @brief Waits until matched_subscribers(topic) is at least `n`.
    /// @param topic the topic opened with create_pub
    /// @param n how many
    /// @param timeout how long at most
    /// @return whether it got there before `timeout`
    /// @throws VarnelError NotOpened for a topic never opened with create_pub.
    bool wait_for_subscribers(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;
    /// @brief Waits until matched_publishers(subscription) is at least `n`.
    /// @param subscription the id create_sub returned
    /// @param n how many
    /// @param timeout how long at most
    /// @return whether it got there before `timeout`
    /// @throws VarnelError NotOpened for an unknown or closed id.
    bool wait_for_publishers(SubscriptionId subscription, size_t n, std::chrono::milliseconds timeout) const;

    /// @brief How many of the matched subscribers of the writer on `topic` (as
    /// matched_subscribers counts them) have acknowledged every message published on it so far
    /// (all of them before the first message).
    /// @param topic the topic opened with create_pub
    /// @return the count
    /// @throws VarnelError NotOpened for a topic never opened with create_pub.
    size_t acknowledged_subscribers(const std::string& topic) const;
    /// @brief Waits until every matched subscriber has acknowledged every message published on
    /// `topic`.
    /// @param topic the topic opened with create_pub
    /// @param timeout how long at most
    /// @return whether that happened within `timeout`
    /// @throws VarnelError NotOpened for a topic never opened with create_pub.
    bool wait_for_acknowledgements(const std::string& topic, std::chrono::milliseconds timeout) const;

    /// @brief What that subscription has had to do about the bus (VarnelStatus.h), read at any
    /// time from any thread.
    /// @param subscription the id create_sub returned
    /// @return a copy of its counters now
    /// @throws VarnelError NotOpened for an unknown or closed id.
    SubscriptionStatus subscription_status(SubscriptionId subscription) const;
    /// @brief What the writer opened with create_pub on `topic` has had to do about its
    /// subscribers (VarnelStatus.h), read at any time from any thread.
    /// @param topic the topic opened with create_pub
    /// @return a copy of its counters now
    /// @throws VarnelError NotOpened for a topic never opened with create_pub.
    PublisherStatus publisher_status(const std::string& topic) const;
    /// @brief What the participant has had to do about its peers (VarnelStatus.h).
    /// @return a copy of its counters now
    ParticipantStatus participant_status() const;

    /// @brief How long leaving the bus (the destructor) or close_pub waits on each topic for the
    /// subscribers to acknowledge what they have not yet (2 s unless set); what is still
    /// unacknowledged then is dropped. A program stopped by its user shortens it, so that it
    /// ends at once even beside a subscriber that has stopped reading.
    /// @param wait how long on each topic
    void set_leave_wait(std::chrono::milliseconds wait);

    /// @brief Asked every 20 ms by a publish that waits for room in a full history (see
    /// publish): when it returns true, that publish gives up at once and throws
    /// VarnelError(Timeout). For a program that must stop at once on its user's signal. Set it
    /// before publishing; it is called from the publishing thread.
    /// @param interrupted asked while a publish waits; empty for none
    void set_publish_interrupt(std::function<bool()> interrupted);

    /// @brief Sends one message on a topic opened with create_pub.
    ///
    /// Blocks while the topic's reliable history is full, until its oldest sample is 2 s old:
    /// then the samples some subscriber has not acknowledged are dropped (logged once, counted
    /// in publisher_status) and the send goes on, so a subscriber that stopped reading stops
    /// no one.
    /// @param topic the topic
    /// @param source who sends it
    /// @param destination whom it is for ("" for anyone)
    /// @param kind what sort of message it is
    /// @param data the payload's first byte; may be null when `size` is 0
    /// @param size the payload's bytes
    /// @param correlation_id ties a reply to its request
    /// @param note free text
    /// @throws VarnelError NotOpened for a topic never opened; InvalidArgument for null data
    /// with `size` > 0 or more bytes than a message can carry; Timeout when set_publish_interrupt
    /// stopped the wait for room; Refused when Fast DDS refuses the sample.
    void publish(const std::string& topic, const std::string& source, const std::string& destination,
                 const std::string& kind, const void* data, uint64_t size, const std::string& correlation_id,
                 const std::string& note);

    /// @brief Calls `handler` with what is already known about peers, then with every change,
    /// from the thread that calls the LogHandler (see "Threads" above).
    /// @param handler receives the events
    /// @throws VarnelError InvalidArgument for an empty handler.
    void watch_peers(PeerHandler handler);

    /// @brief The participant's name as given to the constructor.
    /// @return the name
    const std::string& name() const;
    /// @brief The domain as given to the constructor.
    /// @return the domain
    uint32_t domain() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
