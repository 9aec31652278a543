#include "participant/Security.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <openssl/x509.h>

#include <fastdds/rtps/attributes/PropertyPolicy.h>

#include "VarnelTypes.h"
#include "participant/Keystore.h"
#include "participant/Pki.h"

namespace varnel {

namespace {

namespace fs = std::filesystem;

const char kAuth[] = "dds.sec.auth.builtin.PKI-DH.";
const char kAccess[] = "dds.sec.access.builtin.Access-Permissions.";

class Check {
public:
    Check(const std::string& name, const std::string& dir) : name_(name), dir_(dir) {}

    [[noreturn]] void fail(const std::string& file, const std::string& reason) const {
        throw VarnelError(VarnelError::Kind::Security, "Varnel: cannot join the bus as '" + name_ +
                                                           "' with the keystore " + dir_ + ": " +
                                                           (file.empty() ? "" : file + ": ") + reason);
    }

    pki::Cert cert(const std::string& file) const {
        try {
            return pki::read_cert(file);
        } catch (const pki::PkiError& e) {
            fail(file, e.what());
        }
    }

    pki::Key key(const std::string& file) const {
        try {
            return pki::read_key(file);
        } catch (const pki::PkiError& e) {
            fail(file, e.what());
        }
    }

    // The signed document's text, once its signature verifies against `ca`.
    std::string document(const std::string& file, X509* ca, const std::string& ca_file) const {
        std::string smime;
        try {
            smime = pki::read_file(file);
        } catch (const pki::PkiError& e) {
            fail(file, e.what());
        }
        pki::SignedDocument doc = pki::verify_signed(smime, ca);
        if (!doc.verified) {
            fail(file, doc.reason + "; permissions CA " + ca_file);
        }
        return doc.content;
    }

private:
    const std::string& name_;
    const std::string& dir_;
};

// The text of the first <tag>…</tag> in `xml`; "" if none.
std::string element(const std::string& xml, const std::string& tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t begin = xml.find(open);
    if (begin == std::string::npos) {
        return {};
    }
    const size_t from = begin + open.size();
    const size_t end = xml.find(close, from);
    if (end == std::string::npos) {
        return {};
    }
    return keystore::xml_unescape(xml.substr(from, end - from));
}

// "2027-12-21T16:00:00" (UTC) as seconds since the epoch; -1 if it is not that form.
std::time_t xml_time(const std::string& text) {
    struct tm parts {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return end != nullptr && *end == '\0' ? timegm(&parts) : -1;
}

bool has_security_properties(const eprosima::fastdds::dds::DomainParticipantQos& qos) {
    for (const auto& p : qos.properties().properties()) {
        if (p.name().rfind("dds.sec.", 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string uri(const std::string& path) {
    return "file://" + fs::absolute(path).lexically_normal().string();
}

}  // namespace

bool apply_security(eprosima::fastdds::dds::DomainParticipantQos& qos, const std::string& name) {
    const char* env = std::getenv("VARNEL_SECURITY");
    if (env == nullptr || *env == '\0' || has_security_properties(qos)) {
        return false;
    }
    const std::string dir = env;
    const Check check(name, dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        check.fail("", "VARNEL_SECURITY names no directory");
    }
    const keystore::Layout layout(dir);
    const keystore::Identity identity(layout, name);
    if (!fs::is_directory(identity.dir, ec)) {
        check.fail(identity.dir, "no identity for this participant name (varnel-keystore add makes one)");
    }

    const pki::Cert identity_ca = check.cert(layout.identity_ca());
    const pki::Cert permissions_ca = check.cert(layout.permissions_ca());
    const pki::Cert cert = check.cert(identity.cert());
    const pki::Key key = check.key(identity.key());
    if (const std::string why = pki::verify_cert(cert.get(), identity_ca.get()); !why.empty()) {
        check.fail(identity.cert(), why + "; identity CA " + layout.identity_ca());
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        pki::openssl_errors();
        check.fail(identity.key(), "this key does not belong to " + identity.cert());
    }
    check.document(layout.governance(), permissions_ca.get(), layout.permissions_ca());
    const std::string permissions =
        check.document(identity.permissions(), permissions_ca.get(), layout.permissions_ca());
    // Fast DDS refuses these silently: a grant for another subject, or out of its validity.
    const std::string subject = pki::subject_rfc2253(cert.get());
    if (const std::string granted = element(permissions, "subject_name"); granted != subject) {
        check.fail(identity.permissions(),
                   "it grants '" + granted + "', not the certificate's subject '" + subject + "'");
    }
    const std::time_t now = std::time(nullptr);
    const std::string from = element(permissions, "not_before"), until = element(permissions, "not_after");
    if (xml_time(from) < 0 || xml_time(until) < 0) {
        check.fail(identity.permissions(), "its validity is missing or not of the form 2027-12-21T16:00:00");
    }
    if (now < xml_time(from)) {
        check.fail(identity.permissions(), "not valid before " + from + " UTC");
    }
    if (now > xml_time(until)) {
        check.fail(identity.permissions(), "expired on " + until + " UTC");
    }

    auto& props = qos.properties().properties();
    props.emplace_back("dds.sec.auth.plugin", "builtin.PKI-DH");
    props.emplace_back(std::string(kAuth) + "identity_ca", uri(layout.identity_ca()));
    props.emplace_back(std::string(kAuth) + "identity_certificate", uri(identity.cert()));
    props.emplace_back(std::string(kAuth) + "private_key", uri(identity.key()));
    props.emplace_back("dds.sec.access.plugin", "builtin.Access-Permissions");
    props.emplace_back(std::string(kAccess) + "permissions_ca", uri(layout.permissions_ca()));
    props.emplace_back(std::string(kAccess) + "governance", uri(layout.governance()));
    props.emplace_back(std::string(kAccess) + "permissions", uri(identity.permissions()));
    props.emplace_back("dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC");
    return true;
}

std::string identity_ca_subject(const eprosima::fastdds::dds::DomainParticipantQos& qos) {
    const std::string* value = eprosima::fastrtps::rtps::PropertyPolicyHelper::find_property(
        qos.properties(), std::string(kAuth) + "identity_ca");
    const std::string scheme = "file://";
    if (value == nullptr || value->rfind(scheme, 0) != 0) {
        return {};
    }
    try {
        const pki::Cert ca = pki::read_cert(value->substr(scheme.size()));
        char buffer[1024];
        return X509_NAME_oneline(X509_get_subject_name(ca.get()), buffer, sizeof buffer) ? buffer : "";
    } catch (const pki::PkiError&) {
        return {};  // Fast DDS then refuses the participant and says why
    }
}

}  // namespace varnel
