// One subscription: a DataReader (on a ContentFilteredTopic when there is a filter) whose
// listener takes each sample and calls the handler. Fast DDS calls one reader's listener
// with that reader's lock held, so the calls never overlap and come in arrival order;
// handing samples to a thread of our own cost a quarter of the latency. A slow handler
// holds the delivering thread, and reliable writers wait for it: nothing is lost.
#pragma once

#include <functional>
#include <string>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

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
    void drain(eprosima::fastdds::dds::DataReader* reader);

    eprosima::fastdds::dds::Subscriber* subscriber_;
    std::string topic_name_;
    MessageHandler handler_;
    std::function<void(const std::string&)> log_;
    const PeerTracker& peers_;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
    ReceivedMessage sample_;  // reused: its buffers keep their capacity from one sample to the next
};

// The QoS every Varnel reader uses (reliable, keep-all, volatile).
eprosima::fastdds::dds::DataReaderQos reader_qos();

}  // namespace varnel
