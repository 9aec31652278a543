// DDS Security for a participant, from a keystore made by varnel-keystore.
#pragma once

#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace varnel {

// With VARNEL_SECURITY=DIR in the environment, finds the identity of participant `name` in
// the keystore DIR, checks with OpenSSL what Fast DDS would refuse without a word (a missing
// or unreadable file, a certificate out of its validity or not signed by the keystore's
// identity CA, a key of another certificate, a governance or permissions document changed
// or not signed by the permissions CA, permissions for another subject), and sets the
// builtin PKI-DH, Access-Permissions and AES-GCM-GMAC plugins on `qos`.
// Leaves `qos` alone without VARNEL_SECURITY, or when it already names DDS Security
// properties (from an XML profile, which wins). Returns whether it set them.
// Throws VarnelError naming the file and the reason.
bool apply_security(eprosima::fastdds::dds::DomainParticipantQos& qos, const std::string& name);

// The subject of the identity CA that `qos` names (a file:// URI), in the form DDS Security's
// identity tokens carry it ("/O=Varnel/CN=Varnel identity CA 1a2b3c4d"); "" when `qos` names
// none or it cannot be read (an XML profile may name it otherwise).
std::string identity_ca_subject(const eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace varnel
