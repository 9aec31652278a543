#include "endpoints/SampleBatch.h"

namespace varnel {

SampleBatch::SampleBatch() : samples_(kSize), infos_(kSize) {
    for (int32_t i = 0; i < kSize; ++i) {
        slots_.push_back(static_cast<ReceivedMessage*>(samples_.buffer()[i]));
    }
}

eprosima::fastrtps::types::ReturnCode_t SampleBatch::take(eprosima::fastdds::dds::DataReader* reader) {
    // Every slot, not only those of the last take: a sample that fails may leave its reason in
    // the slot after the last one returned, as take_next_sample passes over such samples.
    failures_.clear();
    for (ReceivedMessage* slot : slots_) {
        slot->failures.clear();
    }
    samples_.length(0);
    infos_.length(0);
    const auto rc = reader->take(samples_, infos_, kSize);
    for (ReceivedMessage* slot : slots_) {
        auto& f = slot->failures;
        failures_.insert(failures_.end(), std::make_move_iterator(f.begin()),
                         std::make_move_iterator(f.end()));
    }
    if (rc != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
        samples_.length(0);
        infos_.length(0);
    }
    return rc;
}

}  // namespace varnel
