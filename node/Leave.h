// Leaving the bus on SIGINT, SIGTERM or SIGHUP: the participant is deleted in order, so
// peers hear at once that the node left and its shared-memory segments go with it; then
// the process ends by that signal, with the status a shell expects of it.
//
// The signals are taken synchronously on a thread of their own (the tools' StopSignal), never in a
// handler: deleting the bus client is far from async-signal-safe.
#pragma once

#include <functional>

namespace leave {

// Blocks the signals in the calling thread, and so in every thread started after it (call
// it before the bus client starts its threads), and starts the thread that waits for them.
// On one, that thread asks the send loop to stop, waits until it has (`hand_over`), runs
// `teardown` and ends the process by the same signal. Should the send loop not stop within
// 2 s (a send stuck in the bus client), the process ends without the teardown.
void start(std::function<void()> teardown);

// For the send loop, between sends: whether a signal asks it to stop.
bool requested();

// The send loop stops here for good; the signal thread ends the process.
[[noreturn]] void hand_over();

}  // namespace leave
