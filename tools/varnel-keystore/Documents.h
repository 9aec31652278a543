// The governance and permissions documents of DDS Security (OMG schema), as text.
#pragma once

#include <string>
#include <vector>

#include "Issue.h"

namespace keystore {

// Every domain: no unauthenticated participants, join access control, discovery, liveliness
// and RTPS messages encrypted; every topic with read and write access control and its data
// and metadata encrypted.
std::string governance_xml();

struct Grant {
    std::string subject;  // the certificate's subject, RFC 2253
    Validity validity;
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
};
// One grant for `grant.subject` on every domain: the topics it may publish and subscribe
// to, nothing else.
std::string permissions_xml(const Grant& grant);

// The topics of one kind ("publish" or "subscribe") in a permissions text this tool wrote.
std::vector<std::string> granted_topics(const std::string& permissions, const std::string& kind);

}  // namespace keystore
