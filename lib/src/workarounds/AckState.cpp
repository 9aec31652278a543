#include "workarounds/AckState.h"

#include <mutex>

#include <fastdds/rtps/writer/ReaderProxy.h>
#include <fastdds/rtps/writer/StatefulWriter.h>

// Fast DDS 2.9.1 keeps each matched reader's acknowledgement state in its RTPS writer, whose
// headers are installed, but a DataWriter does not hand out its RTPS writer. The domain's
// lookup by GUID, which its intra-process delivery uses, does; libfastrtps exports it, but
// the header that declares it is not installed. This is its declaration there: a static
// member taking the GUID and returning the writer. Default visibility: it is libfastrtps's
// symbol, not one of ours.
namespace eprosima::fastrtps::rtps {
class __attribute__((visibility("default"))) RTPSDomainImpl {
public:
    static RTPSWriter* find_local_writer(const GUID_t& writer_guid);
};
}  // namespace eprosima::fastrtps::rtps

namespace varnel {

namespace rtps = eprosima::fastrtps::rtps;

namespace {

uint64_t as_count(const rtps::SequenceNumber_t& n) {
    const int64_t v = n.to64long();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

std::vector<rtps::GUID_t> AckState::holding_back() const {
    std::vector<rtps::GUID_t> out;
    if (oldest_held == 0) {
        return out;
    }
    for (const auto& r : readers) {
        if (r.acknowledged_up_to < oldest_held) {
            out.push_back(r.reader);
        }
    }
    return out;
}

bool AckState::catching_up() const {
    for (const auto& r : readers) {
        if (r.acknowledged_up_to >= oldest_held && r.acknowledged_up_to < newest_held) {
            return true;
        }
    }
    return false;
}

std::optional<AckState> ack_state(const rtps::GUID_t& writer) {
    auto* found = dynamic_cast<rtps::StatefulWriter*>(rtps::RTPSDomainImpl::find_local_writer(writer));
    if (found == nullptr) {
        return std::nullopt;
    }
    AckState state;
    // One look under the writer's lock, so that the history and the readers' marks agree.
    std::lock_guard<eprosima::fastrtps::RecursiveTimedMutex> lock(found->getMutex());
    const rtps::SequenceNumber_t oldest = found->get_seq_num_min();
    state.oldest_held = oldest == rtps::c_SequenceNumber_Unknown ? 0 : as_count(oldest);
    const rtps::SequenceNumber_t newest = found->get_seq_num_max();
    state.newest_held = newest == rtps::c_SequenceNumber_Unknown ? 0 : as_count(newest);
    found->for_each_reader_proxy([&state](const rtps::ReaderProxy* proxy) {
        state.readers.push_back({proxy->guid(), as_count(proxy->changes_low_mark())});
    });
    return state;
}

}  // namespace varnel
