#include "SecurityChecks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "Format.h"
#include "Names.h"
#include "Store.h"
#include "participant/Keystore.h"
#include "participant/Pki.h"

namespace bus_doctor {

namespace {

namespace pki = varnel::pki;
constexpr auto kSoon = std::chrono::hours(24 * 30);

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

std::string shell_word(const std::string& s) {
    if (!s.empty() &&
        s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./") ==
            std::string::npos) {
        return s;
    }
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

}  // namespace

std::vector<Check> security_checks(const std::string& dir, const Contract& k, const std::string& own_name,
                                   const Observation& o) {
    std::vector<Check> out;
    if (dir.empty()) {
        out.push_back({"security",
                       "security",
                       Status::NotChecked,
                       "",
                       "not checked: the bus is open (neither VARNEL_SECURITY nor --keystore is given)",
                       "",
                       {}});
        return out;
    }
    std::vector<keystore::Entry> entries;
    try {
        entries = keystore::list(dir);
    } catch (const std::exception& e) {
        out.push_back({"security",
                       "keystore",
                       Status::Fail,
                       "keystore",
                       "cannot read the keystore " + tools::printable(dir) + ": " + tools::one_line(e.what()),
                       "make one: varnel-keystore create " + shell_word(dir),
                       {}});
        return out;
    }
    const std::string ks = shell_word(dir);
    std::map<std::string, const keystore::Entry*> by_name;
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : entries) {
        by_name[e.name] = &e;
        Check c{"security", "identity " + tools::printable(e.name), Status::Ok, "ok", "", "", {}};
        const std::string add = "varnel-keystore add " + ks + " " + shell_word(e.name) + " --force";
        if (!e.problem.empty()) {
            c.status = Status::Fail;
            c.problem = e.not_after <= now ? "identity-expired" : "identity-invalid";
            c.detail = quoted(e.name) + ": " + tools::printable(tools::one_line(e.problem));
            c.fix = "issue it again: " + add + ", and restart the participant";
        } else if (e.not_after - now < kSoon) {
            const auto days = std::chrono::duration_cast<std::chrono::hours>(e.not_after - now).count() / 24;
            c.status = Status::Warning;
            c.problem = "identity-expiring";
            c.detail = quoted(e.name) + " expires on " + pki::utc_text(e.not_after) + ", in " +
                       std::to_string(days) + (days == 1 ? " day" : " days");
            c.fix = "renew it before then: " + add + " --days 365, and restart the participant";
        } else {
            c.detail = quoted(e.name) + " valid until " + pki::utc_text(e.not_after);
        }
        out.push_back(std::move(c));
    }
    for (const auto& name : {k.node, own_name}) {
        if (!by_name.count(name)) {
            out.push_back({"security",
                           "identity " + tools::printable(name),
                           Status::Fail,
                           "identity-missing",
                           "the keystore has no identity for " + quoted(name),
                           "varnel-keystore add " + ks + " " + shell_word(name),
                           {}});
        }
    }
    // Who must be allowed what: the node its topics, the senders of the services their topic.
    if (const auto it = by_name.find(k.node); it != by_name.end()) {
        std::vector<std::string> missing;
        for (const auto& t : k.node_topics) {
            if (!has(it->second->subscribe, t)) {
                missing.push_back(t);
            }
        }
        Check c{"security", "permissions of " + tools::printable(k.node), Status::Ok, "ok", "", "", {}};
        if (missing.empty()) {
            c.detail = quoted(k.node) + " may subscribe to every topic it reads";
        } else {
            c.status = Status::Fail;
            c.problem = "permissions";
            std::string flags, list;
            for (const auto& t : k.node_topics) {
                flags += " --subscribe " + shell_word(t) + " --publish " + shell_word(t);
            }
            for (const auto& t : missing) {
                list += (list.empty() ? "" : ", ") + quoted(t);
            }
            c.detail = quoted(k.node) + " may not subscribe to " + list;
            c.fix = "varnel-keystore add " + ks + " " + shell_word(k.node) + " --force" + flags;
        }
        out.push_back(std::move(c));
    }
    std::set<std::string> senders;
    for (const auto& f : o.flows) {
        if (has(k.services, f.source) && !f.writer_participant.empty()) {
            senders.insert(f.writer_participant);
        }
    }
    for (const auto& s : k.services) {
        if (by_name.count(s)) {
            senders.insert(s);  // a service that joins under its own name
        }
    }
    for (const auto& name : senders) {
        const auto it = by_name.find(name);
        if (it == by_name.end() || has(it->second->publish, k.topic)) {
            continue;
        }
        out.push_back({"security",
                       "permissions of " + tools::printable(name),
                       Status::Fail,
                       "permissions",
                       quoted(name) + " may not publish on " + quoted(k.topic),
                       "varnel-keystore add " + ks + " " + shell_word(name) + " --force --publish " +
                           shell_word(k.topic),
                       {}});
    }
    Check g{"security", "governance", Status::Ok, "ok", "", "", {}};
    try {
        const varnel::keystore::Layout layout(dir);
        const pki::Cert ca = pki::read_cert(layout.permissions_ca());
        const pki::SignedDocument doc = pki::verify_signed(pki::read_file(layout.governance()), ca.get());
        if (doc.verified) {
            g.detail = tools::printable(layout.governance()) + " is signed by the keystore's permissions CA";
        } else {
            g.status = Status::Fail;
            g.problem = "governance";
            g.detail =
                tools::printable(layout.governance()) + " does not verify: " + tools::one_line(doc.reason);
        }
    } catch (const pki::PkiError& e) {
        g.status = Status::Fail;
        g.problem = "governance";
        g.detail = "the governance cannot be checked: " + tools::one_line(e.what());
    }
    if (g.status != Status::Ok) {
        g.fix = "make the keystore anew (varnel-keystore create " + ks +
                " --force, then add every identity again): every participant reads this governance";
    }
    out.push_back(std::move(g));
    out.push_back(
        {"security",
         "authentication",
         Status::NotChecked,
         "",
         "not checked: a participant whose authentication failed is known only to the participant that "
         "refused it (Fast DDS logs it there); the bus client does not announce it",
         "",
         {}});
    return out;
}

}  // namespace bus_doctor
