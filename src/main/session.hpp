// The command-line connection, from options to a running tunnel and back.
#pragma once

#include "connection/plan.hpp"
#include "main/options.hpp"

namespace ostrel {

struct CommandLineSettings {
  std::string server;
  std::string token;
  std::string name;
  std::optional<std::string> vpn_network;
  std::uint64_t mtu = kDefaultMtu;
  std::uint16_t control_port = kDefaultControlPort;
  std::uint16_t listen_port = 0;
  bool internet = false;
};
ConnectPlan command_line_plan(const CommandLineSettings& settings);

// First repairs what earlier runs left behind (one line), then runs until
// SIGINT, SIGTERM, SIGHUP or SIGQUIT; returns 0 after a stop (also one
// during the start-up, which is undone), 1 after a fatal start-up error.
int run_cli_session(const CliOptions& options);

}  // namespace ostrel
