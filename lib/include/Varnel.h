// Varnel: a small publish/subscribe bus client on eProsima Fast DDS.
//
// Every topic carries one message type (idl/varnel_message.idl): source, dest, kind,
// correlation_id, note and an opaque byte payload. Delivery is reliable and in order
// per writer; nothing is dropped while both sides are up (see README, "Wire contract").
//
// Threads: each subscription calls its handler from a thread of its own, so handler calls
// of one subscription never overlap and come in arrival order; handlers of different
// subscriptions can run at the same time.
// Calls of the LogHandler never overlap. A handler may publish, but must not call
// create_pub or create_sub, nor destroy the Varnel. A slow handler delays delivery to it,
// and reliable writers wait; nothing is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// libvarnel.so is built with hidden visibility; what is marked here is its whole interface.
#ifndef VARNEL_API
#define VARNEL_API __attribute__((visibility("default")))
#endif

// Receives one log text per event: the client's own (joined, publisher/subscription
// opened, peers matched and lost, dropped samples) and Fast DDS's warnings and errors.
using LogHandler = std::function<void(const std::string& text)>;

// One call per delivered message: source, destination, kind, correlation_id, note,
// and exactly the payload bytes that were published.
using MessageHandler =
    std::function<void(std::string source, std::string destination, std::string kind,
                       std::string correlation_id, std::string note, std::vector<uint8_t>& payload)>;

// The one error type: the message names the operation, the topic and the reason.
class VARNEL_API VarnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the built-in discovery data says about other participants on the bus.
struct PeerEvent {
    enum class Kind { ParticipantJoined, ParticipantLeft, WriterFound, WriterLost, ReaderFound, ReaderLost };
    Kind kind;
    std::string participant;  // the peer's participant name ("" when not yet known)
    std::string guid;         // participant GUID prefix, or endpoint GUID for writers and readers
    std::string topic;        // writers and readers only
    std::string type_name;    // writers and readers only
    std::string reason;       // ParticipantLeft: "lease expired" or "left"
};
using PeerHandler = std::function<void(const PeerEvent& event)>;

class VARNEL_API Varnel {
public:
    // Joins the bus as one participant called `name` in DDS domain `domain`.
    // `lease_ms` is the participant's lease: peers declare this node gone when
    // they hear nothing from it for that long (announcements go out every third of it).
    // Scope: this host only, unless VARNEL_SCOPE=network (see README).
    // Throws VarnelError for a domain or lease that Fast DDS cannot take.
    Varnel(uint32_t domain, uint16_t lease_ms, std::string name, LogHandler log);
    ~Varnel();

    Varnel(const Varnel&) = delete;
    Varnel& operator=(const Varnel&) = delete;

    // Opens a writer on `topic`. Opening the same topic again changes nothing.
    void create_pub(const std::string& topic);

    // Subscribes `handler` to `topic`. `filter` is a DDS SQL expression on the message
    // fields, e.g. "dest = 'test_Service'"; "" admits everything. `params` fill %0, %1, …
    // and are SQL literals themselves, quotes included: "'test_Service'".
    void create_sub(const std::string& topic, MessageHandler handler, const std::string& filter,
                    const std::vector<std::string>& params);

    // Sends `size` bytes from `data` on a topic opened with create_pub. Blocks while
    // the topic's reliable history is full; throws VarnelError if it stays full for
    // the writer's blocking time, for a topic never opened, or for null data with size > 0.
    void publish(const std::string& topic, const std::string& source, const std::string& destination,
                 const std::string& kind, const void* data, uint64_t size, const std::string& correlation_id,
                 const std::string& note);

    // Calls `handler` with what is already known about peers, then with every change.
    // The handler runs on Fast DDS's discovery thread; it must not call into this Varnel.
    void watch_peers(PeerHandler handler);

    // The participant's name and domain as given to the constructor.
    const std::string& name() const;
    uint32_t domain() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
