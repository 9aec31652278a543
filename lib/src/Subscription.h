// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter)
// and the dispatch thread that takes its samples and calls the handler, one call at
// a time and in arrival order. The reader's history is the queue between Fast DDS
// and the handler, so a slow handler holds reliable writers back instead of losing data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include "Varnel.h"

namespace varnel {

class PeerTracker;

class Subscription : public eprosima::fastdds::dds::DataReaderListener {
public:
    // Creates the reader on `topic` (a Topic or ContentFilteredTopic that the caller keeps
    // alive until this object is gone). Throws VarnelError when Fast DDS refuses.
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* topic, std::string topic_name,
                 MessageHandler handler, std::function<void(const std::string&)> log,
                 const PeerTracker& peers);
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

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

    eprosima::fastdds::dds::Subscriber* subscriber_;
    std::string topic_name_;
    MessageHandler handler_;
    std::function<void(const std::string&)> log_;
    const PeerTracker& peers_;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The QoS every Varnel reader uses (reliable, keep-all, volatile).
eprosima::fastdds::dds::DataReaderQos reader_qos();

}  // namespace varnel
