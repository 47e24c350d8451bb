#include "main/session.hpp"

#include <cstdio>

#include "base/privileges.hpp"
#include "base/progress_line.hpp"
#include "base/shown_text.hpp"
#include "base/stop.hpp"
#include "base/stop_signals.hpp"
#include "connection/connection.hpp"
#include "connection/status_cleanup.hpp"
#include "service/client.hpp"
#include "service/interface.hpp"

namespace ostrel {

namespace {

// The process-wide stop: requested by SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// seen by every step and wait of the connection.
ShutdownFlag g_stop;

extern "C" void request_stop(int) { g_stop.store(true); }

// Lines carry the server's words (addresses, error replies): no control
// character of theirs reaches the terminal.
void write_line(const std::string& text) { write_progress_line(escape_controls(text)); }

// The handlers go in before anything changes the system, so a stop at any
// moment leads through the teardown. A closed terminal (SIGHUP) and
// Ctrl-\ (SIGQUIT) stop the connection the same way as Ctrl-C.
void catch_stop_signals() { on_stop_signals(request_stop); }

// A user who may not change the network: the connection runs in the
// service, which relays its lines; `refused` is why it cannot run here.
int run_through_service(const CliOptions& options, const std::string& refused) {
  catch_stop_signals();
  const auto ran = service::connect_through_service(options, g_stop, write_line);
  if (ran) return *ran;
  switch (ran.error().kind) {
    case service::ServiceError::Kind::NoService:
      write_line(refused);
      write_line(std::string("or start the ostrel service (systemctl start ostrel.service) and run "
                             "this as a user it allows: members of the group ") +
                 service::kGroup + ", or users polkit allows " + service::kPolkitAction);
      break;
    case service::ServiceError::Kind::NotAuthorized:
      write_line(std::string("not authorised to connect through the ostrel service: ask an "
                             "administrator to add you to the group ") +
                 service::kGroup + " or to allow you the polkit action " + service::kPolkitAction);
      break;
    case service::ServiceError::Kind::Failed:
      write_line("the ostrel service: " + ran.error().text);
      break;
  }
  return 1;
}

}  // namespace

int run_cli_session(const CliOptions& options) {
  // Without the right to change the network every step after the join
  // fails here: the service runs it, or it is refused before the server
  // hears of this client.
  if (auto allowed = require_network_admin(); !allowed) {
    return run_through_service(options, allowed.error());
  }
  catch_stop_signals();

  ConnectPlan plan = command_line_plan(options);
  plan.log = write_line;

  // What an earlier run that never reached its teardown left behind.
  // A kill switch a crashed run left stays when this run asks for one too.
  if (const auto repaired =
          repair_after_crashes(plan.state_folder, plan.resolver_files, plan.settings.kill_switch)) {
    write_line(*repaired);
  }
  (void)remove_stale_status_sockets(plan.status_folder);

  write_line("joining server " + options.server + "...");
  auto connection = establish_connection(plan, g_stop);
  if (!connection) {
    // A stop during the start-up is an ordinary end: nothing is left.
    if (g_stop.load()) {
      write_line("shutdown");
      return 0;
    }
    write_line(connection.error());
    return 1;
  }
  (*connection)->run(g_stop);
  connection->reset();  // the teardown
  return 0;
}

}  // namespace ostrel
