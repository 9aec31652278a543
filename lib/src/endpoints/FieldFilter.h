// The content filter for the one form subscriptions use most: a text field equal to a
// literal ("dest = 'test_Service'", or "dest = %0" with the literal as a parameter).
// It reads the text fields straight from the serialized sample, and a sample that does
// not decode is logged and dropped, as on an unfiltered subscription. Fast DDS's own SQL
// filter would drop it without a word. Every other expression goes to that SQL filter.
#pragma once

#include "FloodLimits.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fastdds/dds/topic/IContentFilter.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>

namespace varnel {

// The text fields of varnel::Message in wire order.
constexpr std::array<std::string_view, 5> kTextFields = {"source", "dest", "kind", "correlation_id", "note"};

struct FieldTest {
    size_t field;  // index into kTextFields
    std::string value;
};

// "field = 'literal'" or "field = %N" (the parameter being a quoted literal itself); nullopt otherwise.
std::optional<FieldTest> parse_field_test(std::string_view expression,
                                          const std::vector<std::string>& params);

// Reads the text fields of a serialized varnel::Message (encapsulation header included) and
// checks that the payload fits; returns false with the reason when the sample does not decode.
bool read_text_fields(const uint8_t* data, size_t size, std::array<std::string_view, 5>& fields,
                      std::string& why);

class FieldFilterFactory : public eprosima::fastdds::dds::IContentFilterFactory {
public:
    static constexpr const char* kClassName = "VARNEL_FIELD";

    // `log` hears one line per dropped sample.
    explicit FieldFilterFactory(LogFn log);
    ~FieldFilterFactory();

    ReturnCode_t create_content_filter(const char* filter_class_name, const char* type_name,
                                       const eprosima::fastdds::dds::TopicDataType* data_type,
                                       const char* filter_expression, const ParameterSeq& filter_parameters,
                                       eprosima::fastdds::dds::IContentFilter*& filter_instance) override;
    ReturnCode_t delete_content_filter(const char* filter_class_name,
                                       eprosima::fastdds::dds::IContentFilter* filter_instance) override;

private:
    class Filter;
    LogFn log_;
    std::mutex mutex_;
    std::map<eprosima::fastdds::dds::IContentFilter*, std::unique_ptr<Filter>> filters_;
};

}  // namespace varnel
