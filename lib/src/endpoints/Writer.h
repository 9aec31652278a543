// One topic's DataWriter and its listener: matched counts and the matched/lost log lines.
#pragma once

#include "FloodLimits.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "VarnelStatus.h"
#include "endpoints/Matches.h"
#include "endpoints/WireType.h"
#include "workarounds/AckState.h"
#include "workarounds/LaggardGiveUp.h"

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

    // Never waits on a subscriber that has stopped reading: while the history is full the
    // write waits for room, and gives up on the readers that hold it back when LaggardGiveUp
    // says so (workarounds/LaggardGiveUp.h): their unacknowledged samples are dropped, it is
    // logged once, naming them, and counted in status(), and the write goes on.
    eprosima::fastrtps::types::ReturnCode_t write(OutgoingMessage& m);

    const Matches& matches() const { return matches_; }
    // Its counters so far (VarnelStatus.h).
    PublisherStatus status() const;

    // How many of the matched subscribers (as matches().count() counts them) have acknowledged
    // every sample written so far.
    size_t acknowledged() const;
    // Waits until every matched subscriber has acknowledged every sample written so far.
    bool wait_for_acknowledgements(std::chrono::milliseconds timeout) const;
    // Asked while a write waits for room: when it says true, the write gives up (RETCODE_TIMEOUT).
    // Set before any write.
    void set_interrupt(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }
    bool interrupted() const { return interrupted_ && interrupted_(); }
    // How long the destructor waits for acknowledgements (kFinalAckWaitMs unless set).
    void set_final_wait(std::chrono::milliseconds wait) { final_wait_ms_ = wait.count(); }

    void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;
    void on_offered_incompatible_qos(
        eprosima::fastdds::dds::DataWriter* writer,
        const eprosima::fastdds::dds::OfferedIncompatibleQosStatus& status) override;

private:
    // Who is not keeping up, for the stall's log line.
    std::string laggards(const std::optional<AckState>& state) const;

    eprosima::fastdds::dds::Publisher* publisher_;
    std::string topic_name_;
    LogFn log_;
    const PeerTracker& peers_;
    Matches matches_;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;

    using Clock = std::chrono::steady_clock;
    std::mutex write_mutex_;
    // When each of the last `writer_history` samples was written: the oldest sample of a full
    // history is the one written `writer_history` writes ago.
    std::vector<Clock::time_point> written_;
    size_t next_ = 0;
    bool stall_logged_ = false;
    LaggardGiveUp give_up_;
    // Samples written: the sequence number of the last one, as the writer numbers them from 1.
    std::atomic<uint64_t> written_total_{0};
    std::atomic<int64_t> final_wait_ms_;
    std::function<bool()> interrupted_;
    // status(), counted where a give-up is logged (or would be, after the first).
    void count_give_up(const std::optional<AckState>& state, size_t removed);
    mutable std::mutex status_mutex_;
    PublisherStatus status_;
};

}  // namespace varnel
