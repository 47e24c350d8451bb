// The command-line connection, from options to a running tunnel and back.
#pragma once

#include "connection/plan.hpp"
#include "main/options.hpp"

namespace ostrel {

// The command line's plan: progress lines, split mode routes the configured
// network too (which also names the name server when the reply names no
// network), a failed full-tunnel set-up is reported and the tunnel runs on.
ConnectPlan command_line_plan(ConnectSettings settings);

// First repairs what earlier runs left behind (one line), then runs until
// SIGINT, SIGTERM, SIGHUP or SIGQUIT; returns 0 after a stop (also one
// during the start-up, which is undone), 1 after a fatal start-up error.
int run_cli_session(const CliOptions& options);

}  // namespace ostrel
