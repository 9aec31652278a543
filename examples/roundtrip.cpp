// Publishes one message and subscribes to it in the same process: exits 0 once it came back.
//   varnel-roundtrip [DOMAIN]
#include <Varnel.h>
#include <VarnelEscape.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const uint32_t domain = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 1;
    // The process id keeps runs at the same time on one domain from receiving each other's
    // message.
    const std::string topic = "example_roundtrip_" + std::to_string(getpid());
    const std::string text = "hello from the example";

    // The handler uses these four by reference from a thread of the bus, so they are declared
    // outside the try block and outlive the Varnel.
    std::mutex mutex;
    std::condition_variable arrived;
    std::string received;
    // A flag of its own, so that arrival does not depend on what the payload holds.
    bool got = false;
    try {
        // The log handler drops its lines; failures of the calls below arrive as VarnelError.
        Varnel bus(domain, 3000, "varnel_example", [](const std::string&) {});
        // The subscription comes before the writer and takes the empty filter, which admits
        // everything.
        bus.create_sub(topic,
                       [&](std::string, std::string, std::string, std::string, std::string,
                           std::vector<uint8_t>& payload) {
                           std::lock_guard<std::mutex> lock(mutex);
                           received.assign(payload.begin(), payload.end());
                           got = true;
                           arrived.notify_all();
                       },
                       "", {});
        bus.create_pub(topic);
        // Sent before the writer has found the reader, the message would reach nobody.
        if (!bus.wait_for_subscribers(topic, 1, 30s)) {
            std::fprintf(stderr, "varnel-roundtrip: the writer on '%s' found no subscriber within 30 s\n",
                         topic.c_str());
            return 1;
        }
        bus.publish(topic, "example", "example", "text", text.data(), text.size(), "", "");

        std::unique_lock<std::mutex> lock(mutex);
        // The message may arrive before this wait begins; the predicate then sees got already set
        // and returns at once, and it also absorbs spurious wakeups. The lock is declared after
        // the bus, so it is released before the bus is destroyed.
        if (!arrived.wait_for(lock, 30s, [&] { return got; })) {
            std::fprintf(stderr, "varnel-roundtrip: no message came back on '%s' within 30 s\n",
                         topic.c_str());
            return 1;
        }
    } catch (const VarnelError& e) {
        std::fprintf(stderr, "varnel-roundtrip: %s\n", e.what());
        return 1;
    }
    // Reached only once got was seen true; the Varnel is gone by now.
    if (received != text) {
        std::fprintf(stderr, "varnel-roundtrip: got back '%s' instead of '%s'\n",
                     varnel::escape_text(received).c_str(), text.c_str());
        return 1;
    }
    // Text from the bus is escaped before it reaches a terminal.
    std::printf("varnel-roundtrip: got back '%s' on domain %u\n", varnel::escape_text(received).c_str(),
                domain);
    return 0;
}
