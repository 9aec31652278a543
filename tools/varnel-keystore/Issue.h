// Making keys, certificates and signed documents with OpenSSL, and writing them to files.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

#include "participant/Pki.h"

namespace keystore {

namespace pki = varnel::pki;

using Clock = std::chrono::system_clock;

struct Validity {
    Clock::time_point not_before;
    Clock::time_point not_after;
    static Validity days_from_now(int days);
};

pki::Key make_key();  // EC P-256
// A self-signed CA certificate for `common_name`.
pki::Cert make_ca(EVP_PKEY* key, const std::string& common_name, const Validity& validity);
// A participant's certificate for `common_name`, signed by the CA.
pki::Cert make_identity(EVP_PKEY* key, const std::string& common_name, X509* ca, EVP_PKEY* ca_key,
                        const Validity& validity);
// `text` signed by `signer` as S/MIME (detached, text/plain), the form DDS Security reads.
std::string sign_document(const std::string& text, X509* signer, EVP_PKEY* signer_key);

// The PEM texts the keystore's files hold.
std::string key_pem(EVP_PKEY* key);
std::string cert_pem(X509* cert);

// Modes whatever the umask: private keys for the owner alone, the rest readable by all.
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kPublicMode = 0644;

// Writers through Folder::write (never through a link at `path`): a file that exists is
// replaced only with `force`. Throw std::runtime_error naming the file and the reason.
void write_key(const std::string& path, EVP_PKEY* key, bool force);
void write_cert(const std::string& path, X509* cert, bool force);
void write_text(const std::string& path, const std::string& text, bool force);

}  // namespace keystore
