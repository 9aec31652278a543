// What Fast DDS 2.9.1 can carry, checked before it sees a caller's input. Past these limits it
// either aborts the process (an assertion when it serializes discovery data) or goes on with
// no error while peers never discover or match the entity. Each check throws
// VarnelError(InvalidArgument) naming the limit; `what` says which call failed ("cannot …").
// Later versions: not measured (docs/decisions/fastdds-workarounds.md).
// Still needed while: a reader whose content-filter expression is about 64 KB aborts a plain
// Fast DDS process, and a participant name of 252 bytes is never discovered.
// Tests: Inputs/Limits.* and Limits.ANameAndATopicAtTheLimitStillMatchAndDeliver (the limits are
// where Fast DDS's are), rel.OddInput.NoCallerInputAbortsTheProcess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace varnel {

// Participant and topic names: discovery carries them in strings of 255 characters, and a
// peer's Fast DDS refuses the whole announcement past 251 bytes (measured: 251 matches, 252
// is never discovered).
constexpr size_t kMaxNameBytes = 251;
// One discovery parameter (here a reader's content filter: its topic names, the filter class,
// the expression and its parameters) has a 16-bit length.
constexpr size_t kMaxDiscoveryParameter = 65535;
// Fast DDS's limits on filter parameters: how many a reader announces, and the string each
// goes in (a longer one is cut short, and writers would filter on what is left).
constexpr size_t kMaxFilterParameters = 100;
constexpr size_t kMaxFilterParameterBytes = 255;

// At most the first 60 bytes of `text`, then how long it was: for messages about long inputs.
std::string shortened(const std::string& text);

void check_participant_name(const std::string& name, const std::string& what);
void check_topic_name(const std::string& topic, const std::string& what);
// The discovery data a content-filtered reader announces: `filtered_name` is the filtered
// topic's own name, `filter_class` the filter's class name.
void check_filter(const std::string& filtered_name, const std::string& topic, const std::string& filter_class,
                  const std::string& expression, const std::vector<std::string>& params,
                  const std::string& what);
// The whole sample, texts and payload, must fit the 32-bit CDR sizes. Checked on every publish,
// so the refusal names "cannot publish on '<topic>'" only when there is one.
void check_message_size(std::initializer_list<const std::string*> texts, uint64_t payload_size,
                        const std::string& topic);

}  // namespace varnel
