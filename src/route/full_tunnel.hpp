// Full-tunnel mode: all IPv4 (and optionally IPv6) traffic into the TUN
// interface through two half-size routes per family, the server kept
// reachable through host routes via the old default gateway, the machine's
// own LAN address kept on the old path by a rule and table 100, and name
// resolution pointed into the VPN.
//
//   Result<RouteState> state = enable_full_tunnel({"203.0.113.7"}, "tun0", "10.8.0.0/24", false);
//   ... run the tunnel ...
//   if (state) disable_full_tunnel(*state);
//
// Everything set up is recorded in the RouteState and undone from it. The
// resolver file is handled so that the user's own configuration is never
// lost: a backup left behind by an earlier run that never reached its
// teardown is kept (it holds the original, the resolver file may hold that
// run's name server), and a resolver file that did not exist before is
// removed again at teardown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ostrel {

struct ResolverFiles {
  std::string resolver = "/etc/resolv.conf";
  std::string backup = "/etc/resolv.conf.vpn-backup";
};

struct RouteState {
  // Keep-reachable addresses whose host route was added, in order.
  std::vector<std::string> bypass_routes;
  std::string gateway;
  std::string tun_name;
  // The name server written to the resolver file; set exactly when the DNS
  // step ran.
  std::optional<std::string> dns_server;
  bool ipv6 = false;
  // Without an IPv6 network from the server the IPv6 half-size routes still
  // go into the TUN interface, where nothing answers them, so that no IPv6
  // traffic leaves outside the tunnel; set when at least one was added.
  bool ipv6_blocked = false;
  // The resolver file did not exist before and was created with the single
  // name-server line; the teardown removes it while it still holds that line.
  bool resolver_created = false;
  ResolverFiles files;
};

// network is the VPN's IPv4 network text (e.g. "10.8.0.0/24"), used only to
// derive the name server (first three numbers, then ".1"). ipv6 says the
// server offers an IPv6 network; without it IPv6 is kept from leaving
// outside the tunnel (see ipv6_blocked). On failure nothing that was changed
// stays in place.
Result<RouteState> enable_full_tunnel(const std::vector<std::string>& keep_reachable,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files = {});

// Undoes everything recorded; every step is attempted once and never fails.
void disable_full_tunnel(const RouteState& state);

}  // namespace ostrel
