#include "Documents.h"

#include <ctime>

#include "participant/Keystore.h"

namespace keystore {

namespace {

// Domains 0 to 232: every domain a participant can join.
const char kDomains[] = "<domains><id_range><min>0</min><max>232</max></id_range></domains>";

// Works through the input once, so the ampersands it adds are not escaped again: "A&B" becomes
// "A&amp;B". A name that contains "</topic>" therefore cannot end its element early, which
// granted_topics relies on.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The time is UTC in whole seconds, with no zone suffix: the clock's epoch gives
// "1970-01-01T00:00:00".
std::string xml_time(Clock::time_point t) {
    const std::time_t seconds = Clock::to_time_t(t);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    return buf;
}

// An empty list gives no element at all, so the allow rule says nothing about that kind and the
// grant's default DENY applies. `kind` goes in unescaped, so it must be a plain tag name.
std::string topics(const std::string& kind, const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    std::string out = "        <" + kind + "><topics>";
    for (const auto& n : names) {
        out += "<topic>" + escaped(n) + "</topic>";
    }
    return out + "</topics></" + kind + ">\n";
}

// No schema location: Fast DDS does not validate against one, and the documents stay short.
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dds>\n";

}  // namespace

// Takes no input, so two keystores get the same text and differ in its signature.
std::string governance_xml() {
    return std::string(kHeader) +
           "  <domain_access_rules>\n"
           "    <domain_rule>\n"
           "      " +
           kDomains +
           "\n"
           "      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>\n"
           "      <enable_join_access_control>true</enable_join_access_control>\n"
           "      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>\n"
           "      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>\n"
           "      <rtps_protection_kind>ENCRYPT</rtps_protection_kind>\n"
           "      <topic_access_rules>\n"
           "        <topic_rule>\n"
           "          <topic_expression>*</topic_expression>\n"
           "          <enable_discovery_protection>true</enable_discovery_protection>\n"
           "          <enable_liveliness_protection>true</enable_liveliness_protection>\n"
           "          <enable_read_access_control>true</enable_read_access_control>\n"
           "          <enable_write_access_control>true</enable_write_access_control>\n"
           "          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>\n"
           "          <data_protection_kind>ENCRYPT</data_protection_kind>\n"
           "        </topic_rule>\n"
           "      </topic_access_rules>\n"
           "    </domain_rule>\n"
           "  </domain_access_rules>\n"
           "</dds>\n";
}

// The subject appears twice: as the grant's label and as the subject_name that ties the grant to a
// certificate, so it must be spelled exactly as the certificate's subject.
std::string permissions_xml(const Grant& grant) {
    return std::string(kHeader) +
           "  <permissions>\n"
           "    <grant name=\"" +
           escaped(grant.subject) +
           "\">\n"
           "      <subject_name>" +
           escaped(grant.subject) +
           "</subject_name>\n"
           "      <validity>\n"
           "        <not_before>" +
           xml_time(grant.validity.not_before) +
           "</not_before>\n"
           "        <not_after>" +
           xml_time(grant.validity.not_after) +
           "</not_after>\n"
           "      </validity>\n"
           "      <allow_rule>\n"
           "        " +
           kDomains + "\n" + topics("publish", grant.publish) + topics("subscribe", grant.subscribe) +
           "      </allow_rule>\n"
           "      <default>DENY</default>\n"
           "    </grant>\n"
           "  </permissions>\n"
           "</dds>\n";
}

// Reads the first block of that kind, which is enough because permissions_xml writes at most one.
// No such block means no topics. Text around the XML does no harm, so a signed file can be
// searched as it is.
std::vector<std::string> granted_topics(const std::string& permissions, const std::string& kind) {
    std::vector<std::string> out;
    const size_t begin = permissions.find("<" + kind + ">");
    const size_t end = permissions.find("</" + kind + ">");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return out;
    }
    const std::string part = permissions.substr(begin, end - begin);
    const std::string open = "<topic>", close = "</topic>";
    // For "<publish><topics><topic>A</topic>" the tag is found at 17, `at` moves to 24, `stop` is
    // 25 and "A" is taken; the search goes on from 25. "<topics>" does not match, because the tag
    // searched for ends in ">".
    for (size_t at = part.find(open); at != std::string::npos; at = part.find(open, at)) {
        at += open.size();
        const size_t stop = part.find(close, at);
        // A topic that is cut off ends the scan, and the names read before it are kept.
        if (stop == std::string::npos) {
            break;
        }
        out.push_back(varnel::keystore::xml_unescape(part.substr(at, stop - at)));
        at = stop;
    }
    return out;
}

}  // namespace keystore
