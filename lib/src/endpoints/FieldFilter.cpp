#include "endpoints/FieldFilter.h"

#include <cctype>

namespace varnel {

namespace {

using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// 'text' with no quote inside (SQL's doubled quote is left to the SQL filter).
std::optional<std::string> sql_literal(std::string_view s) {
    s = trim(s);
    if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') {
        return std::nullopt;
    }
    s = s.substr(1, s.size() - 2);
    if (s.find('\'') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(s);
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size, bool little) : data_(data), size_(size), little_(little) {}

    bool u32(uint32_t& v) {
        pos_ = (pos_ + 3) & ~size_t{3};  // CDR aligns to 4, counted after the encapsulation
        if (pos_ + 4 > size_) {
            return false;
        }
        const uint8_t* p = data_ + pos_;
        v = little_ ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24)
                    : (p[3] | p[2] << 8 | p[1] << 16 | static_cast<uint32_t>(p[0]) << 24);
        pos_ += 4;
        return true;
    }
    bool bytes(uint32_t n, const char*& at) {
        if (n > size_ - pos_) {
            return false;
        }
        at = reinterpret_cast<const char*>(data_ + pos_);
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    bool little_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<FieldTest> parse_field_test(std::string_view expression,
                                          const std::vector<std::string>& params) {
    const size_t eq = expression.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = trim(expression.substr(0, eq));
    const std::string_view rhs = trim(expression.substr(eq + 1));
    size_t field = kTextFields.size();
    for (size_t i = 0; i < kTextFields.size(); ++i) {
        if (name == kTextFields[i]) {
            field = i;
        }
    }
    if (field == kTextFields.size() || rhs.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    if (rhs.front() == '%') {
        const std::string_view digits = rhs.substr(1);
        if (digits.empty() || digits.size() > 2 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const size_t index = std::stoul(std::string(digits));
        if (index >= params.size()) {
            return std::nullopt;
        }
        value = sql_literal(params[index]);
    } else {
        value = sql_literal(rhs);
    }
    if (!value) {
        return std::nullopt;
    }
    return FieldTest{field, *value};
}

bool read_text_fields(const uint8_t* data, size_t size, std::array<std::string_view, 5>& fields,
                      std::string& why) {
    if (size < 4 || data[0] != 0x00 || (data[1] != 0x00 && data[1] != 0x01)) {
        why = "not a plain CDR encapsulation";
        return false;
    }
    Reader in(data + 4, size - 4, data[1] == 0x01);
    for (size_t i = 0; i < fields.size(); ++i) {
        uint32_t n = 0;
        const char* at = nullptr;
        if (!in.u32(n) || !in.bytes(n, at)) {
            why = "the field '" + std::string(kTextFields[i]) + "' runs past the end of the sample";
            return false;
        }
        // The length counts the terminating NUL, which the decoder leaves out.
        fields[i] = std::string_view(at, n > 0 && at[n - 1] == '\0' ? n - 1 : n);
    }
    uint32_t n = 0;
    const char* at = nullptr;
    if (!in.u32(n) || !in.bytes(n, at)) {
        why = "the payload runs past the end of the sample";
        return false;
    }
    return true;
}

class FieldFilterFactory::Filter : public eprosima::fastdds::dds::IContentFilter {
public:
    Filter(FieldTest test, LogFn log) : test_(std::move(test)), log_(std::move(log)) {}

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo&, const GUID_t&) const override {
        std::array<std::string_view, 5> fields;
        std::string why;
        if (!read_text_fields(payload.data, payload.length, fields, why)) {
            const std::string filter = std::string(kTextFields[test_.field]) + " = '" + test_.value + "'";
            log_("Varnel: dropped a sample that does not decode (filter \"" + filter + "\"): " + why,
                 {"undecodable " + filter, "samples that do not decode dropped (filter \"" + filter + "\")"});
            return false;
        }
        return fields[test_.field] == test_.value;
    }

private:
    FieldTest test_;
    LogFn log_;
};

FieldFilterFactory::FieldFilterFactory(LogFn log) : log_(std::move(log)) {}

FieldFilterFactory::~FieldFilterFactory() = default;

ReturnCode_t FieldFilterFactory::create_content_filter(
    const char*, const char*, const eprosima::fastdds::dds::TopicDataType*, const char* filter_expression,
    const ParameterSeq& filter_parameters, eprosima::fastdds::dds::IContentFilter*& filter_instance) {
    std::vector<std::string> params;
    for (ParameterSeq::size_type i = 0; i < filter_parameters.length(); ++i) {
        params.emplace_back(filter_parameters[i]);
    }
    auto test = parse_field_test(filter_expression ? filter_expression : "", params);
    if (!test) {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    auto filter = std::make_unique<Filter>(std::move(*test), log_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (filter_instance != nullptr) {  // new parameters for an existing filter
        filters_.erase(filter_instance);
    }
    filter_instance = filter.get();
    filters_.emplace(filter_instance, std::move(filter));
    return ReturnCode_t::RETCODE_OK;
}

ReturnCode_t FieldFilterFactory::delete_content_filter(
    const char*, eprosima::fastdds::dds::IContentFilter* filter_instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    return filters_.erase(filter_instance) != 0 ? ReturnCode_t::RETCODE_OK
                                                : ReturnCode_t::RETCODE_BAD_PARAMETER;
}

}  // namespace varnel
