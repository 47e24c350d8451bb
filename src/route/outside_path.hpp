// The path to one address outside the tunnel: the route the kernel takes to
// it through the main table, with the tunnel's own routes left out. A
// default route is one such path; so is a LAN route without a gateway, a
// static route to the server's network, a point-to-point uplink, or the host
// route this program keeps for the server (it points at the path the server
// had). Routes through the tunnel's interface (its subnet, the server's
// prefixes, full-tunnel mode's half-size routes) are no path; table 100 and
// its rule serve only traffic from the machine's LAN address and are not
// looked at.
//
//   std::optional<DefaultGateway> path = outside_path_to("203.0.113.7", "tun0");
//   if (!path) waiting_for_a_path();
//   log("network path changed: " + path_text(*path));   // "via 192.168.1.1 dev eth0"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "route/ip.hpp"

namespace ostrel {

namespace ip_args {
// Read by outside_path_to: `ip [-6] route show table main`.
IpArgs route_show_main(int family);
}  // namespace ip_args

// Reads the main table of the address's family and chooses from it
// (choose_outside_route). None: no path, or ip(8) could not be run.
std::optional<DefaultGateway> outside_path_to(const std::string& address, const std::string& tun);

// The choice alone, from the text of `ip route show table main` (or `ip -6
// ...`): of the routes that cover the address and do not go through tun, the
// most specific, and of those the lowest metric, as the kernel chooses. Its
// first next hop that is not through tun and not dead names the path
// (gateway empty for a route without one). None when no route covers the
// address, or when the chosen one is of a type that reaches nothing
// (unreachable, blackhole, prohibit, throw). Routes of the local kinds
// (local, broadcast, multicast, anycast) are passed over.
std::optional<DefaultGateway> choose_outside_route(std::string_view routes,
                                                   const std::string& address,
                                                   const std::string& tun);

// "via {gateway} dev {device}", or "dev {device}" without a gateway.
std::string path_text(const DefaultGateway& path);

}  // namespace ostrel
