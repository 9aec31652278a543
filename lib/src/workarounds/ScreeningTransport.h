// Fault (Fast DDS 2.9.1): some single malformed RTPS datagrams abort or crash the process (three
// kinds), two DATA_FRAGs at odds with each other crash it, and others stall a reader for good (two
// kinds): anyone who can send to our ports could stop the node with a packet or two. This UDP transport
// screens every datagram before Fast DDS parses it and drops those that no conforming peer sends (logged,
// rate-limited, as a Fast DDS warning). Later versions: not measured beyond 2.9.1
// (docs/decisions/fastdds-workarounds.md). Still needed while: one of the datagrams of
// rel.KnownFastDdsFaults/PoisonDatagram.*, sent to a plain Fast DDS participant (no screen in front), aborts
// or stalls it. Tests: rel.KnownFastDdsFaults/PoisonDatagram.*, Screening.*, rel.DatagramFuzz.*.
//
// The same transport holds the deaf switch, for tests that cut one peer off (deafen_to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/common/GuidPrefix_t.hpp>

namespace varnel {

// Whether an RTPS datagram may go on to Fast DDS; when not, `why` says what is wrong with it:
//  - not an RTPS message, or a submessage running past the end;
//  - a Fast DDS statistics submessage that is not the last one;
//  - a DATA_FRAG whose inline QoS is malformed or leaves no fragment data, whose fragment
//    numbers and sizes disagree or claim more than it carries, of a sample over
//    kMaxFragmentedSample, or with the key flag (which Fast DDS reads no data of);
//  - a sequence number at or beyond 2^40 (a writer at a million samples a second needs twelve
//    days to reach it), which makes a reader wait for samples that never come.
// `fragments`, when given, is set when the datagram holds a DATA_FRAG.
bool datagram_acceptable(const uint8_t* data, size_t size, std::string& why, bool* fragments = nullptr);

// The largest sample that may come in fragments over UDP.
constexpr size_t kMaxFragmentedSample = size_t{64} << 20;

// Every screening transport of this process drops every datagram whose RTPS header names `peer`
// as its sender, until hear_again(peer): this side hears nothing from it, over UDP, while the
// peer still hears this side. For tests (a peer whose lease runs out on one side only).
void deafen_to(const eprosima::fastrtps::rtps::GuidPrefix_t& peer);
void hear_again(const eprosima::fastrtps::rtps::GuidPrefix_t& peer);

struct ScreeningTransportDescriptor : public eprosima::fastdds::rtps::ChainingTransportDescriptor {
    explicit ScreeningTransportDescriptor(
        std::shared_ptr<eprosima::fastdds::rtps::TransportDescriptorInterface> low_level)
        : ChainingTransportDescriptor(std::move(low_level)) {}
    eprosima::fastdds::rtps::TransportInterface* create_transport() const override;
};

}  // namespace varnel
