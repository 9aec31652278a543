#include "endpoints/WireType.h"

#include <memory>
#include <mutex>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

#include "varnel_message_filterTypeObject.h"

namespace varnel {

namespace {

constexpr uint32_t kEncapsulation = 4;

// CDR aligns each 4-byte length to 4 relative to the start after the encapsulation.
size_t align4(size_t offset) {
    return (offset + 3) & ~size_t{3};
}
size_t add_string(size_t offset, const std::string& s) {
    return align4(offset) + 4 + s.size() + 1;
}

}  // namespace

uint32_t serialized_size(const OutgoingMessage& m) {
    size_t n = 0;
    n = add_string(n, m.source);
    n = add_string(n, m.dest);
    n = add_string(n, m.kind);
    n = add_string(n, m.correlation_id);
    n = add_string(n, m.note);
    n = align4(n) + 4 + m.payload_size;
    return static_cast<uint32_t>(n + kEncapsulation);
}

WireType::WireType() {
    setName("varnel::Message");
    m_typeSize = static_cast<uint32_t>(Message::getMaxCdrSerializedSize()) + 8;
    m_isGetKeyDefined = false;
    // Cyclone DDS rejects the TYPE_INFORMATION that Fast DDS 2.9 announces; peers
    // match on the type name, and the local TypeObject stays for the SQL filter.
    auto_fill_type_information(false);
    auto_fill_type_object(false);
}

bool WireType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    const auto& m = *static_cast<const OutgoingMessage*>(data);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = ser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
        ser.serialize_encapsulation();
        ser << m.source << m.dest << m.kind << m.correlation_id << m.note;
        ser << m.payload_size;
        if (m.payload_size > 0) {
            ser.serializeArray(m.payload, m.payload_size);
        }
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
}

bool WireType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    auto& out = *static_cast<ReceivedMessage*>(data);
    out.decoded = false;
    try {
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
        eprosima::fastcdr::Cdr deser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                     eprosima::fastcdr::Cdr::DDS_CDR);
        deser.read_encapsulation();
        payload->encapsulation =
            deser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        out.msg.deserialize(deser);
        out.decoded = true;
    } catch (const eprosima::fastcdr::exception::Exception& e) {
        out.failures.emplace_back(e.what());
    } catch (const std::exception& e) {  // std::bad_alloc from an absurd length
        out.failures.emplace_back(e.what());
    }
    return out.decoded;
}

std::function<uint32_t()> WireType::getSerializedSizeProvider(void* data) {
    return [data]() { return serialized_size(*static_cast<const OutgoingMessage*>(data)); };
}

void* WireType::createData() {
    return std::make_unique<ReceivedMessage>().release();
}

void WireType::deleteData(void* data) {
    std::unique_ptr<ReceivedMessage>(static_cast<ReceivedMessage*>(data));
}

bool WireType::getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) {
    return false;
}

void register_type_object() {
    static std::once_flag once;
    std::call_once(once, [] { registervarnel_message_filterTypes(); });
}

}  // namespace varnel
