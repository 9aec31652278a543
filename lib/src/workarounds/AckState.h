// What each subscriber matched to one of this process's DataWriters has acknowledged, for the
// give-up on laggards (LaggardGiveUp.h).
// Fault (Fast DDS 2.9.1): a DataWriter hands out neither its RTPS writer nor its readers'
// acknowledgements. They are read through Fast DDS's own lookup by GUID, a class whose header is
// not installed and is redeclared here (AckState.cpp), with the object layout of Debian's
// build (FASTDDS_STATISTICS, lib/CMakeLists.txt).
// Later versions: the class stays private; the layout may change with any release.
// Still needed while: DataWriter has no per-reader acknowledgement status.
// Tests: rel.AckState.* (the read against a live writer), rel.Cases/AckJudgement.*.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <fastdds/rtps/common/Guid.h>

namespace varnel {

struct ReaderAck {
    eprosima::fastrtps::rtps::GUID_t reader;
    // Every sample up to and including this sequence number is acknowledged (0: none).
    uint64_t acknowledged_up_to = 0;
};

struct AckState {
    // The oldest and the newest sample the writer still holds (0: it holds none).
    uint64_t oldest_held = 0;
    uint64_t newest_held = 0;
    std::vector<ReaderAck> readers;

    // The readers that have not acknowledged the oldest sample held: those holding it back.
    std::vector<eprosima::fastrtps::rtps::GUID_t> holding_back() const;
    // Whether a reader that has acknowledged part of what the writer holds has not yet
    // acknowledged all of it: one that keeps up, still waiting for some of it (a repair).
    bool catching_up() const;
};

// The matched readers of the local writer `writer` and how far each has acknowledged, or
// nothing when Fast DDS does not know the writer as a reliable (stateful) one of this process.
std::optional<AckState> ack_state(const eprosima::fastrtps::rtps::GUID_t& writer);

}  // namespace varnel
