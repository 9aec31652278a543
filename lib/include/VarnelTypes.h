/// @file
/// @brief The types of the bus client's interface: its error, what it says about a delivered
/// sample and about peers, the handlers it calls and a subscription's options. Varnel.h (the
/// client itself, and its threading contract) includes this; the library's own files include
/// only this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VarnelExport.h"

/// @brief Receives one log text per event: the client's own (joined, publisher/subscription
/// opened, peers matched and lost, dropped samples) and Fast DDS's warnings and errors.
///
/// Lines a peer can cause are held back by kind (a budget per kind a second and one for all
/// kinds), and what was held back is counted in one line a second later. The texts may carry
/// what peers sent: escape them (VarnelEscape.h) before they reach a terminal.
using LogHandler = std::function<void(const std::string& text)>;

/// @brief One call per delivered message: source, destination, kind, correlation_id, note,
/// and exactly the payload bytes that were published (the handler may keep them by moving).
using MessageHandler =
    std::function<void(std::string source, std::string destination, std::string kind,
                       std::string correlation_id, std::string note, std::vector<uint8_t>& payload)>;

/// @brief What the bus says about one delivered sample, beside the message itself.
struct MessageInfo {
    std::string writer_guid;  ///< the writer's full GUID, "01.0f.a3.….00.00.00.00|0.0.1.3" (prefix|entity)
    std::string writer_guid_prefix;   ///< its participant's GUID prefix, "01.0f.a3.….00.00.00.00"
    std::string writer_participant;   ///< the writer's participant name; "" while not yet known
    uint64_t sequence = 0;            ///< the writer's sequence number of this sample (from 1)
    int64_t source_timestamp_ns = 0;  ///< the writer's clock, ns since the epoch (0 if none)
};

/// @brief As MessageHandler, with what the bus says about the sample.
using MessageInfoHandler = std::function<void(std::string source, std::string destination, std::string kind,
                                              std::string correlation_id, std::string note,
                                              std::vector<uint8_t>& payload, const MessageInfo& info)>;

/// @brief How a subscription reads.
enum class VarnelReaderKind {
    /// The default: a Fast DDS DataReader. A slow handler makes reliable writers wait (see
    /// "Threads" in Varnel.h), and one stuck with a full history has the oldest samples dropped
    /// (SubscriptionOptions::stuck_after).
    DataReader,
    /// For a process that only receives on the topic and must keep up with many fast writers
    /// (bus-monitor). A reader at Fast DDS's RTPS layer hands each sample on as it becomes
    /// available and keeps none, in a second participant of the bus client's name (peers see
    /// two). A handler that falls 100,000 samples behind has further ones dropped on this side,
    /// logged and counted (SubscriptionStatus::dropped_for_stuck_handler): no writer ever waits
    /// for it. The filter can only be the form "field = 'literal'" (or "field = %0"); with any
    /// other the subscription reads through a DataReader, and the log says so. Reader renewal
    /// (a publisher that came back stuck) is the DataReader's only.
    Rtps,
};

namespace varnel {

/// @brief How a subscription selects its messages and holds them for its handler. The defaults
/// admit every message, with the history and stuck time every subscription had before they
/// could be chosen.
struct SubscriptionOptions {
    /// @brief The history that `history` defaults to.
    static constexpr std::size_t kDefaultHistory = 10000;
    /// @brief The smallest history. A stuck handler's subscription counts its history as full
    /// 1,024 samples before the end and then drops down to the newest 1,024: a smaller history
    /// would leave it nothing between the two.
    static constexpr std::size_t kMinHistory = 2048;
    /// @brief The largest history. Fast DDS 2.9.1's DataReader walks everything it holds for
    /// each arriving sample, so a deep history that fills costs every later sample.
    static constexpr std::size_t kMaxHistory = 100000;
    /// @brief The time `stuck_after` defaults to.
    static constexpr std::chrono::milliseconds kDefaultStuckAfter{1000};
    /// @brief The longest stuck time: below the 2 s after which a writer gives up on a subscriber
    /// that acknowledges nothing, so that a stuck handler is dealt with on its own side first.
    static constexpr std::chrono::milliseconds kMaxStuckAfter{1999};

    /// A DDS SQL expression on the text fields, e.g. "dest = %0"; "" admits everything.
    std::string filter{};
    /// Fill %0, %1, … of the filter; SQL literals themselves, quotes included: "'svc'".
    std::vector<std::string> parameters{};
    /// How it reads. VarnelReaderKind::Rtps keeps no history (`history` and `stuck_after` do
    /// not apply to it): it drops on this side, counted in its status, when the handler falls
    /// 100,000 samples behind, and takes only a filter of the form "field = 'literal'" (or
    /// "field = %0"): with any other it reads through a DataReader, and the log says so.
    VarnelReaderKind reader = VarnelReaderKind::DataReader;
    /// Samples the reader holds for the handler, from kMinHistory to kMaxHistory. While it is
    /// full the reader stops acknowledging and reliable writers wait for it (up to their 2 s).
    std::size_t history = kDefaultHistory;
    /// How long the handler may go without returning while the history is full before the
    /// oldest samples are dropped (counted in SubscriptionStatus::dropped_for_stuck_handler),
    /// so that the publishers go on: from 1 ms to kMaxStuckAfter. A handler that returns, however
    /// slowly, loses nothing.
    std::chrono::milliseconds stuck_after = kDefaultStuckAfter;
};

}  // namespace varnel

/// @brief The one error type: what() names the operation, the topic and the reason; kind()
/// says which sort of failure it was, for callers that act on it.
class VARNEL_API VarnelError : public std::runtime_error {
public:
    /// @brief Which sort of failure it was.
    enum class Kind {
        InvalidArgument,  ///< the caller's arguments or environment cannot work (bad filter, bad domain, …)
        NotOpened,        ///< a topic never opened with create_pub, an unknown subscription, a closed handle
        Timeout,          ///< a publish waiting for room was interrupted (set_publish_interrupt)
        Refused,          ///< Fast DDS refused an entity or a sample
        Security,         ///< the participant could not be created with its DDS Security settings
    };
    /// @brief An error of `kind` whose what() is `what`.
    /// @param kind which sort of failure it was
    /// @param what the operation, the topic and the reason, for people
    VarnelError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    /// @brief Which sort of failure it was.
    /// @return the kind given to the constructor
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// @brief What the built-in discovery data says about other participants on the bus. Every
/// text in it comes from the peer: escape it (VarnelEscape.h) before it reaches a terminal.
struct PeerEvent {
    /// @brief What changed.
    enum class Kind { ParticipantJoined, ParticipantLeft, WriterFound, WriterLost, ReaderFound, ReaderLost };
    Kind kind;                  ///< what changed
    std::string participant;    ///< the peer's participant name ("" when not yet known)
    std::string guid;           ///< participant GUID prefix, or endpoint GUID for writers and readers
    std::string topic;          ///< writers and readers only
    std::string type_name;      ///< writers and readers only
    std::string reason;         ///< ParticipantLeft: "lease expired" or "left"
    std::string guid_prefix{};  ///< the participant's GUID prefix, for every kind of event
    // Writers and readers only:
    std::string reliability{};  ///< writers and readers: "reliable" or "best effort"
    std::string
        durability{};  ///< writers and readers: "volatile", "transient local", "transient", "persistent"
    std::string
        data_representation{};  ///< writers and readers: "XCDR1", "XCDR2" or "XCDR1, XCDR2" (as offered)
    /// Writers and readers: "" when the endpoint can match this bus's endpoints of the topic;
    /// else why not, for people: e.g. "writes XCDR2 only, which this bus cannot read", "type
    /// 'Foo' is not varnel::Message", "best effort".
    std::string mismatch{};
};
/// @brief Receives peer events (Varnel::watch_peers), on the thread that calls the LogHandler.
using PeerHandler = std::function<void(const PeerEvent& event)>;
