// What one connection is to do, decided once by a front end before anything
// happens: the user's settings, where the control API is asked, and the few
// policies in which the command line and the window differ, each named.
//
//   ConnectPlan plan = command_line_plan(settings);   // the command line's and the
//                                                     // service's; the window's in ui/
//   plan.log = write_line;
//   auto connection = establish_connection(plan, stop);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api/address.hpp"
#include "base/progress_line.hpp"
#include "connection/record.hpp"
#include "connection/settings.hpp"
#include "connection/status_socket.hpp"
#include "route/resolver.hpp"

namespace ostrel {

struct ConnectPlan {
  ConnectSettings settings;
  Result<ControlTarget> control;  // where the control API is asked (made once from the setting)

  // Where the front ends differ.
  bool route_configured_network = false;        // split mode routes settings.vpn_network too
  bool use_configured_network_for_dns = false;  // when the reply names no network
  bool full_tunnel_required = false;            // a failed full-tunnel set-up ends the attempt
  bool endpoint_falls_back_to_setting =
      false;  // an unresolvable named endpoint: the setting's literal
  std::string bind_error_prefix = "failed to bind UDP: ";

  // Where the system's state is kept and changed.
  std::string state_folder = kStateFolder;
  std::string status_folder = kStatusFolder;
  ResolverFiles resolver_files;

  // Progress lines, without the "[ostrel] " prefix; empty: write nothing.
  LogLine log;
  // The running tunnel's own lines (the traffic line, "shutdown"); empty:
  // standard error as progress lines. Called on the connection's thread.
  std::function<void(std::string_view)> loop_log;
};

// The plan for `settings` with every policy at its default: the one place the
// server setting becomes the control target.
inline ConnectPlan plan_for(ConnectSettings settings) {
  ConnectPlan plan;
  plan.control = control_target(settings.server, settings.control_port);
  plan.settings = std::move(settings);
  return plan;
}

// The command line's plan, which the service's connections share: progress
// lines, split mode routes the configured network too (which also names the
// name server when the reply names no network), a failed full-tunnel set-up
// is reported and the tunnel runs on.
ConnectPlan command_line_plan(ConnectSettings settings);

}  // namespace ostrel
