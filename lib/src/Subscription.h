// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter) and a
// thread of its own that calls the handler, so calls never overlap and come in arrival order.
// The handler does not run in Fast DDS's listener: that holds the reader's lock, and a handler
// slower than the participant's lease would then hold up the participant's event thread too
// (its announcements and acknowledgements), so that peers drop it and what they send
// meanwhile is lost. Off the listener, a slow handler only lets the reader's history fill,
// and reliable writers wait: nothing is lost.
//
// The thread takes the samples into a queue of the subscription's own and calls the handler
// from there. A receive-only subscription (for a process that publishes nothing on the topic,
// such as a recorder) has its listener take each sample as it arrives, into a larger queue,
// in front of a reader history of a tenth of the usual: Fast DDS 2.9.1 walks everything its
// reader holds for each sample that arrives, so a reader whose history has filled by a few
// thousand falls further behind with every sample (README, Recording). Not for a process with
// a writer of the topic: Fast DDS delivers within the process at once, and a reader history
// smaller than the writer's can then fill with samples behind one that is missing, after which
// it refuses that one's repair for good.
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
// A handler that does not return at all is another matter: see room_for_one.
#pragma once

#include "LogLine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "Matches.h"
#include "Varnel.h"
#include "WireType.h"

namespace varnel {

class PeerTracker;

class Subscription : public eprosima::fastdds::dds::DataReaderListener {
public:
    // Creates the reader on `topic` (a Topic or ContentFilteredTopic that the caller keeps
    // alive until this object is gone). Throws VarnelError when Fast DDS refuses.
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* topic, std::string topic_name,
                 MessageInfoHandler handler, bool wants_info, bool receive_only, LogFn log,
                 const PeerTracker& peers);
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const Matches& matches() const { return matches_; }

    // on_data_available takes what the reader holds into the queue when the subscription
    // takes on arrival or sheds for a stuck handler, else wakes the thread to take it;
    // on_sample_rejected (a full history) takes, which is when a stuck handler's queue begins
    // to shed.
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
    // What the reader's history holds, and the queue behind it: together what a subscription
    // holds for a handler that does not keep up before writers wait. The default's queue only
    // hands the thread's takes over; a receive-only one's holds most of it (see above).
    struct Holding {
        int32_t reader_history;
        size_t queue_limit;
        bool take_on_arrival;  // in the listener; else the thread takes
    };
    static constexpr Holding kDefault{10000, 64, false};
    static constexpr Holding kReceiveOnly{1000, 9000, true};
    // What a stuck handler's queue keeps, the newest, once it has begun to drop.
    static constexpr size_t kStuckKeep = 1024;

private:
    using GUID = eprosima::fastrtps::rtps::GUID_t;
    using Clock = std::chrono::steady_clock;

    // A reader and what takes from it. Kept until the subscription is gone or the next
    // renewal: a listener call may still hold it after the reader was retired.
    struct Slot {
        eprosima::fastdds::dds::DataReader* reader = nullptr;
        uint64_t generation = 0;  // later readers have higher ones
        // One taker at a time, so that the queue keeps the reader's order. Listener calls
        // only try it (they hold the reader's lock, which the holder may be waiting for) and
        // set `wanted`, so that the holder takes again.
        std::mutex take;
        std::atomic<bool> wanted{false};
        bool retired = false;  // under `take`: nothing more is taken from it
    };
    struct Queued {
        ReceivedMessage sample;
        eprosima::fastdds::dds::SampleInfo info;
        uint64_t generation = 0;
        uint64_t ticket = 0;  // its place among everything queued
    };

    std::unique_ptr<Slot> make_slot();
    Slot* slot_for(const eprosima::fastdds::dds::DataReader* reader);  // with mutex_ held
    // Takes what the slot's reader holds while the queue has room; returns at once when
    // another thread is taking from it (that one takes again).
    void pump(Slot& slot);
    // With slot.take held. `force`: past the queue's limit (the rest of a reader that goes).
    void take_all(Slot& slot, bool force);
    // With mutex_ held: whether one more sample may be queued. When the handler has not
    // returned for kStuckHandlerMs and the queue is full, drops its oldest, counted in the
    // log, down to the newest kStuckKeep, and goes on so with every sample that comes until
    // it returns. Otherwise a full queue, then the reader's history, would refuse what comes
    // and stop acknowledging, and every heartbeat would bring repairs of what it refused:
    // they keep the writers busy and fill their shared-memory segments (the node's writes
    // took 1-18 ms instead of 0.13 beside such a subscriber). Dropping keeps acknowledging;
    // a handler that returns, however slowly, keeps the flow control.
    bool room_for_one();
    void drop_oldest();           // with mutex_ held
    void recycle(Queued&& item);  // with mutex_ held: into spare_, if it has room
    void dispatch_loop();
    void deliver(Queued& item, bool overlap, bool old);
    // On the dispatch thread: starts a renewal, or ends one that has run its course.
    void renew_step(std::unique_lock<std::mutex>& lock);
    void retire_old_reader();
    void retire(Slot& slot);  // takes nothing more from it and deletes its reader
    const MessageInfo& info_of(const eprosima::fastdds::dds::SampleInfo& sample);

    eprosima::fastdds::dds::Subscriber* subscriber_;
    eprosima::fastdds::dds::TopicDescription* topic_;
    std::string topic_name_;
    MessageInfoHandler handler_;
    bool wants_info_;  // false: a MessageHandler, which has no use for the MessageInfo
    const Holding holding_;
    LogFn log_;
    const PeerTracker& peers_;
    Matches matches_;
    MessageInfo info_;  // of the last sample; its texts are kept while the writer stays the same
    eprosima::fastrtps::rtps::GUID_t info_writer_;
    // The writers whose participant's name info_of has waited for (cleared when it grows past
    // kNameWaitsKept: a peer making writer after writer costs one more wait each at most).
    std::set<eprosima::fastrtps::rtps::GUID_t> waited_for_name_;
    static constexpr size_t kNameWaitsKept = 4096;
    static constexpr std::chrono::milliseconds kNameWait{500};

    std::mutex mutex_;
    std::condition_variable wake_;
    // The readers (under mutex_; the dispatch thread, which alone changes them, reads them
    // without it). Listener calls of a reader not yet here leave its samples to `pending_`.
    std::unique_ptr<Slot> slot_;
    std::unique_ptr<Slot> old_slot_;      // while a renewal overlaps
    std::unique_ptr<Slot> retired_slot_;  // the last one retired
    uint64_t generations_ = 0;
    std::deque<Queued> queue_;
    std::vector<Queued> spare_;  // delivered items, whose buffers keep their capacity
    uint64_t queued_ = 0;        // tickets given
    uint64_t overlap_tail_ = 0;  // the last ticket queued before a renewal's old reader went
    bool left_behind_ = false;   // the queue was full: samples may wait in a reader
    bool pending_ = false;       // samples may wait in a reader: the thread takes them
    bool sleeping_ = false;      // the thread waits for wake_: only then is a notification needed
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
    // While a renewal's samples are delivered (dispatch thread only): the last sequence number
    // handed on per publisher, and the publishers the old reader delivered from that the new
    // one has not.
    std::map<GUID, int64_t> last_sequence_;
    std::set<GUID> awaiting_new_;
    std::set<GUID> heard_new_;
    std::thread thread_;  // started once slot_ is set, stopped before the reader goes

    std::atomic<uint64_t> returned_{0};  // handler calls that returned
    // room_for_one's, under mutex_: when it last saw returned_ change.
    uint64_t returned_seen_ = 0;
    bool shedding_ = false;  // dropping down to the newest kStuckKeep, until the handler returns
    Clock::time_point progress_at_ = Clock::now();
    Clock::time_point drop_line_at_;    // when drop_oldest last logged
    std::atomic<uint64_t> dropped_{0};  // for a stuck handler, in all
    uint64_t dropped_told_ = 0;         // the thread's: dropped_ when it last said so
};

}  // namespace varnel
