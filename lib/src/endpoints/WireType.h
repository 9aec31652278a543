// The Fast DDS type support for varnel::Message.
//
// Writing: DataWriter::write takes an OutgoingMessage, a view of the caller's texts
// and bytes, serialised straight into the payload (no copy into a Message first).
// Reading: samples are decoded into a ReceivedMessage; a sample that does not decode
// is recorded in `failures` instead of an exception escaping Fast DDS.
// Both sides use the CDR layout of the generated varnel::Message exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include "varnel_message.h"

namespace varnel {

struct OutgoingMessage {
    const std::string& source;
    const std::string& dest;
    const std::string& kind;
    const std::string& correlation_id;
    const std::string& note;
    const uint8_t* payload;
    uint32_t payload_size;
};

struct ReceivedMessage {
    Message msg;
    bool decoded = false;
    // Why samples failed to decode since the caller last cleared it. One take can pass
    // over several such samples: Fast DDS drops a sample that fails and tries the next.
    std::vector<std::string> failures;
};

// Serialised size of a message, encapsulation header included.
uint32_t serialized_size(const OutgoingMessage& m);

class WireType : public eprosima::fastdds::dds::TopicDataType {
public:
    WireType();

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) override;
    bool is_bounded() const override { return false; }
    bool is_plain() const override { return false; }
};

// Registers the filter's TypeObject of varnel::Message once per process (the SQL filter needs it).
void register_type_object();

}  // namespace varnel
