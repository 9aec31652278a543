// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter) and a
// thread of its own that takes each sample and calls the handler, so calls never overlap
// and come in arrival order. The handler does not run in Fast DDS's listener: that holds
// the reader's lock, and a handler slower than the participant's lease would then hold up
// the participant's event thread too (its announcements and acknowledgements), so that
// peers drop it and what they send meanwhile is lost. Off the listener, a slow handler
// only lets the reader's history fill, and reliable writers wait: nothing is lost.
//
// A publisher that comes back after this side lost it (its lease ran out, or a discovery
// server passed its loss on) may still hold its state for this reader from before, when its
// side never lost this one (a discovery server's client does not watch its peers' leases):
// Fast DDS 2.9.1 then ignores the requests of the reader's fresh state for samples it counts
// as acknowledged already, sends no gap for them, and the reader delivers nothing from that
// publisher again until its history drops them. When a publisher that came back has
// delivered nothing for kStuckMs, the subscription renews its reader: a new DataReader,
// which every publisher meets as new, beside the old one until the publishers that the old
// one still delivers from have reached the new one too (at most kRenewOverlapMs); samples
// that both deliver go to the handler once. Only then, and each renewal waits twice as long
// after the last one (from kRenewGapMs up to kRenewGapMaxMs): on a starved bus of 200 hosts
// leases run out all the time, publishers that come back stay silent for seconds, and every
// renewal is a new reader for every writer to match.
//
// A handler that does not return at all is another matter: see make_room_if_stuck.
#pragma once

#include "HandlerCall.h"
#include "LogLine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "Idle.h"
#include "Matches.h"
#include "Qos.h"
#include "SampleBatch.h"
#include "VarnelStatus.h"
#include "VarnelTypes.h"
#include "WireType.h"

namespace varnel {

class PeerTracker;

class Subscription : public eprosima::fastdds::dds::DataReaderListener {
public:
    // Creates the reader on `topic` (a Topic or ContentFilteredTopic that the caller keeps
    // alive until this object is gone). Throws VarnelError when Fast DDS refuses.
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* topic, std::string topic_name,
                 MessageInfoHandler handler, bool wants_info, LogFn log, const PeerTracker& peers,
                 const ReaderHold& hold = ReaderHold{});
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const Matches& matches() const { return matches_; }
    // Its counters so far (VarnelStatus.h).
    SubscriptionStatus status() const;

    // Marks samples waiting, and wakes the thread only if it is parked (Idle.h). Both this and
    // on_sample_rejected also make room while the handler is stuck (make_room_if_stuck).
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader* reader,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;
    void on_sample_lost(eprosima::fastdds::dds::DataReader* reader,
                        const eprosima::fastdds::dds::SampleLostStatus& status) override;
    void on_sample_rejected(eprosima::fastdds::dds::DataReader* reader,
                            const eprosima::fastdds::dds::SampleRejectedStatus& status) override;
    void on_requested_incompatible_qos(
        eprosima::fastdds::dds::DataReader* reader,
        const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) override;

    // How long the old reader stays beside a renewed one at most, and how long a renewal waits
    // for more publishers to come back (after a heal they come back within a second or two).
    // The old one stays at least kRenewMinOverlapMs, so that publishers that send rarely have
    // met the new one too before it goes.
    static constexpr int kRenewOverlapMs = 10000;
    static constexpr int kRenewMinOverlapMs = 3000;
    static constexpr int kStuckMs = 5000;
    static constexpr int kRenewGapMs = 30000;
    static constexpr int kRenewGapMaxMs = 600000;
    // Publishers lost and remembered for a renewal when they come back; the oldest are forgotten.
    static constexpr size_t kLostRemembered = 4096;

private:
    using GUID = eprosima::fastrtps::rtps::GUID_t;
    using Clock = std::chrono::steady_clock;

    eprosima::fastdds::dds::DataReader* make_reader();
    void dispatch_loop();
    // Takes what `reader` holds, a batch at a time; `old` marks the reader being replaced.
    void drain(eprosima::fastdds::dds::DataReader* reader, bool old);
    // Hands one taken sample to the handler, unless the other reader of a renewal did already.
    void deliver(ReceivedMessage& sample, const eprosima::fastdds::dds::SampleInfo& info, bool old);
    // On the dispatch thread: starts a renewal, or ends one that has run its course.
    void renew_step(std::unique_lock<std::mutex>& lock);
    void retire_old_reader();
    // When the handler has not returned for kStuckHandlerMs and the history is full (or has
    // `refused` a sample), takes the oldest samples and drops them, counted in the log, down to
    // the newest kStuckKeep, and goes on so with every sample that comes until it returns. A
    // full history refuses what comes and stops acknowledging, and every heartbeat then brings
    // repairs of what it refused: they keep the writers busy and fill their shared-memory
    // segments (the node's writes took 1-18 ms instead of 0.13 beside such a subscriber).
    // Dropping keeps acknowledging instead; a handler that returns, however slowly, keeps the
    // history's flow control.
    void make_room_if_stuck(eprosima::fastdds::dds::DataReader* reader, bool refused);
    bool drop_oldest(eprosima::fastdds::dds::DataReader* reader);  // false: nothing to take
    const MessageInfo& info_of(const eprosima::fastdds::dds::SampleInfo& sample);

    eprosima::fastdds::dds::Subscriber* subscriber_;
    eprosima::fastdds::dds::TopicDescription* topic_;
    std::string topic_name_;
    MessageInfoHandler handler_;
    bool wants_info_;  // false: a MessageHandler, which has no use for the MessageInfo
    LogFn log_;
    const PeerTracker& peers_;
    const ReaderHold hold_;  // the reader's history and the handler's stuck time
    Matches matches_;
    WriterInfo writer_info_;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
    eprosima::fastdds::dds::DataReader* old_reader_ = nullptr;  // while a renewal overlaps
    SampleBatch batch_;  // reused: its buffers keep their capacity from one take to the next

    // How the thread waits between samples (the one place for that setting; Idle.h).
    IdlePlanner idle_{IdleSettings::from_environment()};
    std::mutex mutex_;
    std::condition_variable wake_;
    // Set by the listener without mutex_ (the thread may be polling it); the thread parks
    // under mutex_ after setting sleeping_, and the listener takes mutex_ to notify when it
    // sees sleeping_ after setting pending_: one of the two always sees the other's store.
    std::atomic<bool> pending_{false};   // samples may be waiting in the reader
    std::atomic<bool> sleeping_{false};  // the thread waits for wake_: only then is a notification needed
    bool stopping_ = false;
    // Publishers that came back and have delivered nothing since, with when they came back;
    // `suspects_` (atomic) tells the dispatch thread, without the lock, that there are any.
    std::map<GUID, Clock::time_point> came_back_;
    std::atomic<bool> suspects_{false};
    Clock::time_point next_renewal_{};  // none before this
    int renew_gap_ms_ = kRenewGapMs;
    Clock::time_point overlap_since_;  // when the current one started
    // The publishers each reader has matched, and how many readers match each (under mutex_):
    // the log and matches_ follow the union, so that a renewal shows no losses or matches.
    std::map<const eprosima::fastdds::dds::DataReader*, std::set<GUID>> matched_by_;
    std::map<GUID, int> readers_matching_;
    std::set<GUID> lost_;
    std::deque<GUID> lost_order_;
    // During an overlap (dispatch thread only): the last sequence number handed on per
    // publisher, and the publishers the old reader delivered from that the new one has not.
    std::map<GUID, int64_t> last_sequence_;
    std::set<GUID> awaiting_new_;
    std::set<GUID> heard_new_;
    std::thread thread_;  // started once reader_ is set, stopped before the reader goes

    std::atomic<uint64_t> returned_{0};  // handler calls that returned
    // make_room_if_stuck's, under room_mutex_: when it last saw returned_ change.
    std::mutex room_mutex_;
    uint64_t returned_seen_ = 0;
    bool shedding_ = false;  // dropping down to the newest kStuckKeep, until the handler returns
    std::chrono::steady_clock::time_point progress_at_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drop_line_at_;  // when drop_oldest last logged
    ReceivedMessage dropped_sample_;
    std::atomic<uint64_t> dropped_{0};  // by the listener, in all
    uint64_t dropped_told_ = 0;         // the thread's: dropped_ when it last said so
    // The rest of status(), counted where each is logged.
    std::atomic<uint64_t> renewals_{0}, undecodable_{0}, lost_samples_{0};
};

}  // namespace varnel
