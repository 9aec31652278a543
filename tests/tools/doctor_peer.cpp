// doctor-peer: a plain Fast DDS participant called NAME that writes a command from NAME to
// "test_Service" on "Command" every 20 ms for SECONDS, with a writer the node cannot read:
// "best-effort" (varnel::Message, best effort) or "type:T" (the message's bytes under the
// type name T). Prints "joined" once the writer is there.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "BytesType.h"
#include "RawBus.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: doctor-peer SECONDS NAME best-effort|type:T\n");
        return 2;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[1]));
    const std::string name = argv[2];
    const std::string mode = argv[3];
    try {
        rel::RawParticipant participant(0, name);
        if (mode == "best-effort") {
            auto qos = rel::reliable_writer_qos();
            qos.reliability().kind = eprosima::fastdds::dds::BEST_EFFORT_RELIABILITY_QOS;
            rel::RawWriter writer(participant, "Command", rel::message_type(), qos);
            std::printf("joined\n");
            std::fflush(stdout);
            varnel::Message m;
            m.source(name);
            m.dest("test_Service");
            m.kind("command");
            m.payload({1, 2, 3, 4});
            while (std::chrono::steady_clock::now() < until) {
                writer.write(&m);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (mode.rfind("type:", 0) == 0) {
            rel::RawWriter writer(participant, "Command", testsupport::bytes_type(mode.substr(5)));
            std::printf("joined\n");
            std::fflush(stdout);
            auto sample = testsupport::serialized_message(name, "test_Service", "command", {1, 2, 3, 4});
            while (std::chrono::steady_clock::now() < until) {
                writer.write(&sample);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else {
            std::fprintf(stderr, "doctor-peer: unknown mode '%s'\n", mode.c_str());
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "doctor-peer: %s\n", e.what());
        return 1;
    }
}
