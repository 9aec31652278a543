// A Fast DDS type whose samples are a std::vector<uint8_t> written verbatim as the
// serialised payload (encapsulation header included): another type on a topic, or bytes
// that claim to be a varnel::Message but are not one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

namespace testsupport {

class BytesType : public eprosima::fastdds::dds::TopicDataType {
public:
    explicit BytesType(const std::string& name);
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

eprosima::fastdds::dds::TypeSupport bytes_type(const std::string& name);

// The serialised form of a valid bus message, as a BytesType sample.
std::vector<uint8_t> serialized_message(const std::string& source, const std::string& dest,
                                        const std::string& kind, const std::vector<uint8_t>& payload,
                                        const std::string& correlation_id = "");

}  // namespace testsupport
