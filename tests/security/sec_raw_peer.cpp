// sec-raw-peer: a plain Fast DDS participant without credentials on domain 0 of the test's
// host: a reader and a writer of varnel::Message on "Command". For SECONDS it writes a
// command to "test_Service" every 20 ms with the payload HEX, from source SOURCE, then
// prints "got N, from the node M": the samples its reader took, and those of them whose
// source is the node's ("test_Service"). Other open peers may well match it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "RawBus.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sec-raw-peer SECONDS SOURCE HEX\n");
        return 2;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[1]));
    const std::string hex = argv[3];
    std::vector<uint8_t> payload;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    try {
        rel::RawParticipant participant(0, "sec-raw-peer");
        rel::MessageReader reader(participant, "Command");
        rel::RawWriter writer(participant, "Command", rel::message_type());
        std::printf("joined\n");
        std::fflush(stdout);
        varnel::Message m;
        m.source(argv[2]);
        m.dest("test_Service");
        m.kind("command");
        m.payload(payload);
        while (std::chrono::steady_clock::now() < until) {
            writer.write(&m);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto got = reader.got();
        const auto from_node = std::count_if(
            got.begin(), got.end(), [](const varnel::Message& g) { return g.source() == "test_Service"; });
        std::printf("got %zu, from the node %td\n", got.size(), from_node);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sec-raw-peer: %s\n", e.what());
        return 1;
    }
}
