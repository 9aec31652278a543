#include "endpoints/HandlerCall.h"

#include <exception>
#include <utility>

#include "events/PeerTracker.h"

namespace varnel {

const MessageInfo& WriterInfo::of(const eprosima::fastrtps::rtps::GUID_t& writer, int64_t sequence,
                                  int64_t source_timestamp_ns) {
    if (writer != writer_ || info_.writer_guid.empty()) {
        writer_ = writer;
        info_.writer_guid = to_string(writer);
        info_.writer_guid_prefix = to_string(writer.guidPrefix);
        info_.writer_participant.clear();
    }
    if (info_.writer_participant.empty()) {
        const bool first_sight = waited_for_name_.insert(writer).second;
        if (waited_for_name_.size() > kNameWaitsKept) {
            waited_for_name_.clear();
        }
        info_.writer_participant =
            peers_.name_of(writer.guidPrefix, first_sight ? kNameWait : std::chrono::milliseconds(0));
    }
    info_.sequence = sequence > 0 ? static_cast<uint64_t>(sequence) : 0;
    info_.source_timestamp_ns = source_timestamp_ns;
    return info_;
}

void call_handler(const MessageInfoHandler& handler, Message& m, const MessageInfo& info,
                  const std::string& topic, const LogFn& log) {
    try {
        handler(std::move(m.source()), std::move(m.dest()), std::move(m.kind()),
                std::move(m.correlation_id()), std::move(m.note()), m.payload(), info);
    } catch (const std::exception& e) {
        log("Varnel: the handler of '" + topic + "' threw: " + e.what(),
            {"threw " + topic, "exceptions from the handler of '" + topic + "'"});
    } catch (...) {
        log("Varnel: the handler of '" + topic + "' threw a non-standard exception",
            {"threw " + topic, "exceptions from the handler of '" + topic + "'"});
    }
}

}  // namespace varnel
