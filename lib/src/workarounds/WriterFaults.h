// Two small faults of Fast DDS 2.9.1's DataWriter, worked around where Writer calls it.
// Later versions: not measured beyond 2.9.1 (docs/decisions/fastdds-workarounds.md).
#pragma once

#include <chrono>
#include <thread>

#include <fastdds/dds/publisher/DataWriter.hpp>

namespace varnel {

// Fault: write() on a full KEEP_ALL history sometimes returns RETCODE_TIMEOUT long before its
// blocking time. Writer::write counts only the time it has really waited, from its own clock,
// and a write that failed at once pauses here before it tries again, so that the retry does not
// spin. Still needed while: a write with a blocking time of seconds beside a reader that never
// takes returns its timeout after milliseconds. Exercised by rel.Readers/StalledReader.*.
inline void pause_after_early_timeout(std::chrono::steady_clock::time_point write_began,
                                      std::chrono::steady_clock::time_point write_returned) {
    if (write_returned - write_began < std::chrono::milliseconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Fault: delete_datawriter releases unacknowledged samples one lock at a time, while the
// writer's periodic heartbeat, walking the holes an earlier clear_history left, takes that lock
// back in between: beside a reader that never takes, closing a writer of a full history takes
// minutes. Dropping them in one go first makes it quick. Still needed while: closing a writer
// whose 10,000 samples a Cyclone DDS reader never takes is slow without it.
// Exercised by the closing of rel.Readers/StalledReader.* and CycloneInterop.*.
inline void drop_unacknowledged_before_delete(eprosima::fastdds::dds::DataWriter* writer) {
    size_t removed = 0;
    writer->clear_history(&removed);
}

}  // namespace varnel
