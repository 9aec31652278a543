// A subscription that reads at Fast DDS's RTPS layer, for a process that only receives on
// the topic and must keep up with many fast writers at once (bus-monitor, --record).
//
// Fast DDS 2.9.1's DataReader walks its whole history for every arriving sample, and its
// KEEP_ALL admission counts the changes a writer may still send below one it has, so that
// samples waiting behind a gap fill the history and the repair of the gap is refused for good
// (docs/decisions/recording-at-full-load.md). Under many fast writers a DataReader falls behind or
// stops. This reader has a history of its own that holds a change only while changes before
// it from the same writer are missing: each change that becomes available is copied out and
// removed at once, so the history stays near empty, nothing is refused for want of room
// (up to kMaxHeld waiting behind gaps), and every change is acknowledged as it arrives.
// Later versions: both faults unchanged up to 3.6 (docs/decisions/fastdds-workarounds.md).
// Still needed while: three raw writers at full speed into one DataReader of history 10,000
// collapse it. Tests: RtpsReader.*, tools.MonitorOutput.*.
//
// Fast DDS 2.9.1's RTPS reader itself looks up each change it hands on with a walk of the
// history from the oldest change (History::get_change), past every change another writer has
// waiting behind a gap of its own. With writers that may run far ahead of a gap (histories of
// 10,000), four at full speed made each hand-on walk tens of thousands of changes and the reader
// fell to about 30k/s, at 100 % of its receive thread, until the writers gave up on it. So the
// history (HeldBackHistory) keeps in Fast DDS's view only each writer's lowest waiting change:
// the walk passes at most one change a writer.
//
// The handler runs on a thread of the subscription's own, as on a DataReader subscription,
// fed through a bounded queue. A handler that does not keep up holds back no writer: past
// kQueueMessages (or kQueueBytes) waiting, further samples are dropped on this side and
// counted (one log line a second while it lasts, and one when it ends).
//
// The reader lives in an RTPS participant of its own (RtpsParticipant) with the Varnel's
// name, transports, discovery and lease: Fast DDS 2.9.1 gives no access to a
// DomainParticipant's RTPS participant. It tells peers whose it is (kReadsForProperty), and
// bus clients show its reader as the Varnel's own; other DDS tools see a second participant.
// There is no SQL content filter at this layer: only the "field = 'literal'" form
// (FieldFilter.h), applied here to each serialized sample before it is decoded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/SequenceNumber.h>
#include <fastdds/rtps/history/ReaderHistory.h>
#include <fastdds/rtps/reader/ReaderListener.h>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include "FloodLimits.h"
#include "VarnelStatus.h"
#include "VarnelTypes.h"
#include "endpoints/FieldFilter.h"
#include "endpoints/HandlerCall.h"
#include "endpoints/Matches.h"
#include "endpoints/WireType.h"

namespace eprosima::fastrtps::rtps {
class RTPSParticipant;
class RTPSReader;
}  // namespace eprosima::fastrtps::rtps

namespace varnel {

class PeerTracker;

// The RTPS reader's history. Fast DDS looks a change up by walking the history from its start,
// skipping other writers' changes and stopping at the first of the same writer that is not older;
// it hands on each writer's changes in order once none before them is missing. This history holds,
// of each writer, only the lowest whole change that waits behind a gap; the writer's later ones
// wait aside, in order, and the lowest of them takes its place when it is handed on and removed.
// Changes in pieces (DATA_FRAG) stay in the history as Fast DDS keeps them, with everything of
// their writer before them: Fast DDS looks them up there to add the next piece.
class HeldBackHistory : public eprosima::fastrtps::rtps::ReaderHistory {
public:
    explicit HeldBackHistory(const eprosima::fastrtps::rtps::HistoryAttributes& attributes);

    using eprosima::fastrtps::rtps::ReaderHistory::received_change;
    bool received_change(eprosima::fastrtps::rtps::CacheChange_t* change, size_t unknown_missing) override;
    using eprosima::fastrtps::rtps::ReaderHistory::remove_change_nts;
    iterator remove_change_nts(const_iterator removal, bool release = true) override;
    void writer_unmatched(const eprosima::fastrtps::rtps::GUID_t& writer,
                          const eprosima::fastrtps::rtps::SequenceNumber_t& last_notified) override;

    // Returns the changes waiting aside to the reader's pool: before the reader is removed.
    void release_held();
    // Changes waiting aside, of all writers.
    size_t held_aside() const;

private:
    using Aside =
        std::map<eprosima::fastrtps::rtps::SequenceNumber_t, eprosima::fastrtps::rtps::CacheChange_t*>;

    // Before the first change of `change`'s writer that is newer, or at the end.
    void insert_in_order(eprosima::fastrtps::rtps::CacheChange_t* change);
    // The writer's changes in the history: how many, and whether one is still in pieces.
    void count_in_history(const eprosima::fastrtps::rtps::GUID_t& writer, size_t& count,
                          bool& in_pieces) const;
    void release_aside(Aside& aside);

    std::map<eprosima::fastrtps::rtps::GUID_t, Aside> aside_;  // under the history's mutex
};

// One RTPS participant, created from the Varnel's participant QoS, removed with this object.
class RtpsParticipant {
public:
    // It announces that it reads for the participant `reads_for` (PeerTracker.h, kReadsForProperty).
    // Throws VarnelError(Refused) when Fast DDS refuses the participant.
    RtpsParticipant(uint32_t domain, const eprosima::fastdds::dds::DomainParticipantQos& qos,
                    const eprosima::fastrtps::rtps::GuidPrefix_t& reads_for);
    ~RtpsParticipant();
    RtpsParticipant(const RtpsParticipant&) = delete;
    RtpsParticipant& operator=(const RtpsParticipant&) = delete;

    eprosima::fastrtps::rtps::RTPSParticipant* get() const { return participant_; }

private:
    eprosima::fastrtps::rtps::RTPSParticipant* participant_ = nullptr;
};

class RtpsSubscription : public eprosima::fastrtps::rtps::ReaderListener {
public:
    static constexpr size_t kQueueMessages = 100000;
    static constexpr size_t kQueueBytes = 256u * 1024 * 1024;
    // Changes the history holds at most while changes before them are missing.
    static constexpr int32_t kMaxHeld = 200000;

    // `filter` (optional) is the parsed "field = 'literal'" test. `participant` must outlive
    // this object. Throws VarnelError(Refused) when Fast DDS refuses the reader.
    RtpsSubscription(RtpsParticipant& participant, std::string topic_name, std::optional<FieldTest> filter,
                     MessageInfoHandler handler, bool wants_info, LogFn log, const PeerTracker& peers);
    ~RtpsSubscription() override;
    RtpsSubscription(const RtpsSubscription&) = delete;
    RtpsSubscription& operator=(const RtpsSubscription&) = delete;

    const Matches& matches() const { return matches_; }
    // Samples dropped on this side because the handler did not keep up, in all.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Its counters so far (VarnelStatus.h): the drops for a handler that did not keep up, and
    // the samples that did not decode. No reader is renewed, and no gap is ever given up on.
    SubscriptionStatus status() const;

    // From Fast DDS's receive threads, with the reader's lock held: copies the change into the
    // queue (or counts it as dropped) and removes it from the history.
    void onNewCacheChangeAdded(eprosima::fastrtps::rtps::RTPSReader* reader,
                               const eprosima::fastrtps::rtps::CacheChange_t* const change) override;
    void onReaderMatched(eprosima::fastrtps::rtps::RTPSReader* reader,
                         eprosima::fastrtps::rtps::MatchingInfo& info) override;
    void onReaderMatched(eprosima::fastrtps::rtps::RTPSReader* reader,
                         const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;
    void on_requested_incompatible_qos(eprosima::fastrtps::rtps::RTPSReader* reader,
                                       eprosima::fastdds::dds::PolicyMask qos) override;

private:
    struct Item {
        std::vector<uint8_t> bytes;  // the serialized sample, encapsulation header included
        eprosima::fastrtps::rtps::GUID_t writer;
        int64_t sequence = 0;
        int64_t source_timestamp_ns = 0;
    };

    void matched(const eprosima::fastrtps::rtps::GUID_t& writer, bool matched);
    void dispatch_loop();
    void deliver(Item& item);
    const MessageInfo& info_of(const Item& item);

    std::string topic_name_;
    std::optional<FieldTest> filter_;
    MessageInfoHandler handler_;
    bool wants_info_;
    LogFn log_;
    const PeerTracker& peers_;
    Matches matches_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    size_t queued_bytes_ = 0;
    bool sleeping_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point drop_line_at_{};  // under mutex_
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> undecodable_{0};
    uint64_t dropped_told_ = 0;  // the thread's: dropped_ when it last said so

    std::mutex matched_mutex_;
    bool closing_ = false;  // under matched_mutex_: the destructor unmatches, and says nothing of it
    std::set<eprosima::fastrtps::rtps::GUID_t> matched_writers_;  // under matched_mutex_

    // The thread's own.
    ReceivedMessage sample_;
    eprosima::fastrtps::rtps::SerializedPayload_t payload_;
    WriterInfo writer_info_;
    WireType type_;

    std::unique_ptr<HeldBackHistory> history_;
    eprosima::fastrtps::rtps::RTPSReader* reader_ = nullptr;  // removed in the destructor
    std::thread thread_;
};

}  // namespace varnel
