// One call of a subscription's handler with a decoded message, for every reader kind: what the
// handler throws is logged, and never reaches the thread that delivers.
#pragma once

#include <string>

#include "LogLine.h"
#include "VarnelTypes.h"
#include "WireType.h"

namespace varnel {

// Hands the message's fields over (moved out of `m`); `info` is what the handler gets.
void call_handler(const MessageInfoHandler& handler, Message& m, const MessageInfo& info,
                  const std::string& topic, const LogFn& log);

}  // namespace varnel
