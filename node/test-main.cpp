// The test node: joins the bus as "AD_Hardware_Service" and sends a numbered test
// command to "test_Service" every 10 ms until the process is stopped. SIGINT, SIGTERM
// and SIGHUP make it leave the bus in order first.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <sys/prctl.h>

#include "Console.h"
#include "Leave.h"
#include "SendLine.h"
#include "test.h"

int main() {
    try {
        // Before the bus client starts its threads, so that they all leave the signals to it.
        leave::start([] { test_part.reset(); });
        test_init(0, "AD_Hardware_Service");
        // The pause is meant to be 10 ms: the default timer slack of 50 µs lets the kernel
        // wake this thread that much later. Only this thread: the bus client's started before.
        if (::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot set the send thread's timer slack");
        }
        // 0xAA55AA55 as it lies in little-endian memory.
        const uint8_t payload[4] = {0x55, 0xAA, 0x55, 0xAA};
        const uint16_t size = 4;
        const std::string destination = "test_Service";
        for (uint64_t count = 1;; ++count) {
            if (leave::requested()) {
                leave::hand_over();
            }
            console::write_line(send_line(count));
            test_command_Pub(payload, destination, size);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const std::exception& e) {
        console::write_error_line(std::string("test-main: ") + e.what());
        // The bus client is never released and its threads may still be in the handlers:
        // leave without static destructors pulling the globals from under them.
        std::_Exit(1);
    }
}
