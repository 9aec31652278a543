// One topic's DataWriter and its listener: matched counts and the matched/lost log lines.
#pragma once

#include "LogLine.h"

#include <chrono>
#include <functional>
#include <string>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "Matches.h"
#include "WireType.h"

namespace varnel {

class PeerTracker;

class Writer : public eprosima::fastdds::dds::DataWriterListener {
public:
    // Creates the writer with the bus's writer QoS; throws VarnelError(Refused) when Fast DDS refuses.
    Writer(eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic, LogFn log,
           const PeerTracker& peers);
    // Waits a little for acknowledgements first: a program that publishes and then ends
    // would otherwise lose what is still unacknowledged.
    ~Writer() override;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // RETCODE_TIMEOUT only once the writer's whole blocking time has passed.
    eprosima::fastrtps::types::ReturnCode_t write(OutgoingMessage& m);

    const Matches& matches() const { return matches_; }

    void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;
    void on_offered_incompatible_qos(
        eprosima::fastdds::dds::DataWriter* writer,
        const eprosima::fastdds::dds::OfferedIncompatibleQosStatus& status) override;

private:
    eprosima::fastdds::dds::Publisher* publisher_;
    std::string topic_name_;
    LogFn log_;
    const PeerTracker& peers_;
    Matches matches_;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    std::chrono::nanoseconds blocking_{0};
};

}  // namespace varnel
