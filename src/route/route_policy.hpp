// Which of the server's prefixes split mode routes into the tunnel. The
// server chooses what goes through the VPN, but it must not be able to cut
// the tunnel's own path or take the machine's whole traffic:
//
// - a prefix of length 0 is skipped (all traffic is full-tunnel mode's, which
//   the user chooses with --internet);
// - a prefix that covers the server's endpoint, the control server or the
//   LAN's default gateway is routed, but that address keeps the path it has
//   now through a host route (`ip route add {address}/32 via {gw} dev {dev}`,
//   or `... dev {dev}` on the LAN itself), removed again at teardown; a /32
//   that is exactly such an address, or a prefix covering one that has no
//   path now, is skipped;
// - beyond the first 1,024 prefixes the rest are skipped.
// Each decision is one line for the log.
//
//   auto guarded = protected_addresses({"203.0.113.7"});   // before the TUN address
//   KeptPaths kept = install_split_routes(prefixes, guarded, "tun0", log);
//   ... run the tunnel ...
//   release_kept_paths(kept);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "route/ip.hpp"

namespace ostrel {

class ShutdownFlag;

inline constexpr std::size_t kMaxServerPrefixes = 1024;

struct Ipv4Route {
  std::array<std::uint8_t, 4> address{};  // as written, host bits kept
  std::uint8_t prefix_len = 0;
};

// An address the tunnel's routes must not take.
struct ProtectedAddress {
  std::array<std::uint8_t, 4> address{};
  std::string what;                    // "server endpoint", "control server", "LAN gateway"
  std::optional<HostRoute> kept_path;  // the host route that keeps its path; none: no path now
};

struct SplitRoutePlan {
  std::vector<Ipv4Route> install;     // in the server's order
  std::vector<HostRoute> kept_paths;  // host routes to add first, each once
  std::vector<std::string> notes;     // log lines
};

// The decisions alone (no system change).
SplitRoutePlan plan_split_routes(const std::vector<Ipv4Route>& prefixes,
                                 const std::vector<ProtectedAddress>& protect,
                                 std::size_t cap = kMaxServerPrefixes);

// The host route that keeps an address on the path
// `ip route get {address}` reports now; none when it has no path, or when it
// is this machine's own (local routes win over any the tunnel adds).
struct PathNow {
  bool local = false;
  std::optional<HostRoute> kept_path;
};
PathNow current_path(const std::string& address);

// Host routes added by install_split_routes, for the teardown.
struct KeptPaths {
  std::vector<HostRoute> added;  // those whose addition succeeded
};

// The addresses to protect and their paths now: the given kept_path_addresses
// ones (IPv4 only; the first is the server endpoint, the next the control
// server) and the default gateway. Read before the TUN interface gets its
// address, whose own subnet route may already cover one of them.
std::vector<ProtectedAddress> protected_addresses(const std::vector<std::string>& kept_path_addresses);

struct SplitRouteHooks {
  // Called before each host route is added, with the list as it will be if
  // it succeeds (and again after it failed): the caller's crash record.
  std::function<void(const KeptPaths&)> before_change;
  // Seen between two route additions: the rest is left out (the caller
  // undoes what was added).
  const ShutdownFlag* stop = nullptr;
  // The interface's own subnet, whose route the kernel made with the
  // interface's address: planned like the others (the paths it would cut
  // are kept all the same), never added again.
  std::optional<Ipv4Route> made_by_kernel;
};

// The split-mode step for the server's prefixes: plans, writes the lines,
// adds the host routes, then routes each planned prefix into tun. Failures
// of single commands are ignored, as for every split route.
KeptPaths install_split_routes(const std::vector<Ipv4Route>& prefixes,
                               const std::vector<ProtectedAddress>& protect, const std::string& tun,
                               const std::function<void(const std::string&)>& log,
                               const SplitRouteHooks& hooks = {});

// Split mode's kept paths after the paths changed: each recorded host route
// is compared with its address's path outside the tunnel now (the main
// table's default route when the path now leads into tun or is gone) and,
// when it differs, replaced; before_change sees the list before each change.
// Removals of routes the kernel already removed print nothing. Returns
// whether anything changed.
bool move_kept_paths(KeptPaths& kept, const std::string& tun,
                     const std::function<void(const KeptPaths&)>& before_change);

// Removes the recorded host routes; never fails.
void release_kept_paths(const KeptPaths& kept);

}  // namespace ostrel
