// OpenSSL, held in RAII handles, for the few things a keystore needs checked: reading PEM
// certificates and keys, a certificate's dates and subject, its chain to a CA, and the
// signature of an S/MIME document as DDS Security reads it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace varnel::pki {

struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

// What OpenSSL refused, in its own words; the caller names the file.
class PkiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// OpenSSL's pending errors as one text ("" if none), and the queue cleared.
std::string openssl_errors();

std::string read_file(const std::string& path);  // throws PkiError: missing, unreadable
Cert read_cert(const std::string& path);         // throws PkiError
Key read_key(const std::string& path);           // throws PkiError

std::string subject_rfc2253(X509* cert);  // "CN=name,O=Varnel": the form DDS permissions name
std::chrono::system_clock::time_point not_before(X509* cert);
std::chrono::system_clock::time_point not_after(X509* cert);
std::string utc_text(std::chrono::system_clock::time_point t);  // "2027-12-21 16:00:00 UTC"

// "" when `cert` chains to `ca` and both are valid now; else why not, for people.
std::string verify_cert(X509* cert, X509* ca);

// The result of checking an S/MIME signed document against a CA.
struct SignedDocument {
    bool verified = false;
    std::string content;  // the signed text, its text/plain header taken off
    std::string reason;   // why not verified, for people
};
SignedDocument verify_signed(const std::string& smime, X509* ca);

}  // namespace varnel::pki
