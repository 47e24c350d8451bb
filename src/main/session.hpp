// The command-line connection, from options to a running tunnel and back.
#pragma once

#include "connection/plan.hpp"
#include "main/options.hpp"

namespace ostrel {

// First repairs what earlier runs left behind (one line), then runs until
// SIGINT, SIGTERM, SIGHUP or SIGQUIT; returns 0 after a stop (also one
// during the start-up, which is undone), 1 after a fatal start-up error.
// Without the right to change the network (not root) the connection runs in
// the service (service/client.hpp) with the same lines and exit statuses;
// no service: the not-root line and how to start it; refused by it: one line
// saying how to be allowed; 1 for both.
int run_cli_session(const CliOptions& options);

}  // namespace ostrel
