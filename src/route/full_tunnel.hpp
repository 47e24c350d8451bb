// Full-tunnel mode: all IPv4 (and optionally IPv6) traffic into the TUN
// interface through two half-size routes per family, the server kept
// reachable through host routes via the old default gateway, the machine's
// own LAN address kept on the old path by a rule and table 100, and name
// resolution pointed into the VPN: through systemd-resolved where it runs the
// machine's DNS (the TUN link gets the VPN's name server for every name, and
// the resolver file, which is resolved's, is left alone), otherwise by
// writing the resolver file.
//
//   FullTunnelHooks hooks{.before_change = save_record, .stop = &stop};
//   Result<RouteState> state = enable_full_tunnel({"203.0.113.7"}, "tun0", "10.8.0.0/24", false,
//                                                 files, hooks);
//   ... run the tunnel ...
//   if (state) disable_full_tunnel(*state);
//
// Everything set up is recorded in the RouteState and undone from it, and
// only that: the rule and the table-100 route this program added, never
// everything that points to table 100. Before each change the state with
// the change about to be made is handed to before_change, so that a record
// kept on disk always covers what a crash could leave behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "route/resolver.hpp"

namespace ostrel {

class ShutdownFlag;

struct RouteState {
  // Addresses given a kept path (a host route via the gateway of the
  // address's family), in order.
  std::vector<std::string> kept_paths;
  std::string gateway;
  std::string device;  // the gateway's device
  // The IPv6 path's, for kept paths of IPv6 addresses (empty: none known).
  std::string gateway6;
  std::string device6;
  std::string tun_name;
  // The local address of the rule "from {address} table 100", when added.
  std::optional<std::string> rule_from;
  // The default route via the gateway in table 100 was added.
  bool table_route = false;
  // The name server written to the resolver file, when it was.
  std::optional<std::string> dns_server;
  // The TUN link's index, when systemd-resolved was given the name server
  // for it (RevertLink at the teardown).
  std::optional<int> resolved_link;
  // The name server given to systemd-resolved.
  std::optional<std::string> resolved_server;
  bool ipv6 = false;
  // Without an IPv6 network from the server the IPv6 half-size routes still
  // go into the TUN interface, where nothing answers them, so that no IPv6
  // traffic leaves outside the tunnel; set when at least one was added.
  bool ipv6_blocked = false;
  // The resolver file did not exist before (or was a dangling link); the
  // teardown removes it while it still holds the name-server line.
  bool resolver_created = false;
  // Why DNS stays outside the tunnel although a network was given.
  std::optional<std::string> dns_note;
  ResolverFiles files;
};

struct FullTunnelHooks {
  // Called before each change to the system with the state as it will be if
  // the change succeeds (and again after a change failed).
  std::function<void(const RouteState&)> before_change;
  // Seen between the steps: the set-up is rolled back and fails with
  // "stopped".
  const ShutdownFlag* stop = nullptr;
};

// kept_path_addresses: the server endpoint's address first. It fails without
// an IPv4 default route ("could not detect default gateway"), unless the
// endpoint is IPv6 and IPv6 has one.
// network is the VPN's IPv4 network text (e.g. "10.8.0.0/24"), used only to
// derive the name server (first three numbers, then ".1"). ipv6 says the
// server offers an IPv6 network; without it IPv6 is kept from leaving
// outside the tunnel (see ipv6_blocked). On failure nothing that was changed
// stays in place.
Result<RouteState> enable_full_tunnel(const std::vector<std::string>& kept_path_addresses,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files = {},
                                      const FullTunnelHooks& hooks = {});

// The paths outside the tunnel are now `now` (the main table's default
// routes of both families): the kept paths of kept_path_addresses, each on
// its own family's path, the LAN-source rule and table 100's default route
// (IPv4's) move from the state's gateways and devices to them, each change
// handed to before_change first; entries the kernel already removed with the
// old link are no error and print nothing, and neither do additions that
// fail (a path that went away meanwhile brings its own change). Each family
// moves on its own: a change of IPv4's path leaves an IPv6 server's kept
// path in place. An address whose family has no path now gets no kept path
// until one appears. Also lays them again when
// the paths are the same but a kept route is gone, or when addresses_changed
// (a rejoin named another endpoint). Returns whether anything changed.
struct OutsidePaths;
bool move_full_tunnel_path(RouteState& state, const OutsidePaths& now,
                           const std::vector<std::string>& kept_path_addresses,
                           bool addresses_changed = false, const FullTunnelHooks& hooks = {});

// Undoes everything recorded; every step is attempted once and never fails.
void disable_full_tunnel(const RouteState& state);

// Undoes what a process that is gone left behind, as far as it is still as
// that process left it: its host routes, rule and table-100 route, the
// resolver file while it holds that process's line, and resolved's settings
// for its TUN link while a link of that index and name still exists. The half-size routes
// went with that process's interface and are not touched (an interface of
// the same name may belong to someone else now). A route or rule is deleted
// only while ip(8) still shows it exactly in the form this program adds
// (route/route_check.hpp). Returns what was undone, one short text per item.
std::vector<std::string> repair_full_tunnel(const RouteState& state);

}  // namespace ostrel
