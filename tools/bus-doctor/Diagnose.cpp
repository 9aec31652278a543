#include "Diagnose.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "Format.h"
#include "Names.h"

namespace bus_doctor {

namespace {

const std::string kMessageType = "varnel::Message";

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// A participant that announces no name (Cyclone DDS) is known by its GUID prefix: no name.
std::string name_of(const Observation& o, const std::string& prefix) {
    const auto it = o.participants.find(prefix);
    return it == o.participants.end() || it->second.name == prefix ? "" : it->second.name;
}

std::string participant_text(const std::string& name) {
    return name.empty() ? "an unnamed participant" : "participant " + quoted(name);
}

// "participant 'test_Services' 01.0f.… (this host, pid 12 (test-services))", and the same as fields.
std::string who(const Observation& o, const Context& ctx, const std::string& prefix, std::string name,
                Check& c) {
    if (name.empty() || name == prefix) {
        name = name_of(o, prefix);
    }
    const std::string host = ctx.host_of(prefix);
    c.where["participant"] = tools::printable(name);
    c.where["guid_prefix"] = tools::printable(prefix);
    c.where["host"] = host;
    return participant_text(name) + " " + tools::printable(prefix) + (host.empty() ? "" : " (" + host + ")");
}

bool near_or_same(const std::string& a, const std::string& b) {
    const NameDiff d = compare_names(a, b);
    return d == NameDiff::Same || near(d);
}

std::string join(const std::vector<std::string>& items, const std::string& sep = ", ") {
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : sep) + i;
    }
    return out;
}

std::string domains_text(const std::set<uint32_t>& domains) {
    std::vector<std::string> d;
    for (const auto n : domains) {
        d.push_back(std::to_string(n));
    }
    return join(d);
}

// Writers on the contract's topic or a name near it.
bool on_topic(const std::string& topic, const std::string& expected) {
    return near_or_same(topic, expected);
}

}  // namespace

std::string mismatch_problem(const std::string& m) {
    if (m.find("type '") != std::string::npos) {
        return "type";
    }
    if (m.find("XCDR") != std::string::npos) {
        return "representation";
    }
    if (m.find("best effort") != std::string::npos) {
        return "reliability";
    }
    return "qos";
}

std::string mismatch_fix(const std::string& m) {
    std::vector<std::string> fixes;
    if (m.find("type '") != std::string::npos) {
        fixes.push_back("register the type as 'varnel::Message' from idl/varnel_message.idl");
    }
    if (m.find("writes XCDR2") != std::string::npos) {
        fixes.push_back(
            "write XCDR1 (plain CDR): give the writer the data representation XCDR1 (Cyclone DDS: "
            "dds_qset_data_representation with DDS_DATA_REPRESENTATION_XCDR1), or use a @final type");
    }
    if (m.find("reads XCDR2") != std::string::npos) {
        fixes.push_back("accept XCDR1 (plain CDR) in the reader's data representation");
    }
    if (m.find("best effort") != std::string::npos) {
        fixes.push_back("make the writer RELIABLE (reliability QoS), as the node's readers are");
    }
    if (m.find("durability") != std::string::npos) {
        fixes.push_back("make the reader VOLATILE: the bus keeps no history for late joiners");
    }
    if (m.find("exclusive ownership") != std::string::npos) {
        fixes.push_back("use SHARED ownership");
    }
    if (m.find("partition") != std::string::npos) {
        fixes.push_back("use the default partition (none)");
    }
    return fixes.empty() ? "give the endpoint the bus's QoS: RELIABLE, KEEP_ALL, VOLATILE, XCDR1 (README, "
                           "Wire contract)"
                         : join(fixes, "; ");
}

std::vector<Check> contract_checks(const Contract& k, const Observation& o, const Context& ctx) {
    std::vector<Check> out;
    const std::string seen_for = " in " + seconds_text(o.seconds);
    for (const auto& service : k.services) {
        Check c{"contract", service, Status::Fail, "", "", "", {}};
        std::vector<const Flow*> exact, other_dest, other_topic, other_source;
        for (const auto& f : o.flows) {
            const bool right_topic = f.topic == k.topic;
            if (f.source == service) {
                if (right_topic && f.dest == k.dest) {
                    exact.push_back(&f);
                } else if (right_topic) {
                    other_dest.push_back(&f);
                } else if (on_topic(f.topic, k.topic)) {
                    other_topic.push_back(&f);
                }
            } else if (right_topic && near(compare_names(f.source, service))) {
                other_source.push_back(&f);
            }
        }
        const std::string fix_dest =
            "send to " + quoted(k.dest) + ", spelt exactly so: the node's filter is dest = " + quoted(k.dest);
        if (!exact.empty()) {
            uint64_t n = 0;
            for (const Flow* f : exact) {
                n += f->count;
            }
            c.status = Status::Ok;
            c.problem = "ok";
            c.detail = "sends on " + quoted(k.topic) + " to " + quoted(k.dest) + ": " + std::to_string(n) +
                       " messages" + seen_for + " from " +
                       who(o, ctx, exact.front()->writer_prefix, exact.front()->writer_participant, c);
        } else if (!other_dest.empty()) {
            const Flow& f = *other_dest.front();
            const NameDiff d = compare_names(f.dest, k.dest);
            const std::string how = describe(d, f.dest, k.dest);
            c.problem = d == NameDiff::Case ? "destination-case"
                        : near(d)           ? "destination-space"
                                            : "destination";
            c.detail = "sends on " + quoted(k.topic) + " to " + quoted(f.dest) + ", not " + quoted(k.dest) +
                       (how.empty() ? "" : " (" + how + ")") + "; from " +
                       who(o, ctx, f.writer_prefix, f.writer_participant, c);
            c.fix = fix_dest;
        } else if (!other_topic.empty()) {
            const Flow& f = *other_topic.front();
            const NameDiff d = compare_names(f.topic, k.topic);
            c.problem = d == NameDiff::Case ? "topic-case" : "topic-space";
            c.detail = "sends on " + quoted(f.topic) + ", not on " + quoted(k.topic) + " (" +
                       describe(d, f.topic, k.topic) + "), to " + quoted(f.dest) + "; from " +
                       who(o, ctx, f.writer_prefix, f.writer_participant, c);
            c.fix = "publish on " + quoted(k.topic) + ", spelt exactly so" +
                    (f.dest == k.dest ? std::string() : "; and " + fix_dest);
        } else if (!other_source.empty()) {
            const Flow& f = *other_source.front();
            c.problem = "source-name";
            c.detail = "no message from " + quoted(service) + "; " + quoted(f.source) + " (" +
                       describe(compare_names(f.source, service), f.source, service) + ") sends on " +
                       quoted(k.topic) + " to " + quoted(f.dest) + ", from " +
                       who(o, ctx, f.writer_prefix, f.writer_participant, c);
            c.fix = "send with the source " + quoted(service) + ": the node keeps a slot for that exact name";
        } else {
            // Writers on the topic that the node cannot read, or that sent nothing: the one whose
            // participant is named like the service is most likely it.
            const Endpoint* mine = nullptr;
            const Endpoint* unreadable = nullptr;
            const Endpoint* silent_near = nullptr;
            for (const auto& [guid, ep] : o.endpoints) {
                if (!ep.writer || !on_topic(ep.topic, k.topic)) {
                    continue;
                }
                const bool named = near_or_same(name_of(o, ep.prefix), service);
                if (!ep.mismatch.empty()) {
                    if (named && !mine) {
                        mine = &ep;
                    } else if (!unreadable) {
                        unreadable = &ep;
                    }
                } else if (named && ep.topic != k.topic && !silent_near) {
                    silent_near = &ep;
                }
            }
            if (mine) {
                c.problem = mismatch_problem(mine->mismatch);
                c.detail = "no message from " + quoted(service) + seen_for + "; " +
                           who(o, ctx, mine->prefix, "", c) + " writes " + quoted(mine->topic) + " (" +
                           tools::printable(mine->type_name) + "; " + tools::printable(mine->reliability) +
                           ", " + tools::printable(mine->representation) +
                           "), which the node cannot read: " + tools::printable(mine->mismatch);
                c.fix = mismatch_fix(mine->mismatch);
            } else if (silent_near) {
                const NameDiff d = compare_names(silent_near->topic, k.topic);
                c.problem = d == NameDiff::Case ? "topic-case" : "topic-space";
                c.detail = "no message from " + quoted(service) + seen_for + "; " +
                           who(o, ctx, silent_near->prefix, "", c) + " writes " + quoted(silent_near->topic) +
                           ", not " + quoted(k.topic) + " (" + describe(d, silent_near->topic, k.topic) + ")";
                c.fix = "publish on " + quoted(k.topic) + ", spelt exactly so";
            } else {
                c.problem = "not-seen";
                c.detail = "no message from " + quoted(service) + " on " + quoted(k.topic) +
                           " (nor on a topic name near it)" + seen_for;
                if (unreadable) {
                    c.detail +=
                        "; a writer on " + quoted(unreadable->topic) +
                        " that the node cannot read may be it: " + who(o, ctx, unreadable->prefix, "", c) +
                        ": " + tools::printable(unreadable->mismatch);
                    c.fix = mismatch_fix(unreadable->mismatch);
                } else {
                    c.fix = "start " + quoted(service) + " on domain " + std::to_string(ctx.domain) +
                            ", sending on " + quoted(k.topic) + " to " + quoted(k.dest);
                    if (!ctx.other_domains.empty()) {
                        c.detail +=
                            "; this host has DDS participants in domain " + domains_text(ctx.other_domains);
                        c.fix += " (check its domain: bus-doctor --domain N looks at another)";
                    }
                }
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Check> node_checks(const Contract& k, const Observation& o, const Context& ctx) {
    std::vector<Check> out;
    std::vector<std::string> nodes, near_names;
    for (const auto& [prefix, p] : o.participants) {
        if (p.name == k.node) {
            nodes.push_back(prefix);
        } else if (near(compare_names(p.name, k.node))) {
            near_names.push_back(quoted(p.name));
        }
    }
    Check present{"node", k.node, Status::Ok, "ok", "", "", {}};
    if (nodes.empty()) {
        present.status = Status::Fail;
        present.problem = "node-missing";
        present.detail = "no participant called " + quoted(k.node) + " on domain " +
                         std::to_string(ctx.domain) +
                         (near_names.empty() ? "" : "; there is " + join(near_names) + ", a name near it");
        present.fix = "start the node (test-main; it joins domain 0)";
        out.push_back(present);
        return out;
    }
    if (nodes.size() > 1) {
        std::vector<std::string> each;
        for (const auto& prefix : nodes) {
            const std::string host = ctx.host_of(prefix);
            each.push_back(tools::printable(prefix) + (host.empty() ? "" : " (" + host + ")"));
        }
        present.status = Status::Fail;
        present.problem = "node-duplicate";
        present.detail = std::to_string(nodes.size()) + " participants are called " + quoted(k.node) + ": " +
                         join(each, "; ");
        present.fix =
            "stop all but one of them: every service's commands reach each, and each prints its own reports";
        present.where["guid_prefix"] = tools::printable(join(nodes));
    } else {
        present.detail = "on the bus: " + who(o, ctx, nodes.front(), k.node, present);
    }
    out.push_back(present);

    // Its readers, from discovery: on each topic, with a QoS this bus's writers can match.
    std::map<std::string, const Endpoint*> readers;
    for (const auto& [guid, ep] : o.endpoints) {
        if (!ep.writer && std::find(nodes.begin(), nodes.end(), ep.prefix) != nodes.end() &&
            (!readers.count(ep.topic) || !ep.mismatch.empty())) {
            readers[ep.topic] = &ep;
        }
    }
    for (const auto& topic : k.node_topics) {
        Check r{"node", "reader on " + topic, Status::Ok, "ok", "", "", {}};
        const auto it = readers.find(topic);
        if (it == readers.end()) {
            r.status = Status::Fail;
            r.problem = "node-reader-missing";
            r.detail = quoted(k.node) + " announces no reader on " + quoted(topic);
            r.fix = "the node subscribes to " + quoted(topic) +
                    " at its start: restart it, and check its log for an error";
        } else if (!it->second->mismatch.empty()) {
            r.status = Status::Fail;
            r.problem = mismatch_problem(it->second->mismatch);
            r.detail = quoted(k.node) + "'s reader on " + quoted(topic) + ": " +
                       tools::printable(it->second->mismatch);
            r.fix = mismatch_fix(it->second->mismatch);
        } else {
            r.detail = quoted(k.node) + " reads " + quoted(topic) + " (" +
                       tools::printable(it->second->type_name) + "; " +
                       tools::printable(it->second->reliability) + ", " +
                       tools::printable(it->second->durability) + ", " +
                       tools::printable(it->second->representation) + ")";
        }
        out.push_back(r);
    }

    // Whether its reader on the contract's topic can match each service's writer. Whether it
    // did is known only to the node (its log: "subscription on 'Command' matched a publisher of …").
    const auto reader = readers.find(k.topic);
    if (reader != readers.end() && reader->second->mismatch.empty()) {
        std::set<std::string> ok, cannot;
        for (const auto& f : o.flows) {
            if (f.topic != k.topic ||
                std::find(k.services.begin(), k.services.end(), f.source) == k.services.end()) {
                continue;
            }
            const auto w = o.endpoints.find(f.writer_guid);
            const bool fits = w == o.endpoints.end() || (w->second.mismatch.empty() &&
                                                         w->second.type_name == reader->second->type_name);
            (fits ? ok : cannot).insert(f.source);
        }
        Check m{"node", "matching on " + k.topic, Status::Ok, "ok", "", "", {}};
        std::vector<std::string> names(ok.begin(), ok.end());
        std::sort(names.begin(), names.end(), tools::natural_less);
        if (!cannot.empty()) {
            m.status = Status::Fail;
            m.problem = "node-cannot-match";
            m.detail = "the node's reader on " + quoted(k.topic) + " cannot match the writers of " +
                       tools::printable(join(std::vector<std::string>(cannot.begin(), cannot.end())));
            m.fix = "give those writers the bus's QoS (README, Wire contract)";
        } else {
            m.detail = "the node's reader on " + quoted(k.topic) + " fits the writers of the " +
                       std::to_string(ok.size()) + " expected services seen" +
                       (names.empty() ? "" : " (" + tools::printable(join(names)) + ")") +
                       "; that it matched them only the node knows (its log: \"subscription on '" + k.topic +
                       "' matched a publisher of …\")";
        }
        out.push_back(m);
    }
    return out;
}

std::vector<Check> bus_checks(const Contract& k, const Observation& o, const Context& ctx) {
    std::vector<Check> out;
    // Names that several participants share (the node's own is a check of the node).
    std::map<std::string, std::vector<std::string>> by_name;
    for (const auto& [prefix, p] : o.participants) {
        if (!p.name.empty() && p.name != prefix && p.name != k.node) {
            by_name[p.name].push_back(prefix);
        }
    }
    bool shared = false;
    for (const auto& [name, prefixes] : by_name) {
        if (prefixes.size() < 2) {
            continue;
        }
        shared = true;
        std::vector<std::string> each;
        for (const auto& prefix : prefixes) {
            const std::string host = ctx.host_of(prefix);
            each.push_back(tools::printable(prefix) + (host.empty() ? "" : " (" + host + ")"));
        }
        out.push_back({"bus",
                       "name " + tools::printable(name),
                       Status::Warning,
                       "names-shared",
                       std::to_string(prefixes.size()) + " participants are called " + quoted(name) + ": " +
                           join(each, "; "),
                       "give each participant a name of its own (the tools' --name): logs and matches name "
                       "participants",
                       {}});
    }
    if (!shared) {
        out.push_back({"bus",
                       "participant names",
                       Status::Ok,
                       "ok",
                       std::to_string(o.participants.size()) +
                           " participants on the bus (bus-doctor included), each with a name of its own",
                       "",
                       {}});
    }

    // Writers on the node's topics, or names near them, that the node cannot read.
    size_t writers = 0;
    bool unreadable = false;
    for (const auto& [guid, ep] : o.endpoints) {
        bool relevant = false;
        for (const auto& t : k.node_topics) {
            relevant = relevant || on_topic(ep.topic, t);
        }
        if (!ep.writer || !relevant) {
            continue;
        }
        ++writers;
        if (ep.mismatch.empty()) {
            continue;
        }
        unreadable = true;
        Check c{"bus",
                "writer on " + tools::printable(ep.topic),
                Status::Fail,
                mismatch_problem(ep.mismatch),
                "",
                "",
                {}};
        c.detail = who(o, ctx, ep.prefix, "", c) + " writes " + quoted(ep.topic) + " (" +
                   tools::printable(ep.type_name) + "; " + tools::printable(ep.reliability) + ", " +
                   tools::printable(ep.representation) +
                   "), which the node cannot read: " + tools::printable(ep.mismatch);
        c.fix = mismatch_fix(ep.mismatch);
        c.where["guid"] = tools::printable(guid);
        out.push_back(std::move(c));
    }
    if (!unreadable) {
        std::vector<std::string> topics;
        for (const auto& t : k.node_topics) {
            topics.push_back(quoted(t));
        }
        out.push_back(
            {"bus",
             "writers",
             Status::Ok,
             "ok",
             "the node can read every writer on " + join(topics) + " (" + std::to_string(writers) + ")",
             "",
             {}});
    }

    // Topics whose names are near the node's: what is written there never reaches it.
    std::map<std::string, std::vector<std::string>> near_topics;
    for (const auto& [guid, ep] : o.endpoints) {
        for (const auto& t : k.node_topics) {
            if (ep.writer && near(compare_names(ep.topic, t))) {
                near_topics[ep.topic].push_back(ep.prefix);
            }
        }
    }
    for (const auto& [topic, prefixes] : near_topics) {
        std::string expected;
        for (const auto& t : k.node_topics) {
            if (near(compare_names(topic, t))) {
                expected = t;
            }
        }
        Check c{"bus", "topic " + quoted(topic), Status::Warning, "topic-near", "", "", {}};
        c.detail = std::to_string(prefixes.size()) + " writer(s) on " + quoted(topic) + ", which " +
                   describe(compare_names(topic, expected), topic, expected) + " from " + quoted(expected) +
                   ": the node does not read it; first: " + who(o, ctx, prefixes.front(), "", c);
        c.fix = "publish on " + quoted(expected) + ", spelt exactly so";
        out.push_back(std::move(c));
    }

    out.push_back({"bus",
                   "laggards",
                   Status::NotChecked,
                   "",
                   "not checked: a writer names the readers that do not keep up in its own log only; the bus "
                   "client does not announce them on the bus",
                   "",
                   {}});
    uint64_t bad = 0;
    std::vector<std::string> per_topic;
    for (const auto& [topic, n] : o.undecodable) {
        bad += n;
        per_topic.push_back(std::to_string(n) + " on " + quoted(topic));
    }
    if (bad > 0) {
        out.push_back({"bus",
                       "undecodable samples",
                       Status::Warning,
                       "undecodable",
                       "samples that do not decode: " + join(per_topic),
                       "find the writer that sends another type under 'varnel::Message' (bus-monitor --peers "
                       "lists the writers of each topic)",
                       {}});
    } else {
        out.push_back({"bus",
                       "undecodable samples",
                       Status::Ok,
                       "ok",
                       "every sample bus-doctor received decoded",
                       "",
                       {}});
    }
    out.push_back({"bus",
                   "undecodable samples per writer",
                   Status::NotChecked,
                   "",
                   "not checked: the bus client counts samples that do not decode per topic, not per writer",
                   "",
                   {}});
    if (o.flows_not_kept > 0) {
        out.push_back(
            {"bus",
             "senders",
             Status::Warning,
             "too-many-senders",
             std::to_string(o.flows_not_kept) +
                 " messages came from more distinct (writer, source, destination) than bus-doctor keeps",
             "look at the senders with bus-monitor --stats",
             {}});
    }
    return out;
}

}  // namespace bus_doctor
