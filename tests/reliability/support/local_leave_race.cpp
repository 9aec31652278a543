// Two raw Fast DDS participants of one process: P has discovered Q, and Q has not discovered P (it
// ignores its own process's participants here; between participants that start together, the
// same holds for a while). P opens a writer, and its discovery writer hands the announcement to
// Q's discovery reader: it looks the reader up and then calls it. This program holds P's writing
// thread right after that look-up until Q has left, or for a second.
//   local-leave-race --domain D            Q leaves meanwhile, and the process dies when the
//                                          announcement reaches Q's freed reader
//   local-leave-race --domain D --gated    with the bus client's lock (workarounds/LocalLeave.h):
//                                          Q leaves only once the writer is open ("held off")
// Prints "done" at a good end.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>

#include "RawBus.h"
#include "participant/Transports.h"
#include "workarounds/LocalLeave.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Freed memory is poisoned and kept: a use after free reads the poison, not whatever the allocator
// put there since, so that it fails the same way in every run. The process is short.
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        std::memset(p, 0xA5, malloc_usable_size(p));
    }
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
#endif

namespace {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::GUID_t;
using eprosima::fastrtps::rtps::GuidPrefix_t;

// Where P's writing thread is held after it looked up a reader of Q's.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    GuidPrefix_t q;
    bool looked_up = false;
    bool left = false;
    bool left_while_held = false;

    void after_look_up(const GUID_t& guid, bool found) {
        std::unique_lock<std::mutex> lock(mutex);
        if (looked_up || guid.guidPrefix != q || !found) {
            return;
        }
        looked_up = true;
        changed.notify_all();
        left_while_held = changed.wait_for(lock, std::chrono::seconds(1), [this] { return left; });
    }
};

Hold g_hold;
thread_local bool t_writing = false;  // P's writing thread

}  // namespace

// Fast DDS's look-up of a reader of this process: its calls find this one first, through the
// symbol table, and this one calls Fast DDS's.
namespace eprosima::fastrtps::rtps {
class RTPSReader;
class __attribute__((visibility("default"))) RTPSDomainImpl {
public:
    static RTPSReader* find_local_reader(const GUID_t& reader_guid);
};
RTPSReader* RTPSDomainImpl::find_local_reader(const GUID_t& reader_guid) {
    using Fn = RTPSReader* (*)(const GUID_t&);
    static const Fn real = reinterpret_cast<Fn>(
        dlsym(RTLD_NEXT, "_ZN8eprosima8fastrtps4rtps14RTPSDomainImpl17find_local_readerERKNS1_6GUID_tE"));
    RTPSReader* reader = real(reader_guid);
    if (t_writing) {
        g_hold.after_look_up(reader_guid, reader != nullptr);
    }
    return reader;
}
}  // namespace eprosima::fastrtps::rtps

namespace {

struct Discovery : fdds::DomainParticipantListener {
    void on_participant_discovery(fdds::DomainParticipant*,
                                  eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override {
        if (info.status == eprosima::fastrtps::rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) {
            ++discovered;
        }
    }
    std::atomic<int> discovered{0};
};

fdds::DomainParticipant* participant(uint32_t domain, const char* name, bool ignores_own_process,
                                     Discovery& listener) {
    fdds::DomainParticipantQos qos;
    qos.name(name);
    varnel::make_host_only(qos, domain);
    varnel::set_lease(qos, 3000);
    if (ignores_own_process) {
        qos.wire_protocol().builtin.discovery_config.ignoreParticipantFlags =
            eprosima::fastrtps::rtps::ParticipantFilteringFlags::FILTER_SAME_PROCESS;
    }
    return fdds::DomainParticipantFactory::get_instance()->create_participant(domain, qos, &listener,
                                                                              fdds::StatusMask::none());
}

void remove(fdds::DomainParticipant* p) {
    p->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
}

int fail(const std::string& why) {
    std::printf("local-leave-race: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t domain = 0;
    bool gated = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--domain" && i + 1 < argc) {
            domain = static_cast<uint32_t>(std::stoul(argv[++i]));
        } else if (a == "--gated") {
            gated = true;
        } else {
            return fail("unknown argument '" + a + "'");
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Discovery seen_by_p, seen_by_q;
    fdds::DomainParticipant* p = participant(domain, "stayer", false, seen_by_p);
    fdds::DomainParticipant* q = participant(domain, "leaver", true, seen_by_q);
    if (p == nullptr || q == nullptr) {
        return fail("Fast DDS refused a participant");
    }
    g_hold.q = q->guid().guidPrefix;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_by_p.discovered == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("P never discovered Q");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (seen_by_q.discovered != 0) {
        return fail("Q discovered P, which it was to ignore");
    }
    fdds::TypeSupport type = rel::message_type();
    type.register_type(p);
    fdds::Topic* topic = p->create_topic("LocalLeave", type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher* publisher = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    if (topic == nullptr || publisher == nullptr) {
        return fail("P could not open a topic and a publisher");
    }

    // Discovery reports Q a moment before P's discovery writer has Q's readers: until one of
    // its writers is handed to Q's reader, P opens another.
    std::atomic<bool> opened{true};
    std::thread writing([&] {
        t_writing = true;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::optional<std::shared_lock<std::shared_mutex>> change;
            if (gated) {
                change.emplace(varnel::local_endpoint_change());
            }
            opened = opened && publisher->create_datawriter(topic, rel::reliable_writer_qos()) != nullptr;
            change.reset();
            {
                std::lock_guard<std::mutex> lock(g_hold.mutex);
                if (g_hold.looked_up) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        t_writing = false;
    });
    {
        std::unique_lock<std::mutex> lock(g_hold.mutex);
        if (!g_hold.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_hold.looked_up; })) {
            lock.unlock();
            writing.join();
            return fail("P's announcement never looked up a reader of Q's");
        }
    }
    std::printf("looked up\n");
    {
        std::optional<std::unique_lock<std::shared_mutex>> removal;
        if (gated) {
            removal.emplace(varnel::local_participant_removal());
        }
        remove(q);
    }
    bool left_while_held = false;
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.left = true;
        g_hold.changed.notify_all();
    }
    std::printf("left\n");
    writing.join();
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        left_while_held = g_hold.left_while_held;
    }
    if (!opened) {
        return fail("P could not open its writer");
    }
    std::printf("%s\n", left_while_held ? "left while held" : "held off");
    remove(p);
    std::printf("done\n");
    return 0;
}
