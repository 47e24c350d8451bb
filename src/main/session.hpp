// The command-line connection, from options to a running tunnel and back.
#pragma once

#include "main/options.hpp"

namespace ostrel {

// Runs until SIGINT or SIGTERM; returns 0 after a stop, 1 after a fatal
// start-up error.
int run_cli_session(const CliOptions& options);

}  // namespace ostrel
