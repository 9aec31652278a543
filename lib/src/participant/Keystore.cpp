#include "participant/Keystore.h"

#include <cstdio>
#include <utility>

#include <openssl/evp.h>

namespace varnel::keystore {

namespace {

constexpr size_t kMaxFileName = 64;  // also the longest CN X.509 allows
constexpr size_t kKeptPrefix = 40;
constexpr size_t kHashDigits = kMaxFileName - kKeptPrefix - 1;

bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

std::string file_name(const std::string& participant_name) {
    if (participant_name.empty()) {
        return "%";
    }
    std::string out;
    char escaped[4];
    for (const char ch : participant_name) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept(c)) {
            out += ch;
        } else {
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    if (out.size() > kMaxFileName) {
        // Cut at a whole escape, so the prefix stays readable.
        size_t cut = kKeptPrefix;
        while (cut > 0 && (out[cut - 1] == '%' || (cut > 1 && out[cut - 2] == '%'))) {
            --cut;
        }
        out = out.substr(0, cut) + "~" + sha256_hex(participant_name).substr(0, kHashDigits);
    }
    return out;
}

std::string xml_unescape(const std::string& text) {
    static const std::pair<std::string, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [escape, ch] : kEscapes) {
            if (text.compare(i, escape.size(), escape) == 0) {
                out += ch;
                i += escape.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

Layout::Layout(std::string d) : dir(std::move(d)) {}
std::string Layout::identity_ca() const {
    return dir + "/identity_ca.pem";
}
std::string Layout::identity_ca_key() const {
    return dir + "/identity_ca.key";
}
std::string Layout::permissions_ca() const {
    return dir + "/permissions_ca.pem";
}
std::string Layout::permissions_ca_key() const {
    return dir + "/permissions_ca.key";
}
std::string Layout::governance() const {
    return dir + "/governance.p7s";
}
std::string Layout::identities() const {
    return dir + "/identities";
}

Identity::Identity(const Layout& layout, const std::string& participant_name)
    : dir(layout.identities() + "/" + file_name(participant_name)) {}
std::string Identity::name_file() const {
    return dir + "/name";
}
std::string Identity::cert() const {
    return dir + "/cert.pem";
}
std::string Identity::key() const {
    return dir + "/key.pem";
}
std::string Identity::permissions() const {
    return dir + "/permissions.p7s";
}

}  // namespace varnel::keystore
