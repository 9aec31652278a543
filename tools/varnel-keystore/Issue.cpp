#include "Issue.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "Folder.h"

namespace keystore {

namespace {

// BIO_free releases a single BIO, not a chain, which is enough for the memory BIOs used here.
struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
struct FreePkcs7 {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct FreeExt {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// `what` completes the sentence "OpenSSL could not ...". Since this does not return, callers can
// use it as a guard and go on without an else.
[[noreturn]] void openssl_failed(const std::string& what) {
    throw std::runtime_error("OpenSSL could not " + what + ": " + pki::openssl_errors());
}

// The BIO lends its own buffer, so the text is copied out before the BIO is freed. The length is
// used because the buffer need not end in a null byte.
std::string bio_text(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

// ASN1_TIME_set picks the encoding by year: UTCTime up to 2049, GeneralizedTime from 2050, so long
// validities need no special case.
void set_time(ASN1_TIME* field, Clock::time_point t) {
    if (ASN1_TIME_set(field, Clock::to_time_t(t)) == nullptr) {
        openssl_failed("set a certificate date");
    }
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// and "keyid" is taken from the issuer's key identifier. Both must be in place before the call.
// X509_add_ext stores a copy, so `ext` still frees its own; -1 appends.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, FreeExt> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        openssl_failed("add a certificate extension");
    }
}

// Version 3, a random serial, the subject, the dates and the public key.
pki::Cert new_cert(EVP_PKEY* key, const std::string& common_name, const Validity& validity) {
    pki::Cert cert(X509_new());
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        openssl_failed("make a certificate");
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        openssl_failed("draw a serial number");
    }
    // A first byte of 0x9c becomes 0x1c. That leaves 127 random bits, and the encoded number needs
    // no extra leading zero byte.
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The number is written into the certificate's own serial field, and `bn` stays ours. It is
    // freed before the check so that the failure path does not leak it; BN_free accepts null.
    const bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!serial_set) {
        openssl_failed("set a serial number");
    }
    // The name belongs to the certificate and is edited in place. Length -1 means up to the
    // terminating null. OpenSSL refuses a CN of more than 64 characters, which ends in the error
    // below.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Varnel"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                   0) != 1) {
        openssl_failed("set the subject 'CN=" + common_name + "'");
    }
    set_time(X509_getm_notBefore(cert.get()), validity.not_before);
    set_time(X509_getm_notAfter(cert.get()), validity.not_after);
    if (X509_set_pubkey(cert.get(), key) != 1) {
        openssl_failed("put the public key into a certificate");
    }
    return cert;
}

// X509_sign returns the signature's size, so zero is a failure too. A field changed after this
// call would make the signature invalid.
void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0) {
        openssl_failed("sign a certificate");
    }
}

// `path` split into its folder and its name: the file is written by Folder::write.
void write_file(const std::string& path, const std::string& text, mode_t mode, bool force) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Folder::open(folder, false)
        .write(path.substr(slash == std::string::npos ? 0 : slash + 1), text, mode, force);
}

}  // namespace

// Both ends come from one clock reading, so they lie exactly `days` times 24 hours apart: 365 days
// are 8760 hours.
Validity Validity::days_from_now(int days) {
    const auto now = Clock::now();
    return {now, now + std::chrono::hours(24) * days};
}

pki::Key make_key() {
    pki::Key key(EVP_EC_gen("P-256"));
    if (!key) {
        openssl_failed("make an EC P-256 key");
    }
    return key;
}

// Subject and issuer are the same name and the key signs its own certificate, which is what makes
// it self-signed.
pki::Cert make_ca(EVP_PKEY* key, const std::string& common_name, const Validity& validity) {
    pki::Cert cert = new_cert(key, common_name, validity);
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
        openssl_failed("set the issuer");
    }
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // digitalSignature: the permissions CA also signs the governance and permissions itself.
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    // make_identity's authority key identifier is taken from this one, so a CA without it could
    // not issue identities.
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    sign(cert.get(), key);
    return cert;
}

// `key` is the participant's and supplies the public key; `ca_key` signs and must belong to `ca`,
// which is not checked here. The issuer has to equal the CA's subject for the chain to be found.
pki::Cert make_identity(EVP_PKEY* key, const std::string& common_name, X509* ca, EVP_PKEY* ca_key,
                        const Validity& validity) {
    pki::Cert cert = new_cert(key, common_name, validity);
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1) {
        openssl_failed("set the issuer");
    }
    add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyAgreement");
    add_extension(cert.get(), ca, NID_subject_key_identifier, "hash");
    // "always" turns a missing key identifier in the CA into an error instead of leaving the
    // extension empty.
    add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    sign(cert.get(), ca_key);
    return cert;
}

// PKCS7_STREAM puts off reading and hashing the text until SMIME_write_PKCS7, so `in` must still
// be alive and unread there, and both calls need the same flags. The input BIO does not copy
// `text`, which has to outlive it.
std::string sign_document(const std::string& text, X509* signer, EVP_PKEY* signer_key) {
    const int flags = PKCS7_DETACHED | PKCS7_TEXT | PKCS7_STREAM;
    Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    std::unique_ptr<PKCS7, FreePkcs7> p7(PKCS7_sign(signer, signer_key, nullptr, in.get(), flags));
    if (!p7) {
        openssl_failed("sign a document");
    }
    Bio out(BIO_new(BIO_s_mem()));
    if (SMIME_write_PKCS7(out.get(), p7.get(), in.get(), flags) != 1) {
        openssl_failed("write a signed document");
    }
    return bio_text(out.get());
}

std::string key_pem(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        openssl_failed("write a private key");
    }
    return bio_text(out.get());
}

std::string cert_pem(X509* cert) {
    Bio out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(out.get(), cert) != 1) {
        openssl_failed("write a certificate");
    }
    return bio_text(out.get());
}

void write_key(const std::string& path, EVP_PKEY* key, bool force) {
    write_file(path, key_pem(key), kKeyMode, force);
}

void write_cert(const std::string& path, X509* cert, bool force) {
    write_file(path, cert_pem(cert), kPublicMode, force);
}

void write_text(const std::string& path, const std::string& text, bool force) {
    write_file(path, text, kPublicMode, force);
}

}  // namespace keystore
