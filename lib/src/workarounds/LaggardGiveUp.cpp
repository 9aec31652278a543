#include "workarounds/LaggardGiveUp.h"

#include <algorithm>

#include "Timing.h"

namespace varnel {

LaggardGiveUp::Verdict LaggardGiveUp::judge(Clock::duration oldest_age,
                                            const eprosima::fastrtps::rtps::GUID_t& writer) const {
    Verdict v;
    if (oldest_age < std::chrono::milliseconds(kStallAgeMs)) {
        if (given_up_.empty()) {
            return v;
        }
        v.state = ack_state(writer);
        if (!v.state || !agrees(*v.state) || !held_only_by_given_up(*v.state) || v.state->catching_up()) {
            return v;
        }
    } else {
        v.state = ack_state(writer);
    }
    // A subscriber that keeps up can still be waiting for some of what the history holds (a
    // sample lost on the way, its repair slowed by the laggard's requests): cleared now, it would
    // never get it (docs/decisions/fastdds-workarounds.md). It gets up to kCatchUpMs more.
    if (oldest_age < std::chrono::milliseconds(kStallAgeMs + kCatchUpMs) && v.state && agrees(*v.state) &&
        v.state->catching_up()) {
        return v;
    }
    v.give_up = true;
    return v;
}

void LaggardGiveUp::gave_up(const Verdict& verdict, uint64_t written) {
    given_up_.clear();
    if (verdict.state && agrees(*verdict.state)) {
        given_up_ = verdict.state->holding_back();
    }
    given_up_at_ = written;
}

bool LaggardGiveUp::agrees(const AckState& state) const {
    const auto all = matches_.endpoints();
    return std::any_of(state.readers.begin(), state.readers.end(),
                       [&all](const ReaderAck& r) { return all.count(r.reader) > 0; });
}

bool LaggardGiveUp::held_only_by_given_up(const AckState& state) const {
    const auto holding = state.holding_back();
    if (holding.empty()) {
        return false;
    }
    for (const auto& guid : holding) {
        if (std::find(given_up_.begin(), given_up_.end(), guid) == given_up_.end()) {
            return false;
        }
        // Fast DDS may move a reader's acknowledgement past what was cleared (a gap); only one
        // of a sample written since counts as reading again.
        const auto r = std::find_if(state.readers.begin(), state.readers.end(),
                                    [&guid](const ReaderAck& a) { return a.reader == guid; });
        if (r == state.readers.end() || r->acknowledged_up_to > given_up_at_) {
            return false;
        }
    }
    return true;
}

}  // namespace varnel
