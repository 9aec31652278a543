// Fault (Fast DDS 2.9.1): a reliable KEEP_ALL writer with a full history waits for its slowest
// reader for good: one subscriber that stops reading (a hung process, a Cyclone DDS reader with
// a history of 100 that never takes) stops the writer for every reader.
// Later versions: the same by design of KEEP_ALL in every version; there is no QoS that gives up
// on one reader (docs/decisions/fastdds-workarounds.md).
// Still needed while: a raw Fast DDS writer of the bus's QoS beside a reader that never takes
// blocks in write() for its whole blocking time once its history is full.
// Test that proves it: rel.Readers/StalledReader.HoldsBackNeitherTheWriterNorTheSubscriberThatKeepsUp/*
// (and its figure: publishing time beside a reader that never takes).
//
// What it does: while the history is full the write waits, as long as its oldest sample is
// younger than kStallAgeMs (Timing.h): readers that keep up acknowledge within that. Past it,
// the writer gives up: the caller clears the history (the laggards miss what they had not
// acknowledged; the others have it). A reader that has acknowledged part of the history and
// still waits for the rest (a repair) gets up to kCatchUpMs more first. Readers given up on that
// stay silent are given up on again at once, each time the history is full of what only they
// have not acknowledged: else each history's worth costs every reader that keeps up that wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <fastdds/rtps/common/Guid.h>

#include "endpoints/Matches.h"
#include "workarounds/AckState.h"

namespace varnel {

class LaggardGiveUp {
public:
    using Clock = std::chrono::steady_clock;

    explicit LaggardGiveUp(const Matches& matches) : matches_(matches) {}

    struct Verdict {
        bool give_up = false;
        // Who held the history, read before it is cleared (none when Fast DDS would not say).
        std::optional<AckState> state;
    };
    // A write of `writer` found the history full for a whole step; `oldest_age` is the age
    // of its oldest sample. The writer's write lock held, as for gave_up.
    Verdict judge(Clock::duration oldest_age, const eprosima::fastrtps::rtps::GUID_t& writer) const;
    // The history is being cleared after `verdict`; `written` is the last sample's number.
    void gave_up(const Verdict& verdict, uint64_t written);

    // Whether `state` was read right: its readers are ones the writer knows as matched. If they
    // are not, acting on its readers would mislead.
    bool agrees(const AckState& state) const;

private:
    // Whether only readers given up on, still silent, hold back the history.
    bool held_only_by_given_up(const AckState& state) const;

    const Matches& matches_;
    // The readers given up on at the last clearing, and the last sample written then.
    std::vector<eprosima::fastrtps::rtps::GUID_t> given_up_;
    uint64_t given_up_at_ = 0;
};

}  // namespace varnel
