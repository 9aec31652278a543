// The bus client's timing constants, in one place, with the rules that tie them together.
// Why each value: docs/decisions/fastdds-workarounds.md and docs/decisions/qos.md.
#pragma once

#include <cstdint>

#include <fastdds/rtps/common/Time_t.h>

namespace varnel {

// Milliseconds as Fast DDS's duration (a negative time: none).
inline eprosima::fastrtps::Duration_t duration_ms(int64_t ms) {
    ms = ms < 0 ? 0 : ms;
    return eprosima::fastrtps::Duration_t(static_cast<int32_t>(ms / 1000),
                                          static_cast<uint32_t>(ms % 1000) * 1000000u);
}

// Writers (Writer::write, workarounds/LaggardGiveUp.h).
// A full history is waited on in steps of this (the QoS's blocking time).
constexpr int32_t kRoomStepMs = 20;
// A reader that has acknowledged nothing of a full history for this long is given up on.
constexpr int32_t kStallAgeMs = 2000;
// How much longer a writer about to give up waits for a reader that is catching up.
constexpr int32_t kCatchUpMs = 4000;
// How long closing a writer waits for its readers to acknowledge what it sent.
constexpr int32_t kFinalAckWaitMs = 2000;

// Subscriptions (workarounds/StuckHandlerShedding.h).
// A handler that has not returned for this long while its reader's history is full has the
// oldest samples dropped rather than let the history refuse new ones.
constexpr int32_t kStuckHandlerMs = 1000;

// Reader renewal (workarounds/ReaderRenewal.h).
// A publisher that came back and has delivered nothing for this long has the reader renewed.
constexpr int32_t kRenewQuietMs = 5000;
// How often the dispatch thread looks for a renewal to start or an overlap to end.
constexpr int32_t kRenewCheckMs = 200;
// The old reader stays beside the new one at least this long (publishers that send rarely
// meet the new one too), and at most the longer time while some have not.
constexpr int32_t kRenewMinOverlapMs = 3000;
constexpr int32_t kRenewOverlapMs = 10000;
// The wait after a renewal before the next one, doubled each time up to the maximum.
constexpr int32_t kRenewGapMs = 30000;
constexpr int32_t kRenewGapMaxMs = 600000;

// A bus client's stuck handler is dealt with on its own side before any writer gives up on it.
static_assert(kStuckHandlerMs < kStallAgeMs, "the stuck-handler time must be below the writer's stall age");
// A give-up is judged after many waits for room, not one.
static_assert(kRoomStepMs * 10 <= kStallAgeMs,
              "a writer must wait for room in many steps before it gives up");
// A renewal is looked for often enough to start in time.
static_assert(kRenewCheckMs < kRenewQuietMs, "renewals must be checked for more often than they can be due");
static_assert(kRenewMinOverlapMs <= kRenewOverlapMs, "the shortest overlap cannot exceed the longest");
// An overlap has ended before the next renewal may begin.
static_assert(kRenewOverlapMs < kRenewGapMs, "a renewal's overlap must end before the next renewal");
static_assert(kRenewGapMs <= kRenewGapMaxMs, "the first wait between renewals cannot exceed the longest");

}  // namespace varnel
