// What one connection is to do, decided once by a front end before anything
// happens: the server's two addresses, the settings, and the few policies in
// which the command line and the window differ, each named.
//
//   ConnectPlan plan = command_line_plan(settings);   // main/, or the window's in ui/
//   plan.log = write_line;
//   auto connection = establish_connection(plan, stop);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/address.hpp"
#include "connection/record.hpp"
#include "route/resolver.hpp"

namespace ostrel {

// The tunnel's MTU when none is given.
inline constexpr std::uint32_t kDefaultMtu = 1420;

struct ConnectPlan {
  std::string server;           // the server setting as given
  Result<ControlTarget> control;  // where the control API is asked (made once from the setting)
  std::string token;
  std::string name;             // the client name sent with the join
  std::optional<std::string> vpn_network;  // the configured network (command line)
  std::uint32_t mtu = kDefaultMtu;
  std::uint16_t control_port = kDefaultControlPort;
  std::uint16_t listen_port = 0;
  bool internet = false;        // full-tunnel mode
  // The server's public key as the user pinned it: a join reply naming
  // another key ends the attempt before anything is set up.
  std::optional<std::string> server_key;

  // Where the front ends differ.
  bool route_configured_network = false;   // split mode routes vpn_network too
  bool use_configured_network_for_dns = false;  // when the reply names no network
  bool full_tunnel_required = false;       // a failed full-tunnel set-up ends the attempt
  bool endpoint_falls_back_to_setting = false;  // an unresolvable named endpoint: the setting's literal
  std::string bind_error_prefix = "failed to bind UDP: ";

  // Where the system's state is kept and changed.
  std::string state_folder = kStateFolder;
  ResolverFiles resolver_files;

  // Progress lines, without the "[ostrel] " prefix; empty: write nothing.
  std::function<void(const std::string&)> log;
};

// VPN_NAME when set and UTF-8 (even empty), else "client-" and four random
// hex digits.
std::string default_client_name();

}  // namespace ostrel
