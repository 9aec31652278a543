// A UDP transport that screens every datagram before Fast DDS parses it. Fast DDS 2.9.1
// aborts on some malformed RTPS datagrams and stalls a reader on others; anyone who can
// send to our ports could stop the node with one packet. Datagrams that no conforming
// peer sends are dropped here (and logged, rate-limited, as a Fast DDS warning).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>

namespace varnel {

// Whether an RTPS datagram may go on to Fast DDS; when not, `why` says what is wrong with it:
//  - not an RTPS message, or a submessage running past the end;
//  - a Fast DDS statistics submessage that is not the last one;
//  - a DATA_FRAG whose inline QoS is malformed or leaves no fragment data, whose fragment
//    numbers and sizes disagree or claim more than it carries, or of a sample over
//    kMaxFragmentedSample;
//  - a sequence number at or beyond 2^40 (a writer at a million samples a second needs twelve
//    days to reach it), which makes a reader wait for samples that never come.
// `fragments`, when given, is set when the datagram holds a DATA_FRAG.
bool datagram_acceptable(const uint8_t* data, size_t size, std::string& why, bool* fragments = nullptr);

// The largest sample that may come in fragments over UDP.
constexpr size_t kMaxFragmentedSample = size_t{64} << 20;

struct ScreeningTransportDescriptor : public eprosima::fastdds::rtps::ChainingTransportDescriptor {
    explicit ScreeningTransportDescriptor(
        std::shared_ptr<eprosima::fastdds::rtps::TransportDescriptorInterface> low_level)
        : ChainingTransportDescriptor(std::move(low_level)) {}
    eprosima::fastdds::rtps::TransportInterface* create_transport() const override;
};

}  // namespace varnel
