// Fault (Fast DDS 2.9.1): a publisher that comes back after this side lost it (its lease ran
// out, or a discovery server passed its loss on) may still hold its state for this reader from
// before, when its side never lost this one (a discovery server's client does not watch its
// peers' leases). It then ignores the requests of the reader's fresh state for samples it
// counts as acknowledged already and sends no gap for them: the reader delivers nothing from
// that publisher again until its history drops them.
// Later versions: not measured beyond 2.9.1 (docs/decisions/fastdds-workarounds.md).
// Still needed while: in rel.ManyHosts.TwentyHostsWithAServerDelayAndLossLoseNothingAndFindACutHostAgain
// a cut host's subscriptions hear the server's clients again only through a renewal.
// Test of the mechanism on one host: rel.ReaderRenewal.* (the screening transport's deaf switch).
//
// What it does: when a publisher that came back has delivered nothing for kRenewQuietMs
// (Timing.h), the subscription opens a new reader, which every publisher meets as new, beside
// the old one until the publishers the old one still delivers from have reached the new one too
// (between kRenewMinOverlapMs and kRenewOverlapMs); samples that both deliver go to the handler
// once. Each renewal waits twice as long after the one before (kRenewGapMs up to
// kRenewGapMaxMs): on a starved bus of many hosts leases run out all the time, and every
// renewal is a new reader for every writer to match.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <fastdds/rtps/common/Guid.h>

#include "Timing.h"

namespace varnel {

class ReaderRenewal {
public:
    using GUID = eprosima::fastrtps::rtps::GUID_t;
    using Clock = std::chrono::steady_clock;
    using Reader = const void*;  // which of the subscription's readers; never dereferenced

    // Publishers lost and remembered for a renewal when they come back; the oldest are forgotten.
    static constexpr size_t kLostRemembered = 4096;

    // What a reader's match or loss means for the subscription, which sees the union of its
    // readers: a renewal shows no losses or matches.
    enum class Change {
        None,      // told twice, or another reader still has it (or has had it already)
        Matched,   // its first reader matched it
        CameBack,  // the same, for a publisher lost before: watched until it delivers
        Lost,      // its last reader lost it
    };

    // The subscription's lock held for all of these.
    Change on_match(Reader reader, const GUID& publisher, bool matched, Clock::time_point now);
    // A sample from `publisher` came: it is not suspected any longer.
    void delivered(const GUID& publisher);
    // Whether some publisher that came back has delivered nothing yet.
    bool watching() const { return !came_back_.empty(); }
    // Whether a renewal is due at `now`; when it is, the next one waits longer.
    bool due(Clock::time_point now);
    // `reader` is gone: the publishers that only it matched, lost now.
    std::vector<GUID> forget(Reader reader);

    // Without the lock: whether delivered() has anything to do (checked on every sample).
    bool suspects() const { return suspects_.load(std::memory_order_relaxed); }

    // The overlap of the old and the new reader; the dispatch thread's alone.
    void overlap_began(Clock::time_point now);
    bool overlap_done(Clock::time_point now) const;
    // Whether a sample from `publisher` numbered `sequence`, taken from the old reader (`old`)
    // or the new one, goes to the handler: not when the other one handed it on already.
    bool deliver(const GUID& publisher, int64_t sequence, bool old);
    void overlap_ended();

private:
    // Publishers that came back and have delivered nothing since, with when they came back.
    std::map<GUID, Clock::time_point> came_back_;
    std::atomic<bool> suspects_{false};
    Clock::time_point next_renewal_{};  // none before this
    int32_t gap_ms_ = kRenewGapMs;
    // The publishers each reader has matched, and how many readers match each.
    std::map<Reader, std::set<GUID>> matched_by_;
    std::map<GUID, int> readers_matching_;
    std::set<GUID> lost_;
    std::deque<GUID> lost_order_;

    Clock::time_point overlap_since_;
    // The last sequence number handed on per publisher, and the publishers the old reader
    // delivered from that the new one has not.
    std::map<GUID, int64_t> last_sequence_;
    std::set<GUID> awaiting_new_;
    std::set<GUID> heard_new_;
};

}  // namespace varnel
