#include "workarounds/Limits.h"

#include <limits>

#include "VarnelTypes.h"

namespace varnel {

namespace {

constexpr size_t kShown = 60;
// Room left in a sample for its CDR framing (encapsulation, lengths, padding).
constexpr uint64_t kFraming = 64 * 1024;

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw VarnelError(VarnelError::Kind::InvalidArgument, "Varnel: " + what + ": " + why);
}

// A CDR string as Fast DDS writes it into a parameter: length, bytes, NUL, padded to 4.
size_t cdr_string(size_t bytes) {
    return (4 + bytes + 1 + 3) & ~size_t{3};
}

}  // namespace

std::string shortened(const std::string& text) {
    if (text.size() <= kShown) {
        return text;
    }
    return text.substr(0, kShown) + "… (" + std::to_string(text.size()) + " bytes)";
}

void check_participant_name(const std::string& name, const std::string& what) {
    if (name.size() > kMaxNameBytes) {
        refuse(what, "a participant name has at most " + std::to_string(kMaxNameBytes) +
                         " bytes (this one has " + std::to_string(name.size()) +
                         "): peers would never discover a longer one");
    }
}

void check_topic_name(const std::string& topic, const std::string& what) {
    if (topic.empty()) {
        refuse(what, "the topic name is empty");
    }
    if (topic.size() > kMaxNameBytes) {
        refuse(what, "a topic name has at most " + std::to_string(kMaxNameBytes) + " bytes (this one has " +
                         std::to_string(topic.size()) + "): peers would never match a longer one");
    }
}

void check_filter(const std::string& filtered_name, const std::string& topic, const std::string& filter_class,
                  const std::string& expression, const std::vector<std::string>& params,
                  const std::string& what) {
    if (params.size() > kMaxFilterParameters) {
        refuse(what, "a filter has at most " + std::to_string(kMaxFilterParameters) +
                         " parameters (this one has " + std::to_string(params.size()) + ")");
    }
    size_t size = 4 + cdr_string(filtered_name.size()) + cdr_string(topic.size()) +
                  cdr_string(filter_class.size()) + cdr_string(expression.size()) + 4;
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].size() > kMaxFilterParameterBytes) {
            refuse(what, "a filter parameter has at most " + std::to_string(kMaxFilterParameterBytes) +
                             " bytes (%" + std::to_string(i) + " has " + std::to_string(params[i].size()) +
                             ")");
        }
        size += cdr_string(params[i].size());
    }
    if (size > kMaxDiscoveryParameter) {
        refuse(what, "a filter expression and its parameters take at most " +
                         std::to_string(kMaxDiscoveryParameter) +
                         " bytes of discovery data with the topic's name (this one takes " +
                         std::to_string(size) + ", the expression " + std::to_string(expression.size()) +
                         " bytes)");
    }
}

void check_message_size(std::initializer_list<const std::string*> texts, uint64_t payload_size,
                        const std::string& topic) {
    uint64_t total = payload_size;
    for (const auto* t : texts) {
        total += t->size();
    }
    if (total > std::numeric_limits<uint32_t>::max() - kFraming) {
        refuse("cannot publish on '" + shortened(topic) + "'",
               std::to_string(total) + " bytes of payload and texts is more than one message can carry (" +
                   std::to_string(std::numeric_limits<uint32_t>::max() - kFraming) + ")");
    }
}

}  // namespace varnel
