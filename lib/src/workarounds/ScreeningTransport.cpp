#include "workarounds/ScreeningTransport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include <fastdds/dds/log/Log.hpp>

namespace varnel {

namespace {

constexpr uint8_t kAckNack = 0x06, kHeartbeat = 0x07, kGap = 0x08, kInfoTs = 0x09, kPad = 0x01,
                  kNackFrag = 0x12, kHeartbeatFrag = 0x13, kData = 0x15, kDataFrag = 0x16, kStatistics = 0x80;
constexpr int32_t kHighestSequenceHigh = 1 << 8;  // sequence numbers below 2^40

class Body {
public:
    Body(const uint8_t* p, size_t size, bool little) : p_(p), size_(size), little_(little) {}
    bool u16(size_t at, uint16_t& v) const {
        if (at + 2 > size_) {
            return false;
        }
        v = little_ ? static_cast<uint16_t>(p_[at] | p_[at + 1] << 8)
                    : static_cast<uint16_t>(p_[at] << 8 | p_[at + 1]);
        return true;
    }
    bool u32(size_t at, uint32_t& v) const {
        uint16_t a = 0, b = 0;
        if (!u16(at, a) || !u16(at + 2, b)) {
            return false;
        }
        v = little_ ? (a | static_cast<uint32_t>(b) << 16) : (static_cast<uint32_t>(a) << 16 | b);
        return true;
    }
    // An RTPS SequenceNumber_t: high (signed 32) then low (unsigned 32); true when plausible.
    bool sequence_ok(size_t at) const {
        uint32_t high = 0;
        if (!u32(at, high)) {
            return false;
        }
        const auto h = static_cast<int32_t>(high);
        return h >= 0 && h < kHighestSequenceHigh;
    }
    size_t size() const { return size_; }

private:
    const uint8_t* p_;
    size_t size_;
    bool little_;
};

// A DATA_FRAG whose fields agree with each other and with what it carries. Fast DDS 2.9.1 checks
// neither: with inline QoS and no data after the parameter list it frees a pointer into the receive
// buffer, and for a submessage that ends a sample it copies the rest of the sample from the receive
// buffer however little the submessage carries (both abort or crash the process).
bool data_frag_ok(const Body& b, bool inline_qos, std::string& why) {
    uint16_t to_inline_qos = 0, fragments = 0, fragment_size = 0;
    uint32_t first = 0, sample_size = 0;
    if (!b.u16(2, to_inline_qos) || !b.u32(20, first) || !b.u16(24, fragments) || !b.u16(26, fragment_size) ||
        !b.u32(28, sample_size)) {
        why = "DATA_FRAG too short";
        return false;
    }
    size_t at = 4 + static_cast<size_t>(to_inline_qos);
    while (inline_qos) {
        uint16_t pid = 0, length = 0;
        if (!b.u16(at, pid) || !b.u16(at + 2, length)) {
            why = "DATA_FRAG inline QoS without its sentinel";
            return false;
        }
        at += 4 + length;
        if (pid == 0x0001) {  // PID_SENTINEL
            if (at >= b.size()) {
                why = "DATA_FRAG with inline QoS and no fragment data";
                return false;
            }
            break;
        }
    }
    if (sample_size > kMaxFragmentedSample) {
        why = "DATA_FRAG of a sample over 64 MiB";
        return false;
    }
    if (first == 0 || fragments == 0 || fragment_size == 0 || sample_size == 0) {
        why = "DATA_FRAG with a fragment number, count or size of 0";
        return false;
    }
    const uint64_t in_sample = (uint64_t{sample_size} + fragment_size - 1) / fragment_size;
    const uint64_t last = uint64_t{first} + fragments - 1;
    if (last > in_sample) {
        why = "DATA_FRAG fragments beyond its sample";
        return false;
    }
    const uint64_t claimed = last < in_sample ? uint64_t{fragments} * fragment_size
                                              : sample_size - (uint64_t{first} - 1) * fragment_size;
    if (at > b.size() || b.size() - at < claimed) {
        why = "DATA_FRAG carrying less than its fragments";
        return false;
    }
    return true;
}

// Fast DDS 2.9.1 keeps the sample size and fragment size of the first DATA_FRAG of a sample and
// does not compare later ones with them: a later one that passes on its own can still make it copy
// up to the first one's sample size from where the submessage's data begins. So a datagram with
// fragments reaches Fast DDS from a buffer with room behind it for any sample the screen lets
// through, all zeros: such a copy stays inside the buffer and reads nothing of other datagrams.
// The room is mapped but not written, so it costs address space, not memory.
class LandingBuffer {
public:
    static constexpr size_t kCapacity = 65536 + kMaxFragmentedSample;

    LandingBuffer() {
        void* p = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~LandingBuffer() {
        if (base_ != nullptr) {
            ::munmap(base_, kCapacity);
        }
    }
    LandingBuffer(const LandingBuffer&) = delete;
    LandingBuffer& operator=(const LandingBuffer&) = delete;

    // The datagram's copy at the buffer's start, with zeros behind it; nullptr when there is no buffer.
    const uint8_t* land(const uint8_t* data, size_t size) {
        if (base_ == nullptr || size > 65536) {
            return nullptr;
        }
        std::memcpy(base_, data, size);
        if (used_ > size) {
            std::memset(base_ + size, 0, used_ - size);
        }
        used_ = size;
        return base_;
    }

private:
    uint8_t* base_ = nullptr;
    size_t used_ = 0;  // bytes from the start that may not be zero
};

// The peers deafen_to named. `g_deaf_any` spares every datagram the lock while there are none.
std::atomic<bool> g_deaf_any{false};
std::mutex g_deaf_mutex;
std::vector<eprosima::fastrtps::rtps::GuidPrefix_t> g_deaf_to;

constexpr size_t kHeaderPrefixAt = 8;  // "RTPS", version, vendor, then the sender's GUID prefix

bool from_deafened_peer(const uint8_t* data, size_t size) {
    using eprosima::fastrtps::rtps::GuidPrefix_t;
    if (!g_deaf_any.load(std::memory_order_relaxed) || size < kHeaderPrefixAt + GuidPrefix_t::size) {
        return false;
    }
    GuidPrefix_t sender;
    std::memcpy(sender.value, data + kHeaderPrefixAt, GuidPrefix_t::size);
    std::lock_guard<std::mutex> lock(g_deaf_mutex);
    return std::find(g_deaf_to.begin(), g_deaf_to.end(), sender) != g_deaf_to.end();
}

class ScreeningTransport : public eprosima::fastdds::rtps::ChainingTransport {
public:
    explicit ScreeningTransport(const ScreeningTransportDescriptor& d)
        : ChainingTransport(d), descriptor_(d) {}

    eprosima::fastdds::rtps::TransportDescriptorInterface* get_configuration() override {
        return &descriptor_;
    }

    bool send(eprosima::fastrtps::rtps::SenderResource* low_sender_resource,
              const eprosima::fastrtps::rtps::octet* send_buffer, uint32_t send_buffer_size,
              eprosima::fastrtps::rtps::LocatorsIterator* destination_locators_begin,
              eprosima::fastrtps::rtps::LocatorsIterator* destination_locators_end,
              const std::chrono::steady_clock::time_point& timeout) override {
        return low_sender_resource->send(send_buffer, send_buffer_size, destination_locators_begin,
                                         destination_locators_end, timeout);
    }

    void receive(eprosima::fastdds::rtps::TransportReceiverInterface* next_receiver,
                 const eprosima::fastrtps::rtps::octet* receive_buffer, uint32_t receive_buffer_size,
                 const eprosima::fastrtps::rtps::Locator_t& local_locator,
                 const eprosima::fastrtps::rtps::Locator_t& remote_locator) override {
        if (from_deafened_peer(receive_buffer, receive_buffer_size)) {
            return;
        }
        std::string why;
        bool fragments = false;
        if (!datagram_acceptable(receive_buffer, receive_buffer_size, why, &fragments)) {
            EPROSIMA_LOG_WARNING(VARNEL_SCREEN,
                                 "dropped a datagram of " << receive_buffer_size << " bytes: " << why);
            return;
        }
        if (fragments) {
            // One per receiving thread of Fast DDS's.
            thread_local LandingBuffer landing;
            const uint8_t* landed = landing.land(receive_buffer, receive_buffer_size);
            if (landed == nullptr) {
                EPROSIMA_LOG_WARNING(VARNEL_SCREEN, "dropped a datagram of "
                                                        << receive_buffer_size
                                                        << " bytes with fragments: no buffer for it");
                return;
            }
            next_receiver->OnDataReceived(landed, receive_buffer_size, local_locator, remote_locator);
            return;
        }
        next_receiver->OnDataReceived(receive_buffer, receive_buffer_size, local_locator, remote_locator);
    }

private:
    ScreeningTransportDescriptor descriptor_;
};

}  // namespace

bool datagram_acceptable(const uint8_t* data, size_t size, std::string& why, bool* fragments) {
    if (size < 20 || std::memcmp(data, "RTPS", 4) != 0) {
        why = "not an RTPS message";
        return false;
    }
    size_t pos = 20;
    while (pos < size) {
        if (pos + 4 > size) {
            why = "a submessage header cut short";
            return false;
        }
        const uint8_t id = data[pos];
        const uint8_t flags = data[pos + 1];
        const bool little = (flags & 0x01) != 0;
        const uint16_t length = little ? static_cast<uint16_t>(data[pos + 2] | data[pos + 3] << 8)
                                       : static_cast<uint16_t>(data[pos + 2] << 8 | data[pos + 3]);
        // Length 0 means "to the end of the message", except for PAD and INFO_TS.
        const size_t body_size = (length == 0 && id != kPad && id != kInfoTs) ? size - pos - 4 : length;
        if (pos + 4 + body_size > size) {
            why = "a submessage running past the end of the datagram";
            return false;
        }
        const size_t next = pos + 4 + body_size;
        const Body body(data + pos + 4, body_size, little);
        switch (id) {
            case kStatistics:
                if (next < size) {
                    why = "a statistics submessage that is not the last";
                    return false;
                }
                break;
            case kData:
            case kDataFrag:
                if (!body.sequence_ok(12)) {
                    why = "a sequence number beyond 2^40";
                    return false;
                }
                if (id == kDataFrag) {
                    // With the key flag Fast DDS 2.9.1 keeps no data of the submessage at all, and
                    // then copies the rest of a sample begun before from a null pointer.
                    if ((flags & 0x04) != 0) {
                        why = "a DATA_FRAG with the key flag";
                        return false;
                    }
                    if (!data_frag_ok(body, (flags & 0x02) != 0, why)) {
                        return false;
                    }
                    if (fragments != nullptr) {
                        *fragments = true;
                    }
                }
                break;
            case kHeartbeat:
                if (!body.sequence_ok(8) || !body.sequence_ok(16)) {
                    why = "a HEARTBEAT sequence number beyond 2^40";
                    return false;
                }
                break;
            case kGap:
                if (!body.sequence_ok(8) || !body.sequence_ok(16)) {
                    why = "a GAP sequence number beyond 2^40";
                    return false;
                }
                break;
            case kAckNack:
            case kNackFrag:
            case kHeartbeatFrag:
                if (!body.sequence_ok(8)) {
                    why = "a sequence number beyond 2^40";
                    return false;
                }
                break;
            default:
                break;
        }
        pos = next;
    }
    return true;
}

void deafen_to(const eprosima::fastrtps::rtps::GuidPrefix_t& peer) {
    std::lock_guard<std::mutex> lock(g_deaf_mutex);
    if (std::find(g_deaf_to.begin(), g_deaf_to.end(), peer) == g_deaf_to.end()) {
        g_deaf_to.push_back(peer);
    }
    g_deaf_any = true;
}

void hear_again(const eprosima::fastrtps::rtps::GuidPrefix_t& peer) {
    std::lock_guard<std::mutex> lock(g_deaf_mutex);
    g_deaf_to.erase(std::remove(g_deaf_to.begin(), g_deaf_to.end(), peer), g_deaf_to.end());
    g_deaf_any = !g_deaf_to.empty();
}

eprosima::fastdds::rtps::TransportInterface* ScreeningTransportDescriptor::create_transport() const {
    return std::make_unique<ScreeningTransport>(*this).release();  // Fast DDS takes ownership
}

}  // namespace varnel
