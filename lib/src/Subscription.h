// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter) and a
// thread of its own that takes each sample and calls the handler, so calls never overlap
// and come in arrival order. The handler does not run in Fast DDS's listener: that holds
// the reader's lock, and a handler slower than the participant's lease would then hold up
// the participant's event thread too (its announcements and acknowledgements), so that
// peers drop it and what they send meanwhile is lost. Off the listener, a slow handler
// only lets the reader's history fill, and reliable writers wait: nothing is lost.
#pragma once

#include "LogLine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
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
                 MessageInfoHandler handler, bool wants_info, LogFn log, const PeerTracker& peers);
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const Matches& matches() const { return matches_; }

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader* reader,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;
    void on_sample_lost(eprosima::fastdds::dds::DataReader* reader,
                        const eprosima::fastdds::dds::SampleLostStatus& status) override;
    void on_requested_incompatible_qos(
        eprosima::fastdds::dds::DataReader* reader,
        const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) override;

private:
    void dispatch_loop();
    void drain();
    const MessageInfo& info_of(const eprosima::fastdds::dds::SampleInfo& sample);

    eprosima::fastdds::dds::Subscriber* subscriber_;
    std::string topic_name_;
    MessageInfoHandler handler_;
    bool wants_info_;  // false: a MessageHandler, which has no use for the MessageInfo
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
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
    ReceivedMessage sample_;  // reused: its buffers keep their capacity from one sample to the next

    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;   // samples may be waiting in the reader
    bool sleeping_ = false;  // the thread waits for wake_: only then is a notification needed
    bool stopping_ = false;
    std::thread thread_;  // started once reader_ is set, stopped before the reader goes
};

}  // namespace varnel
