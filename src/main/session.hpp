// The command-line connection, from options to a running tunnel and back.
#pragma once

#include "main/options.hpp"

namespace ostrel {

// First repairs what earlier runs left behind (one line), then runs until
// SIGINT, SIGTERM, SIGHUP or SIGQUIT; returns 0 after a stop (also one
// during the start-up, which is undone), 1 after a fatal start-up error.
int run_cli_session(const CliOptions& options);

}  // namespace ostrel
