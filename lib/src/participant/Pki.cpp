#include "participant/Pki.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

namespace varnel::pki {

namespace {

struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
struct FreeStore {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct FreeStoreCtx {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct FreePkcs7 {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};

Bio memory_bio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

std::chrono::system_clock::time_point to_time(const ASN1_TIME* t) {
    struct tm parts {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
        return {};
    }
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::unique_ptr<X509_STORE, FreeStore> store_of(X509* ca) {
    std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), ca) != 1) {
        throw PkiError("OpenSSL could not make a certificate store: " + openssl_errors());
    }
    return store;
}

}  // namespace

std::string openssl_errors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* reason = ERR_reason_error_string(e);
        if (!text.empty()) {
            text += "; ";
        }
        text += reason ? reason : "error " + std::to_string(e);
        // The detail, e.g. why a signer's certificate did not verify.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            text += std::string(" (") + data + ")";
        }
    }
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PkiError(std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw PkiError(std::strerror(errno));
    }
    return text.str();
}

Cert read_cert(const std::string& path) {
    const std::string text = read_file(path);
    auto bio = memory_bio(text);
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        openssl_errors();
        throw PkiError("not a PEM certificate");
    }
    return cert;
}

Key read_key(const std::string& path) {
    const std::string text = read_file(path);
    auto bio = memory_bio(text);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        openssl_errors();
        throw PkiError("not an unencrypted PEM private key");
    }
    return key;
}

std::string subject_rfc2253(X509* cert) {
    Bio out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    return bio_text(out.get());
}

std::chrono::system_clock::time_point not_before(X509* cert) {
    return to_time(X509_get0_notBefore(cert));
}

std::chrono::system_clock::time_point not_after(X509* cert) {
    return to_time(X509_get0_notAfter(cert));
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return buf;
}

std::string verify_cert(X509* cert, X509* ca) {
    auto store = store_of(ca);
    std::unique_ptr<X509_STORE_CTX, FreeStoreCtx> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return "OpenSSL could not check it: " + openssl_errors();
    }
    if (X509_verify_cert(ctx.get()) == 1) {
        return {};
    }
    const int error = X509_STORE_CTX_get_error(ctx.get());
    openssl_errors();
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "expired on " + utc_text(not_after(X509_STORE_CTX_get_current_cert(ctx.get())));
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "not valid before " + utc_text(not_before(X509_STORE_CTX_get_current_cert(ctx.get())));
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return std::string("not signed by this CA (") + X509_verify_cert_error_string(error) + ")";
        default:
            return X509_verify_cert_error_string(error);
    }
}

SignedDocument verify_signed(const std::string& smime, X509* ca) {
    SignedDocument result;
    auto in = memory_bio(smime);
    BIO* detached = nullptr;
    std::unique_ptr<PKCS7, FreePkcs7> p7(SMIME_read_PKCS7(in.get(), &detached));
    Bio content(detached);
    if (!p7) {
        openssl_errors();
        result.reason = "not an S/MIME signed document";
        return result;
    }
    auto store = store_of(ca);
    Bio out(BIO_new(BIO_s_mem()));
    // PKCS7_TEXT as DDS Security reads it: the signed part carries a text/plain header.
    if (PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), out.get(), PKCS7_TEXT) == 1) {
        result.verified = true;
        result.content = bio_text(out.get());
        return result;
    }
    const unsigned long e = ERR_peek_last_error();
    const std::string detail = openssl_errors();
    if (ERR_GET_LIB(e) == ERR_LIB_PKCS7 &&
        (ERR_GET_REASON(e) == PKCS7_R_DIGEST_FAILURE || ERR_GET_REASON(e) == PKCS7_R_SIGNATURE_FAILURE)) {
        result.reason = "its content does not match its signature (changed after signing)";
    } else if (ERR_GET_LIB(e) == ERR_LIB_PKCS7 && ERR_GET_REASON(e) == PKCS7_R_CERTIFICATE_VERIFY_ERROR) {
        result.reason = "it is not signed by this CA: " + detail;
    } else {
        result.reason = "its signature does not verify (" + detail + ")";
    }
    return result;
}

}  // namespace varnel::pki
