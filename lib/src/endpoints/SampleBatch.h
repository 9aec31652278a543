// Samples taken from a DataReader in one call, decoded into buffers kept from one take to the
// next. One take holds the reader's lock once for up to kSize samples instead of once a sample,
// and leaves the reader's history short sooner: Fast DDS 2.9.1 walks that history from its
// oldest sample for every sample that arrives (DataReaderImpl::on_data_available), so samples
// left waiting in it cost the receiving thread more with each one that comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "endpoints/WireType.h"

namespace varnel {

class SampleBatch {
public:
    // Small enough that a handler that stalls keeps few samples out of the history's flow
    // control and its shedding (Subscription.h), large enough to take a stream's arrivals of a
    // wake-up at once.
    static constexpr int32_t kSize = 32;

    SampleBatch();
    SampleBatch(const SampleBatch&) = delete;  // slots_ points into samples_
    SampleBatch& operator=(const SampleBatch&) = delete;

    // Takes up to kSize samples in arrival order; RETCODE_NO_DATA when there are none. Every
    // sample taken that did not decode has `decoded` false and its reasons in failures().
    eprosima::fastrtps::types::ReturnCode_t take(eprosima::fastdds::dds::DataReader* reader);

    size_t size() const { return static_cast<size_t>(samples_.length()); }
    // Whether a take filled the batch: more may be waiting.
    bool full() const { return samples_.length() == static_cast<uint32_t>(kSize); }
    ReceivedMessage& sample(size_t i) { return samples_[static_cast<uint32_t>(i)]; }
    const eprosima::fastdds::dds::SampleInfo& info(size_t i) const {
        return infos_[static_cast<uint32_t>(i)];
    }
    // Why samples of the last take did not decode, oldest first.
    const std::vector<std::string>& failures() const { return failures_; }

private:
    eprosima::fastdds::dds::LoanableSequence<ReceivedMessage> samples_;
    eprosima::fastdds::dds::LoanableSequence<eprosima::fastdds::dds::SampleInfo> infos_;
    std::vector<ReceivedMessage*> slots_;  // samples_'s elements, all kSize of them
    std::vector<std::string> failures_;
};

}  // namespace varnel
