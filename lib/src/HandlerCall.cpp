#include "HandlerCall.h"

#include <exception>
#include <utility>

namespace varnel {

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
