// Whether this process may change the network: creating the TUN interface
// and every ip(8) command need CAP_NET_ADMIN in its effective set, which
// root has unless something took it away, and which a plain user lacks.
//
//   if (auto allowed = require_network_admin(); !allowed) return fail(allowed.error());
#pragma once

#include "base/result.hpp"

namespace ostrel {

// The error names what to do: "ostrel must run as root (or with
// CAP_NET_ADMIN) to create its network interface and routes".
Result<void> require_network_admin();

}  // namespace ostrel
