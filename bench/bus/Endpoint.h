// One end of a ping/pong pair or a stream: publishes on one topic and hears another,
// through Varnel or through Fast DDS used directly with the same QoS and transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoints/Qos.h"
#include "participant/Transports.h"

namespace bench {

class Endpoint {
public:
    // Called with each received payload, on the thread that delivers it; the latency
    // figures read the clock as its first statement.
    using Receive = std::function<void(const uint8_t* data, size_t size)>;

    virtual ~Endpoint() = default;
    // The next message's payload, at least `size` bytes, for the caller to fill in place
    // so that neither way pays for a copy the other does not.
    virtual uint8_t* buffer(size_t size) = 0;
    // Publishes the first `size` bytes of the buffer.
    virtual void send(size_t size) = 0;
};

struct EndpointConfig {
    uint32_t domain = 0;
    std::string name;       // participant name, also the messages' source
    std::string out_topic;  // published
    std::string in_topic;   // subscribed
    std::string keystore;   // a secured way: the keystore that holds this participant's identity
};

// A way through the bus: "varnel" or "fastdds", then optional changes, each after a
// colon, each changing one thing to show what it costs:
//   filter     subscribe through the node's kind of filter, dest = 'bench'
//   secure     Varnel: DDS Security (VARNEL_SECURITY) with a throw-away keystore that grants
//              both ends their topics (bus/BenchKeystore.h)
//   handoff    Fast DDS: deliver on a thread of the reader's own instead of in the listener
//              (woken by a mutex and condition variable)
//   follow     Fast DDS, with handoff: that thread waits on the listener's CPU, as Varnel's
//              does (endpoints/ListenerCpu.h)
//   spin=US    Fast DDS: deliver on a thread of the reader's own, woken through a futex
//              (bus/Wakeup.h), polling up to US µs (0 allowed) before it sleeps
//   depth=N    Fast DDS: reader and writer history N instead of Varnel's 10000 and 1000
//   hb=MS      Fast DDS: writer heartbeat period MS instead of Varnel's 100
//   udp        Fast DDS: UDPv4 on 127.0.0.1 only, no shared memory
//   queue=N    Fast DDS: shared-memory port queue of N messages instead of Varnel's 16384
//   async      Fast DDS: asynchronous publish mode instead of synchronous
//   nopiggyback  Fast DDS: no heartbeat sent along with the data, only periodic ones
//   nack=MS    Fast DDS: writer nackSupressionDuration MS instead of Varnel's
//   hbresp=MS  Fast DDS: reader heartbeatResponseDelay MS (0 allowed) instead of Varnel's
//   noprealloc Fast DDS: histories grow sample by sample (Fast DDS's default) instead of set up
//              whole with reusable payloads
//   sockbuf=B  Fast DDS: UDP socket send and receive buffers of B bytes (0: the OS default)
//   sndbuf=B   Fast DDS: the UDP send buffer alone (also how often a heartbeat rides on the data)
//   best       Fast DDS at the best settings found for 2.9.1: hb=5:nack=5:hbresp=0:sockbuf=4194304
//              (since tuning, the bus client's own)
//   untuned    the bus client's settings before tuning: hb=100:nack=0:hbresp=5:sockbuf=0
// e.g. "fastdds:hb=5:depth=1000", "varnel:filter", "varnel:secure", "fastdds:best:udp".
struct Way {
    std::string name;
    bool varnel = false;
    bool filtered = false;
    bool secured = false;
    bool handoff = false;
    bool follow = false;
    int32_t spin_us = -1;  // ≥ 0: hand off through Wakeup with this spin
    // The bus client's settings unless the name says otherwise.
    int32_t history = varnel::EndpointSettings{}.history;
    int32_t writer_history = varnel::EndpointSettings{}.writer_history;
    bool preallocate = varnel::EndpointSettings{}.preallocate;
    int32_t heartbeat_ms = varnel::EndpointSettings{}.heartbeat_ms;
    bool shared_memory = varnel::TransportSettings{}.shared_memory;
    int32_t port_queue = static_cast<int32_t>(varnel::TransportSettings{}.port_queue);
    bool asynchronous = varnel::EndpointSettings{}.asynchronous;
    bool piggyback = varnel::EndpointSettings{}.piggyback;
    int32_t nack_suppression_ms = varnel::EndpointSettings{}.nack_suppression_ms;
    int32_t heartbeat_response_ms = varnel::EndpointSettings{}.heartbeat_response_ms;
    uint32_t receive_buffer = varnel::TransportSettings{}.receive_buffer;
    uint32_t send_buffer = varnel::TransportSettings{}.send_buffer;
};

// Throws std::invalid_argument, naming the fault, for a name that does not parse.
Way way_named(const std::string& name);

// Sets VARNEL_SECURITY empty, so that every Varnel way is open unless it says "secure"
// (whatever the shell said); call it before the first thread starts.
void open_by_default();

std::unique_ptr<Endpoint> make_endpoint(const Way& way, const EndpointConfig& config,
                                        Endpoint::Receive receive);

// The two implementations behind make_endpoint.
std::unique_ptr<Endpoint> make_varnel_endpoint(const Way& way, const EndpointConfig& config,
                                               Endpoint::Receive receive);
std::unique_ptr<Endpoint> make_fastdds_endpoint(const Way& way, const EndpointConfig& config,
                                                Endpoint::Receive receive);

}  // namespace bench
