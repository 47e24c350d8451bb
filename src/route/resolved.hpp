// Name resolution through systemd-resolved, where it runs the machine's DNS:
// the tunnel's link gets the VPN's name server, routing domains and the
// default DNS route over resolved's D-Bus API, and the resolver file (which
// is resolved's) is left alone.
//
//   if (resolved_runs_dns("/etc/resolv.conf")) {
//     Result<void> set = set_link_dns(if_nametoindex("tun0"), full_tunnel_dns("10.8.0.1"));
//     ...
//     Result<bool> reverted = revert_link_dns(ifindex);   // false: resolved knows no such link
//   }
//
// The bus is reached through sd-bus from libsystemd, loaded only when a
// resolver file points at resolved (so other runs never map it). Each call
// opens its own connection to the system bus: resolved or the bus may have
// restarted since the last one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrel {

// resolved's two resolver files: its stub (127.0.0.53) and the list of the
// servers it knows, for programs that should bypass the stub.
inline constexpr const char* kResolvedStubFile = "/run/systemd/resolve/stub-resolv.conf";
inline constexpr const char* kResolvedServersFile = "/run/systemd/resolve/resolv.conf";

// The resolver file leads, through its links, to one of resolved's files.
bool resolver_file_is_resolveds(const std::string& resolver);

// The name org.freedesktop.resolve1 has an owner on the system bus. Error:
// "systemd-resolved: {cause}" when the bus cannot be asked.
Result<bool> resolved_on_bus();

// Both: the resolver file leads to resolved's and resolved is on the bus.
bool resolved_runs_dns(const std::string& resolver);

struct LinkDns {
  std::vector<std::string> servers;  // IPv4 or IPv6 address texts
  // Domains with their routing-only flag: {".", true} is "~.", every name.
  std::vector<std::pair<std::string, bool>> domains;
  bool default_route = false;
};

// Full-tunnel mode: the server for every name ("~.") and the default route.
LinkDns full_tunnel_dns(const std::string& server);

// SetLinkDNS, SetLinkDomains and SetLinkDefaultRoute for the link, once it
// is up with its address. A link resolved has not seen yet is waited for
// (up to two seconds). On failure whatever was set is reverted. Errors:
// "systemd-resolved: {method}: {cause}".
Result<void> set_link_dns(int ifindex, const LinkDns& dns);

// RevertLink. True when reverted, false when resolved knows no such link
// ("Link … not known": the link is gone, and with it the settings). Errors:
// "systemd-resolved: RevertLink: {cause}" (resolved gone from the bus, too).
Result<bool> revert_link_dns(int ifindex);

}  // namespace ostrel
