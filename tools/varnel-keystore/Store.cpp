#include "Store.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <openssl/rand.h>

#include "Documents.h"
#include "Folder.h"
#include "participant/Keystore.h"
#include "participant/Pki.h"

namespace keystore {

namespace {

namespace fs = std::filesystem;
using varnel::keystore::Identity;
using varnel::keystore::Layout;

// The last part of a path the layout names: the file's name in its folder.
std::string name_of(const std::string& path) {
    return fs::path(path).filename().string();
}

// Whether anything is at `path`, a dangling link included.
bool present(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Reads what a keystore operation needs, naming the file when it cannot.
template <typename Read>
auto reading(const std::string& path, Read read) {
    // The return type follows `read`, so the same wrapper serves read_cert and read_key. Other
    // exceptions than PkiError pass through unchanged.
    try {
        return read(path);
    } catch (const pki::PkiError& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// The identity CA's certificate stands for the whole keystore. If another file is missing, the
// later read of it reports that. A failed lookup counts as absent.
void require_keystore(const Layout& layout) {
    std::error_code ec;
    if (!fs::exists(layout.identity_ca(), ec)) {
        throw std::runtime_error(layout.dir +
                                 ": not a keystore (no identity_ca.pem; varnel-keystore create makes one)");
    }
}

// Tells keystores apart in their CAs' names.
std::string keystore_tag() {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("OpenSSL could not draw random bytes: " + pki::openssl_errors());
    }
    // Four bytes give eight hex digits plus the terminating null: 0a ff 00 3c becomes "0aff003c".
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return hex;
}

}  // namespace

void create(const std::string& dir, int days, bool force) {
    const Layout layout(dir);
    std::error_code ec;
    if (!force && fs::exists(layout.identity_ca(), ec)) {
        throw std::runtime_error(dir +
                                 ": a keystore exists already (--force replaces it and its identities)");
    }
    const Folder top = Folder::open(dir, true);
    const Validity validity = Validity::days_from_now(days);
    const std::string tag = keystore_tag();
    const pki::Key identity_key = make_key();
    const pki::Cert identity_ca = make_ca(identity_key.get(), "Varnel identity CA " + tag, validity);
    const pki::Key permissions_key = make_key();
    const pki::Cert permissions_ca = make_ca(permissions_key.get(), "Varnel permissions CA " + tag, validity);

    fs::remove_all(layout.identities(), ec);
    if (ec) {
        throw std::runtime_error(layout.identities() + ": " + ec.message());
    }
    top.write(name_of(layout.identity_ca_key()), key_pem(identity_key.get()), kKeyMode, force);
    top.write(name_of(layout.identity_ca()), cert_pem(identity_ca.get()), kPublicMode, force);
    top.write(name_of(layout.permissions_ca_key()), key_pem(permissions_key.get()), kKeyMode, force);
    top.write(name_of(layout.permissions_ca()), cert_pem(permissions_ca.get()), kPublicMode, force);
    top.write(name_of(layout.governance()),
              sign_document(governance_xml(), permissions_ca.get(), permissions_key.get()), kPublicMode,
              force);
    top.sub(name_of(layout.identities()));
}

std::string add(const std::string& dir, const AddRequest& request) {
    const Layout layout(dir);
    require_keystore(layout);
    const Identity identity(layout, request.name);
    if (!request.force && present(identity.dir)) {
        throw std::runtime_error(identity.dir +
                                 ": an identity for this name exists already (--force replaces it)");
    }
    const pki::Cert ca = reading(layout.identity_ca(), pki::read_cert);
    const pki::Key ca_key = reading(layout.identity_ca_key(), pki::read_key);
    const pki::Cert permissions_ca = reading(layout.permissions_ca(), pki::read_cert);
    const pki::Key permissions_key = reading(layout.permissions_ca_key(), pki::read_key);

    const pki::Key key = make_key();
    const pki::Cert cert = make_identity(key.get(), varnel::keystore::file_name(request.name), ca.get(),
                                         ca_key.get(), request.validity);
    Grant grant{pki::subject_rfc2253(cert.get()), request.validity, request.publish, request.subscribe};
    const std::string permissions =
        sign_document(permissions_xml(grant), permissions_ca.get(), permissions_key.get());

    const Folder folder =
        Folder::open(dir, false).sub(name_of(layout.identities())).sub(name_of(identity.dir));
    folder.write(name_of(identity.name_file()), request.name, kPublicMode, request.force);
    folder.write(name_of(identity.key()), key_pem(key.get()), kKeyMode, request.force);
    folder.write(name_of(identity.cert()), cert_pem(cert.get()), kPublicMode, request.force);
    folder.write(name_of(identity.permissions()), permissions, kPublicMode, request.force);
    return identity.dir;
}

// A damaged identity does not end the listing: it becomes an entry with `problem` set, and the
// first problem found is the one kept. Unreadable CA certificates do throw, since nothing could be
// checked without them.
std::vector<Entry> list(const std::string& dir) {
    const Layout layout(dir);
    require_keystore(layout);
    const pki::Cert ca = reading(layout.identity_ca(), pki::read_cert);
    const pki::Cert permissions_ca = reading(layout.permissions_ca(), pki::read_cert);
    std::vector<Entry> entries;
    std::error_code ec;
    // If the folder cannot be opened, `ec` is set and the loop does not run; the check after the
    // loop then throws.
    for (const auto& item : fs::directory_iterator(layout.identities(), ec)) {
        if (!item.is_directory()) {
            continue;
        }
        const std::string folder = item.path().string();
        Entry entry;
        try {
            entry.name = pki::read_file(folder + "/name");
        } catch (const pki::PkiError& e) {
            // Without a readable name file the folder's own name stands in, so the entry can still
            // be found.
            entry.name = item.path().filename().string();
            entry.problem = folder + "/name: " + e.what();
        }
        try {
            const pki::Cert cert = pki::read_cert(folder + "/cert.pem");
            // Stored before the checks, so a certificate that fails them still shows its date. If
            // the certificate cannot be read at all, the date stays at the clock's epoch and the
            // topic lists stay empty.
            entry.not_after = pki::not_after(cert.get());
            if (std::string why = pki::verify_cert(cert.get(), ca.get());
                !why.empty() && entry.problem.empty()) {
                entry.problem = "certificate " + why;
            }
            const pki::SignedDocument doc =
                pki::verify_signed(pki::read_file(folder + "/permissions.p7s"), permissions_ca.get());
            if (!doc.verified && entry.problem.empty()) {
                entry.problem = "permissions: " + doc.reason;
            }
            // Shown even when unverified, so a damaged grant can still be recognised.
            const std::string text = doc.verified ? doc.content : pki::read_file(folder + "/permissions.p7s");
            // This works on the raw signed file too, because a detached signature leaves the XML
            // readable beside it.
            entry.publish = granted_topics(text, "publish");
            entry.subscribe = granted_topics(text, "subscribe");
        } catch (const pki::PkiError& e) {
            if (entry.problem.empty()) {
                entry.problem = e.what();
            }
        }
        entries.push_back(std::move(entry));
    }
    if (ec) {
        throw std::runtime_error(layout.identities() + ": " + ec.message());
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace keystore
