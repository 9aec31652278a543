// The keystore operations behind varnel-keystore's commands.
#pragma once

#include <string>
#include <vector>

#include "Issue.h"

namespace keystore {

// A new keystore in `dir` (made if missing): the identity CA, the permissions CA and the
// signed governance, valid for `days`. An existing keystore is replaced only with `force`,
// its identities with it (they would not verify against the new CAs).
void create(const std::string& dir, int days, bool force);

struct AddRequest {
    std::string name;  // the participant name, any bytes
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
    Validity validity;
    bool force = false;
};
// A key, a certificate signed by the identity CA and signed permissions for one
// participant. Returns the identity's folder.
std::string add(const std::string& dir, const AddRequest& request);

struct Entry {
    std::string name;
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
    Clock::time_point not_after;
    std::string problem;  // "" when the identity verifies; else why it does not
};
// Every identity in the keystore, sorted by name.
std::vector<Entry> list(const std::string& dir);

}  // namespace keystore
