// One call of a subscription's handler with a decoded message, for every reader kind: what the
// handler throws is logged, and never reaches the thread that delivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <fastdds/rtps/common/Guid.h>

#include "FloodLimits.h"
#include "VarnelTypes.h"
#include "endpoints/WireType.h"

namespace varnel {

class PeerTracker;

// The MessageInfo of one reader's samples, for either reader kind. The GUID texts are made once
// per writer; the participant's name is looked up until it is known. Fast DDS 2.9.1 tells the
// participant listener of a new peer only after it has matched the peer's endpoints, so a new
// writer's first samples can come before its participant's name: it waits a little for it, once
// per writer, so that a peer that has left (its name gone) costs no wait per sample.
class WriterInfo {
public:
    explicit WriterInfo(const PeerTracker& peers) : peers_(peers) {}
    // The reader's thread only; valid until the next call.
    const MessageInfo& of(const eprosima::fastrtps::rtps::GUID_t& writer, int64_t sequence,
                          int64_t source_timestamp_ns);

private:
    static constexpr size_t kNameWaitsKept = 4096;
    static constexpr std::chrono::milliseconds kNameWait{500};
    const PeerTracker& peers_;
    MessageInfo info_;  // of the last sample; its texts are kept while the writer stays the same
    eprosima::fastrtps::rtps::GUID_t writer_;
    // The writers whose participant's name was waited for (cleared past kNameWaitsKept: a peer
    // making writer after writer costs one more wait each at most).
    std::set<eprosima::fastrtps::rtps::GUID_t> waited_for_name_;
};

// Hands the message's fields over (moved out of `m`); `info` is what the handler gets.
void call_handler(const MessageInfoHandler& handler, Message& m, const MessageInfo& info,
                  const std::string& topic, const LogFn& log);

}  // namespace varnel
