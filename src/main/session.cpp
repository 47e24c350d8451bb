#include "main/session.hpp"

#include <csignal>
#include <cstdio>
#include <memory>

#include "base/shown_text.hpp"
#include "vpn/connect.hpp"

namespace ostrel {
namespace {

// The process-wide stop flag: set by SIGINT and SIGTERM, read by the pump and
// the mesh refresh thread.
ShutdownFlag g_stop{false};

extern "C" void request_stop(int) { g_stop.store(true); }

// Lines carry the server's words (addresses, error replies): no control
// character of theirs reaches the terminal.
void write_line(const std::string& text) {
  const std::string line = "[ostrel] " + escape_controls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int run_cli_session(const CliOptions& options) {
  // The handlers go in before anything changes the system, so a stop during
  // start-up still leads through the teardown: the pump then returns at once.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  write_line("joining server " + options.server + "...");
  ConnectSettings settings{
      .front_end = FrontEndKind::CommandLine,
      .server = options.server,
      .token = options.token,
      .name = options.name,
      .vpn_network = options.vpn_network,
      .mtu = options.mtu,
      .control_port = options.control_port,
      .listen_port = options.listen_port,
      .internet = options.internet,
      .resolver_files = {},
      .server_key = options.server_key,
      .log = write_line,
  };
  // The flag lives as long as the process; the share only borrows it.
  const std::shared_ptr<const ShutdownFlag> stop(std::shared_ptr<void>(), &g_stop);
  auto connection = establish_connection(settings, stop);
  if (!connection) {
    write_line(connection.error());
    return 1;
  }
  run_connection(std::move(*connection), g_stop);
  return 0;
}

}  // namespace ostrel
