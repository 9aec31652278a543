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

class VARNEL_API Varnel {
public:
    // Names one subscription of this Varnel (from 1; ids are not reused).
    using SubscriptionId = std::size_t;

    // Joins the bus as one participant called `name` in DDS domain `domain`.
    // `lease_ms` is the participant's lease: peers declare this node gone when
    // they hear nothing from it for that long (announcements go out every third of it).
    // Scope: this host only, unless VARNEL_SCOPE=network (see README).
    // With VARNEL_SECURITY=DIR, DDS Security with the identity of `name` in the keystore DIR
    // (see README, "Secured bus"); a missing or invalid identity throws VarnelError(Security).
    // Throws VarnelError for a domain or lease that Fast DDS cannot take, and InvalidArgument for a
    // name of 0 or more than 251 bytes (peers would never discover it).
    Varnel(uint32_t domain, uint16_t lease_ms, std::string name, LogHandler log);
    // The same with the lease as a duration: from 1 ms to 65,535 ms, else InvalidArgument.
    Varnel(uint32_t domain, std::chrono::milliseconds lease, std::string name, LogHandler log);
    ~Varnel();

    Varnel(const Varnel&) = delete;
    Varnel& operator=(const Varnel&) = delete;

    // Opens a writer on `topic`. Opening the same topic again changes nothing. Throws
    // VarnelError(InvalidArgument) for a topic name of 0 or more than 251 bytes.
    void create_pub(const std::string& topic);

    // Subscribes `handler` to `topic`. `filter` is a DDS SQL expression on the message
    // fields, e.g. "dest = 'test_Service'"; "" admits everything. `params` fill %0, %1, …
    // and are SQL literals themselves, quotes included: "'test_Service'".
    // Returns the subscription's id; throws VarnelError(InvalidArgument) for an empty handler or
    // a filter Fast DDS does not take, a topic name of 0 or more than 251 bytes, more than 100
    // parameters or one over 255 bytes, or a filter whose discovery data would pass 64 KiB.
    SubscriptionId create_sub(const std::string& topic, MessageHandler handler, const std::string& filter,
                              const std::vector<std::string>& params);
    // The same, with a MessageInfo for each message.
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler, const std::string& filter,
                              const std::vector<std::string>& params);
    // How a subscription reads (VarnelTypes.h, VarnelReaderKind): chosen with the overload below,
    // or with varnel::SubscriptionOptions::reader.
    using ReaderKind = VarnelReaderKind;
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler, const std::string& filter,
                              const std::vector<std::string>& params, ReaderKind kind);
    // The same with every option (VarnelTypes.h): besides the above, the history and the stuck
    // handler's time, each InvalidArgument outside its limits.
    SubscriptionId create_sub(const std::string& topic, MessageInfoHandler handler,
                              const varnel::SubscriptionOptions& options);
    // Any other callable (a lambda) goes to the overload it can be called as: with the
    // MessageInfo when it takes one. Without this a generic lambda would fit both.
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

    // Closes the writer opened with create_pub on `topic`: it waits for acknowledgements as the
    // destructor does (set_leave_wait), and its subscribers see it go. Publishing on `topic`
    // then throws NotOpened until create_pub opens it again. Throws VarnelError(NotOpened) for
    // a topic that is not open.
    void close_pub(const std::string& topic);
    // Closes a subscription: its reader goes and its handler is not called again; a call in
    // progress on another thread is waited for. From inside its own handler it only stops the
    // calls, and the reader goes at the next create_sub or close_sub made outside a handler, or
    // with the Varnel. Its id then names no subscription. Throws VarnelError(NotOpened) for an
    // unknown or already closed id.
    void close_sub(SubscriptionId subscription);

    // Matched counts, kept from Fast DDS's matched callbacks. Endpoints whose discovery data
    // says they cannot work with this bus (PeerEvent::mismatch, e.g. an XCDR2-only writer that
    // Fast DDS still reports as matched) are not counted.
    // The current count of subscribers matched by the writer opened with create_pub on `topic`.
    size_t matched_subscribers(const std::string& topic) const;
    // The current count of publishers matched by that subscription's reader.
    size_t matched_publishers(SubscriptionId subscription) const;
    // Wait until the count is at least n; return whether it got there before the timeout.
    bool wait_for_subscribers(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_publishers(SubscriptionId subscription, size_t n, std::chrono::milliseconds timeout) const;
    // All four throw VarnelError(NotOpened) for a topic never opened with create_pub / an unknown id.

    // Acknowledgements on the writer opened with create_pub on `topic`: how many of its matched
    // subscribers (as matched_subscribers counts them) have acknowledged every message published
    // on it so far (all of them before the first message).
    size_t acknowledged_subscribers(const std::string& topic) const;
    // Waits until every matched subscriber has acknowledged every message published on `topic`;
    // returns whether that happened within `timeout`.
    bool wait_for_acknowledgements(const std::string& topic, std::chrono::milliseconds timeout) const;
    // Both throw VarnelError(NotOpened) for a topic never opened with create_pub.

    // Counters of what the endpoints have had to do about the bus (VarnelStatus.h), read at any
    // time from any thread. subscription_status throws VarnelError(NotOpened) for an unknown id,
    // publisher_status for a topic never opened with create_pub.
    SubscriptionStatus subscription_status(SubscriptionId subscription) const;
    PublisherStatus publisher_status(const std::string& topic) const;
    ParticipantStatus participant_status() const;

    // How long leaving the bus (the destructor) waits on each topic for the subscribers to
    // acknowledge what they have not yet (default 2 s); what is still unacknowledged then is
    // dropped. A program stopped by its user shortens it, so that it ends at once even beside a
    // subscriber that has stopped reading.
    void set_leave_wait(std::chrono::milliseconds wait);

    // Asked every 20 ms by a publish that waits for room in a full history (see publish): when it
    // returns true, that publish gives up at once and throws VarnelError(Timeout). For a program
    // that must stop at once on its user's signal. Set it before publishing; it is called from
    // the publishing thread.
    void set_publish_interrupt(std::function<bool()> interrupted);

    // Sends `size` bytes from `data` on a topic opened with create_pub. Blocks while the
    // topic's reliable history is full, until its oldest sample is 2 s old: then the samples
    // some subscriber has not acknowledged are dropped (logged once) and the send goes on, so
    // a subscriber that stopped reading stops no one. Throws VarnelError: NotOpened for a topic never opened,
    // InvalidArgument for null data with size > 0 or a size no message can carry, Refused when Fast DDS
    // refuses the sample.
    void publish(const std::string& topic, const std::string& source, const std::string& destination,
                 const std::string& kind, const void* data, uint64_t size, const std::string& correlation_id,
                 const std::string& note);

    // Calls `handler` with what is already known about peers, then with every change, from
    // the thread that calls the LogHandler (see "Threads" above). Throws
    // VarnelError(InvalidArgument) for an empty handler.
    void watch_peers(PeerHandler handler);

    // The participant's name and domain as given to the constructor.
    const std::string& name() const;
    uint32_t domain() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
