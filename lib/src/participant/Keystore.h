// Where a keystore (made by varnel-keystore) keeps what: one layout, read by the bus client
// and written by the tool.
//
//   DIR/identity_ca.pem, identity_ca.key        the CA that signs identities
//   DIR/permissions_ca.pem, permissions_ca.key  the CA that signs governance and permissions
//   DIR/governance.p7s                          the signed governance document
//   DIR/identities/<file name>/                 one participant: name, cert.pem, key.pem,
//                                               permissions.p7s
#pragma once

#include <string>

namespace varnel::keystore {

// A participant name as one safe file name: letters, digits, '_' and '-' stay, every other
// byte becomes %XX, so no name reaches outside identities/ ("..", "/" and NUL included).
// An empty name is "%"; a name whose form would pass 64 characters keeps its first 40 and
// adds "~" and 23 hex digits of its SHA-256. The result also serves as the certificate's CN.
std::string file_name(const std::string& participant_name);

// The text of an element in the keystore's XML documents with the five XML escapes undone.
std::string xml_unescape(const std::string& text);

struct Layout {
    explicit Layout(std::string dir);
    std::string dir;
    std::string identity_ca() const;
    std::string identity_ca_key() const;
    std::string permissions_ca() const;
    std::string permissions_ca_key() const;
    std::string governance() const;
    std::string identities() const;
};

struct Identity {
    Identity(const Layout& layout, const std::string& participant_name);
    std::string dir;
    std::string name_file() const;  // the participant name, byte for byte
    std::string cert() const;
    std::string key() const;
    std::string permissions() const;
};

}  // namespace varnel::keystore
