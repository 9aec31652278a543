/*
 * Carries raw byte vectors through Fast DDS unchanged, and builds the serialised form of a real
 * varnel::Message to use as such bytes. serialize and deserialize copy between a
 * std::vector<uint8_t> and the payload, so a sample must already begin with its encapsulation
 * header. Fast DDS hands samples around as void*, so whatever a caller writes must be exactly that
 * vector type.
 */
#include "BytesType.h"

#include <cstring>
#include <memory>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "varnel_messagePubSubTypes.h"

namespace testsupport {

BytesType::BytesType(const std::string& name) {
    setName(name.c_str());
    m_typeSize = 64 * 1024;
    m_isGetKeyDefined = false;
    auto_fill_type_information(false);
    auto_fill_type_object(false);
}

bool BytesType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    const auto& bytes = *static_cast<const std::vector<uint8_t>*>(data);
    // A sample that does not fit the buffer is refused whole, never cut short.
    if (bytes.size() > payload->max_size) {
        return false;
    }
    if (!bytes.empty()) {
        std::memcpy(payload->data, bytes.data(), bytes.size());
    }
    payload->length = static_cast<uint32_t>(bytes.size());
    // The header's own byte order, for what Fast DDS reads of it.
    payload->encapsulation = bytes.size() > 1 && bytes[1] == 0 ? CDR_BE : CDR_LE;
    return true;
}

bool BytesType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    auto& bytes = *static_cast<std::vector<uint8_t>*>(data);
    bytes.assign(payload->data, payload->data + payload->length);
    return true;
}

std::function<uint32_t()> BytesType::getSerializedSizeProvider(void* data) {
    // The lambda holds only the pointer, so the sample must still exist when the size is asked
    // for.
    return [data] { return static_cast<uint32_t>(static_cast<const std::vector<uint8_t>*>(data)->size()); };
}

void* BytesType::createData() {
    return std::make_unique<std::vector<uint8_t>>().release();
}

void BytesType::deleteData(void* data) {
    std::unique_ptr<std::vector<uint8_t>>(static_cast<std::vector<uint8_t>*>(data));
}

eprosima::fastdds::dds::TypeSupport bytes_type(const std::string& name) {
    // The TypeSupport takes ownership of the released pointer and deletes it with its last copy.
    return eprosima::fastdds::dds::TypeSupport(std::make_unique<BytesType>(name).release());
}

std::vector<uint8_t> serialized_message(const std::string& source, const std::string& dest,
                                        const std::string& kind, const std::vector<uint8_t>& payload,
                                        const std::string& correlation_id) {
    varnel::Message msg;
    msg.source(source);
    msg.dest(dest);
    msg.kind(kind);
    msg.correlation_id(correlation_id);
    msg.payload(payload);
    varnel::MessagePubSubType type;
    // The buffer is sized for this very message; only the bytes that serialize reports in length
    // are returned.
    eprosima::fastrtps::rtps::SerializedPayload_t serialized(type.getSerializedSizeProvider(&msg)());
    type.serialize(&msg, &serialized);
    return {serialized.data, serialized.data + serialized.length};
}

}  // namespace testsupport
