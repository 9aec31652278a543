// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter) and a
// thread of its own that takes each sample and calls the handler, so calls never overlap
// and come in arrival order. The handler does not run in Fast DDS's listener: that holds
// the reader's lock, and a handler slower than the participant's lease would then hold up
// the participant's event thread too (its announcements and acknowledgements), so that
// peers drop it and what they send meanwhile is lost. Off the listener, a slow handler
// only lets the reader's history fill, and reliable writers wait: nothing is lost.
//
// Two faults of Fast DDS 2.9.1 are worked around beside the reader: a publisher that came
// back and stays silent has the reader renewed (workarounds/ReaderRenewal.h), and a handler
// that does not return at all has the oldest samples dropped (workarounds/StuckHandlerShedding.h).
#pragma once

#include "FloodLimits.h"
#include "endpoints/HandlerCall.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "VarnelStatus.h"
#include "VarnelTypes.h"
#include "endpoints/Idle.h"
#include "endpoints/ListenerCpu.h"
#include "endpoints/Matches.h"
#include "endpoints/Qos.h"
#include "endpoints/SampleBatch.h"
#include "endpoints/WireType.h"
#include "workarounds/ReaderRenewal.h"
#include "workarounds/StuckHandlerShedding.h"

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
    // on_sample_rejected also make room while the handler is stuck (StuckHandlerShedding).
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

private:
    using GUID = eprosima::fastrtps::rtps::GUID_t;
    using Clock = std::chrono::steady_clock;

    eprosima::fastdds::dds::DataReader* make_reader();
    void dispatch_loop();
    // Where the thread parks: on the listener's CPU (true) or anywhere in its own set.
    void follow_listener(bool listener);
    // Takes what `reader` holds, a batch at a time; `old` marks the reader being replaced.
    void drain(eprosima::fastdds::dds::DataReader* reader, bool old);
    // Hands one taken sample to the handler, unless the other reader of a renewal did already.
    void deliver(ReceivedMessage& sample, const eprosima::fastdds::dds::SampleInfo& info, bool old);
    // On the dispatch thread: starts a renewal, or ends one that has run its course.
    void renew_step(std::unique_lock<std::mutex>& lock);
    void retire_old_reader();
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
    ListenerCpu listener_cpu_;  // where the thread parks (ListenerCpu.h)
    std::mutex mutex_;
    std::condition_variable wake_;
    // Set by the listener without mutex_ (the thread may be polling it); the thread parks
    // under mutex_ after setting sleeping_, and the listener takes mutex_ to notify when it
    // sees sleeping_ after setting pending_: one of the two always sees the other's store.
    std::atomic<bool> pending_{false};   // samples may be waiting in the reader
    std::atomic<bool> sleeping_{false};  // the thread waits for wake_: only then is a notification needed
    bool stopping_ = false;
    // Which publishers came back and when to renew (under mutex_, but for its overlap part,
    // which is the dispatch thread's).
    ReaderRenewal renewal_;
    std::thread thread_;  // started once reader_ is set, stopped before the reader goes

    StuckHandlerShedding shedding_;
    // status()'s other counters, counted where each is logged.
    std::atomic<uint64_t> renewals_{0}, undecodable_{0}, lost_samples_{0};
};

}  // namespace varnel
