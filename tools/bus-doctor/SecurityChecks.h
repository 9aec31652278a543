// A secured bus's keystore (varnel-keystore's layout): identities, permissions, governance.
#pragma once

#include <string>
#include <vector>

#include "Check.h"
#include "Observer.h"
#include "Options.h"

namespace bus_doctor {

// `keystore` "" : one line saying the bus is open. Otherwise: every identity valid and not
// expiring within 30 days, the node's and bus-doctor's own present, the node allowed to read
// its topics and each expected service's participant allowed to publish the contract's topic,
// and the governance signed by the keystore's permissions CA.
std::vector<Check> security_checks(const std::string& keystore, const Contract& contract,
                                   const std::string& own_name, const Observation& o);

}  // namespace bus_doctor
