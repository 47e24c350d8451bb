#include "route/full_tunnel.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/ip_prefix.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "route/ip.hpp"
#include "route/resolved.hpp"
#include "route/route_check.hpp"

#include <net/if.h>

namespace ostrel {
namespace {

using ip_args::Half;

// The name server inside the VPN: the network's first three numbers, then
// ".1". Nothing when the text has no "/" or no IPv4 address before it.
std::optional<std::string> vpn_nameserver(const std::optional<std::string>& network) {
  if (!network) return std::nullopt;
  const std::size_t slash = network->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto address = parse_ipv4_address(std::string_view(*network).substr(0, slash));
  if (!address) return std::nullopt;
  return std::to_string((*address)[0]) + "." + std::to_string((*address)[1]) + "." +
         std::to_string((*address)[2]) + ".1";
}

// The link outside the tunnel whose own IPv4 prefix holds the address
// (`ip -4 -o addr show`: "2: eth0    inet 192.168.90.5/24 brd ..."), if any.
std::optional<std::string> outside_link_holding(const std::string& address, const std::string& tun) {
  const auto wanted = parse_ipv4_address(address);
  if (!wanted) return std::nullopt;
  const Result<std::string> listed = read_ip({"-4", "-o", "addr", "show"});
  if (!listed) return std::nullopt;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t inet = line.find(" inet ");
    const std::size_t name_at = line.find(": ");
    if (inet == std::string_view::npos || name_at == std::string_view::npos) continue;
    std::string_view name = line.substr(name_at + 2);
    name = name.substr(0, std::min(name.find(' '), name.find('@')));
    if (name == tun) continue;
    std::string_view prefix_text = line.substr(inet + 6);
    prefix_text = prefix_text.substr(0, prefix_text.find(' '));
    const auto prefix = parse_ipv4_prefix(prefix_text);
    if (!prefix || prefix->prefix_len > 32) continue;
    const std::uint32_t mask = prefix_mask(prefix->prefix_len);
    if ((ipv4_to_u32(*wanted) & mask) == (ipv4_to_u32(prefix->v4()) & mask))
      return std::string(name);
  }
  return std::nullopt;
}

// The gateway a kept path of `address` goes through: its family's.
const std::string& gateway_for(const RouteState& state, const std::string& address) {
  return family_of_address(address) == AF_INET6 ? state.gateway6 : state.gateway;
}
const std::string& device_for(const RouteState& state, const std::string& address) {
  return family_of_address(address) == AF_INET6 ? state.device6 : state.device;
}

bool has_ipv6(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& address) {
    return family_of_address(address) == AF_INET6;
  });
}

// The routes and rule outside the tunnel interface; each entry is undone
// with one command, and its text names it when that succeeded.
// A route through a link that went down went with it: its removal is no
// error, and ip(8) is not let to say so.
std::vector<std::string> undo_outside_routes(const RouteState& state) {
  std::vector<std::string> done;
  for (const std::string& address : state.kept_paths) {
    if (run_ip_quietly(ip_args::host_route_del(address, gateway_for(state, address))))
      done.push_back("host route " + address);
  }
  if (state.rule_from && run_ip_quietly(ip_args::rule_del_from(*state.rule_from))) {
    done.push_back("rule from " + *state.rule_from);
  }
  if (state.table_route && run_ip_quietly(ip_args::table_default_del(state.gateway, state.device))) {
    done.push_back("table-100 route");
  }
  return done;
}

// A kept path for each address: a host route via the state's gateway. One
// that cannot be added is not ours (it may have been there before) and is
// never deleted. A stop is looked at before each.
Result<void> add_kept_paths_to(RouteState& state, const std::vector<std::string>& addresses,
                               const FullTunnelHooks& hooks, bool quietly = false) {
  const auto run = quietly ? run_ip_quietly : run_ip;
  const auto save = [&] {
    if (hooks.before_change) hooks.before_change(state);
  };
  for (const std::string& address : addresses) {
    if (hooks.stop != nullptr && hooks.stop->load()) return fail("stopped");
    // No path of its family (yet): nothing to keep it on.
    if (gateway_for(state, address).empty() || device_for(state, address).empty()) continue;
    state.kept_paths.push_back(address);
    save();
    if (!run(ip_args::host_route_add(address, gateway_for(state, address),
                                     device_for(state, address)))) {
      state.kept_paths.pop_back();
      save();
    }
  }
  return {};
}

// The machine's own LAN address keeps the outside path: the rule "from
// {address} table 100" and table 100's default route via the gateway.
void keep_local_address_of(RouteState& state, const FullTunnelHooks& hooks, bool quietly = false) {
  const auto run = quietly ? run_ip_quietly : run_ip;
  const auto save = [&] {
    if (hooks.before_change) hooks.before_change(state);
  };
  if (state.device.empty()) return;
  const std::optional<std::string> local = find_local_ipv4(state.device);
  if (!local) return;
  state.rule_from = *local;
  save();
  if (!run(ip_args::rule_add_from(*local))) {
    state.rule_from.reset();
    save();
  }
  state.table_route = true;
  save();
  if (!run(ip_args::table_default_add(state.gateway, state.device))) {
    state.table_route = false;
    save();
  }
}

// Full-tunnel mode while it is being set up: each step changes the system
// and records the change in the state, handing the state to the hooks'
// before_change first. What has been changed so far is undone when this goes
// (the routes outside the tunnel as the state records them, then the
// half-size routes added); a completed set-up takes the state away, and with
// it everything there was to undo.
class FullTunnelSetUp {
 public:
  FullTunnelSetUp(RouteState state, const FullTunnelHooks& hooks)
      : state_(std::move(state)), hooks_(hooks) {}
  FullTunnelSetUp(const FullTunnelSetUp&) = delete;
  FullTunnelSetUp& operator=(const FullTunnelSetUp&) = delete;
  ~FullTunnelSetUp() {
    undo_outside_routes(state_);
    for (const Half half : halves_) (void)run_ip(ip_args::half_route_del(half, state_.tun_name));
  }

  // "stopped" once the hooks' stop flag is set.
  Result<void> check_stop() const {
    if (hooks_.stop != nullptr && hooks_.stop->load()) return fail("stopped");
    return {};
  }

  Result<void> add_kept_paths(const std::vector<std::string>& addresses) {
    return add_kept_paths_to(state_, addresses, hooks_);
  }

  void keep_local_address() { keep_local_address_of(state_, hooks_); }

  // The half-size routes into the tunnel: IPv4's must be added; IPv6's when
  // the server offers IPv6, and otherwise to keep IPv6 from leaving outside
  // the tunnel (the machine's own IPv6 default route would carry it; both
  // vanish with the interface, should the teardown never run).
  Result<void> add_half_routes() {
    if (Result<void> low = add_half(Half::LowV4); !low) return low;
    if (Result<void> high = add_half(Half::HighV4); !high) return high;
    if (state_.ipv6) {
      if (add_half(Half::LowV6)) (void)add_half(Half::HighV6);
    } else {
      const bool low = add_half(Half::LowV6).has_value();
      const bool high = add_half(Half::HighV6).has_value();
      state_.ipv6_blocked = low || high;
    }
    return {};
  }

  // Name resolution into the VPN, when the network names a name server.
  // Through systemd-resolved where it runs the machine's DNS (the tunnel's
  // link, up with its address by now, gets the server for every name and
  // the resolver file stays resolved's); otherwise the resolver file.
  void point_resolver(const std::optional<std::string>& network) {
    const std::optional<std::string> nameserver = vpn_nameserver(network);
    const bool resolved = resolved_runs_dns(state_.files.resolver);
    const std::string system = resolved ? std::string("systemd-resolved's own servers")
                                        : "the name servers of " + state_.files.resolver;
    if (!nameserver) {
      state_.dns_note =
          "DNS stays outside the tunnel: the join reply names no VPN network with "
          "a name server; names go to " +
          system;
      return;
    }
    // A name server on a link outside the tunnel is that network's, not the
    // VPN's: queries to it would leave in the clear.
    if (const auto link = outside_link_holding(*nameserver, state_.tun_name)) {
      state_.dns_note = "DNS stays outside the tunnel: the VPN's name server " + *nameserver +
                        " would be on " + *link + ", outside the tunnel; names go to " + system;
      return;
    }
    if (resolved) {
      const int ifindex = static_cast<int>(::if_nametoindex(state_.tun_name.c_str()));
      state_.resolved_link = ifindex;
      state_.resolved_server = *nameserver;
      save();
      Result<void> set = ifindex > 0 ? set_link_dns(ifindex, full_tunnel_dns(*nameserver))
                                     : fail("systemd-resolved: no interface " + state_.tun_name);
      if (!set) {
        state_.resolved_link.reset();
        state_.resolved_server.reset();
        state_.dns_note = "DNS stays outside the tunnel: " + set.error();
        save();
      }
      return;
    }
    const ResolverChange change =
        point_resolver_at(*nameserver, state_.files, [&](const ResolverChange& about_to) {
          state_.dns_server = about_to.nameserver;
          state_.resolver_created = about_to.created;
          save();
        });
    state_.dns_server = change.nameserver;
    state_.resolver_created = change.created;
    state_.dns_note = change.note;
  }

  RouteState complete() && {
    halves_.clear();
    return std::exchange(state_, RouteState{});
  }

 private:
  void save() const {
    if (hooks_.before_change) hooks_.before_change(state_);
  }

  Result<void> add_half(Half half) {
    Result<void> added = run_ip(ip_args::half_route_add(half, state_.tun_name));
    if (added) halves_.push_back(half);
    return added;
  }

  RouteState state_;
  const FullTunnelHooks& hooks_;
  std::vector<Half> halves_;  // in the order added
};

}  // namespace

Result<RouteState> enable_full_tunnel(const std::vector<std::string>& kept_path_addresses,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files, const FullTunnelHooks& hooks) {
  if (hooks.stop != nullptr && hooks.stop->load()) return fail("stopped");
  Result<DefaultGateway> found = detect_default_gateway();
  // An IPv6 server's kept path goes over the IPv6 default route. An IPv6
  // server needs no IPv4 path: over an uplink with IPv6 alone there is no
  // LAN-source rule or table 100 to keep.
  std::optional<DefaultGateway> v6;
  if (has_ipv6(kept_path_addresses)) {
    if (Result<DefaultGateway> v6_found = detect_default_gateway(AF_INET6)) v6 = *v6_found;
  }
  const bool ipv6_server =
      !kept_path_addresses.empty() && family_of_address(kept_path_addresses.front()) == AF_INET6;
  if (!found && !(ipv6_server && v6)) return fail(found.error());

  RouteState begun;
  if (found) {
    begun.gateway = found->gateway;
    begun.device = found->device;
  }
  if (v6) {
    begun.gateway6 = v6->gateway;
    begun.device6 = v6->device;
  }
  begun.tun_name = tun_name;
  begun.ipv6 = ipv6;
  begun.files = files;
  // A failure or a stop below returns through `set_up`, which undoes what
  // had been changed.
  FullTunnelSetUp set_up(std::move(begun), hooks);
  if (auto done = set_up.add_kept_paths(kept_path_addresses); !done) return fail(done.error());
  if (auto go_on = set_up.check_stop(); !go_on) return fail(go_on.error());
  set_up.keep_local_address();
  if (auto go_on = set_up.check_stop(); !go_on) return fail(go_on.error());
  if (auto done = set_up.add_half_routes(); !done) return fail(done.error());
  if (auto go_on = set_up.check_stop(); !go_on) return fail(go_on.error());
  set_up.point_resolver(network);
  return std::move(set_up).complete();
}

bool move_full_tunnel_path(RouteState& state, const OutsidePaths& now,
                           const std::vector<std::string>& kept_path_addresses,
                           bool addresses_changed, const FullTunnelHooks& hooks) {
  const auto save = [&] {
    if (hooks.before_change) hooks.before_change(state);
  };
  // One family at a time, so that a change of IPv4's path leaves an IPv6
  // server's kept path alone and the other way round. IPv4's path carries
  // the LAN-source rule and table 100 too; IPv6's is followed for IPv6
  // addresses only.
  bool changed = false;
  for (const int family : {AF_INET, AF_INET6}) {
    const bool v4 = family == AF_INET;
    const auto of_family = [&](const std::string& address) {
      return family_of_address(address) == family;
    };
    std::vector<std::string> wanted;
    std::copy_if(kept_path_addresses.begin(), kept_path_addresses.end(), std::back_inserter(wanted),
                 of_family);
    if (!v4 && wanted.empty() && state.device6.empty()) continue;
    const std::optional<DefaultGateway>& path = now.of(family);
    std::string& gateway = v4 ? state.gateway : state.gateway6;
    std::string& device = v4 ? state.device : state.device6;
    const bool same_path = path ? path->gateway == gateway && path->device == device : device.empty();
    // The same path, but a kept route gone (the link went down and came
    // back): laid again all the same. A route that cannot be added is left
    // out of the state, so that a failing one is not tried again at every
    // change.
    bool all_present = true;
    for (const std::string& address : state.kept_paths) {
      if (of_family(address) && !host_route_is_ours(address, gateway, device)) all_present = false;
    }
    if (same_path && all_present && !addresses_changed) continue;
    changed = true;
    // Off the old path first: what the kernel kept of it goes, quietly.
    for (const std::string& address : state.kept_paths) {
      if (of_family(address)) (void)run_ip_quietly(ip_args::host_route_del(address, gateway));
    }
    if (v4 && state.rule_from) (void)run_ip_quietly(ip_args::rule_del_from(*state.rule_from));
    if (v4 && state.table_route)
      (void)run_ip_quietly(ip_args::table_default_del(state.gateway, state.device));
    std::erase_if(state.kept_paths, of_family);
    if (v4) {
      state.rule_from.reset();
      state.table_route = false;
    }
    gateway = path ? path->gateway : "";
    device = path ? path->device : "";
    save();
    // Onto the new one. A failure here is a path that went away meanwhile
    // (its own change follows) or a route that is not ours: quietly.
    (void)add_kept_paths_to(state, wanted, hooks, true);
    if (v4) keep_local_address_of(state, hooks, true);
  }
  return changed;
}

void disable_full_tunnel(const RouteState& state) {
  // A link that is gone, or a resolved that is, took the settings along.
  if (state.resolved_link) (void)revert_link_dns(*state.resolved_link);
  if (state.dns_server) {
    (void)restore_resolver(state.files, *state.dns_server, state.resolver_created);
  }
  (void)run_ip(ip_args::half_route_del(Half::LowV4, state.tun_name));
  (void)run_ip(ip_args::half_route_del(Half::HighV4, state.tun_name));
  if (state.ipv6 || state.ipv6_blocked) {
    (void)run_ip(ip_args::half_route_del(Half::LowV6, state.tun_name));
    (void)run_ip(ip_args::half_route_del(Half::HighV6, state.tun_name));
  }
  undo_outside_routes(state);
}

std::vector<std::string> repair_full_tunnel(const RouteState& state) {
  std::vector<std::string> done;
  // The settings live as long as the link; one of that index and name is
  // still the same link (indexes are not reused while the system runs).
  if (state.resolved_link && !state.tun_name.empty() &&
      static_cast<int>(::if_nametoindex(state.tun_name.c_str())) == *state.resolved_link) {
    if (const Result<bool> reverted = revert_link_dns(*state.resolved_link); reverted && *reverted) {
      done.push_back("DNS settings of " + state.tun_name);
    }
  }
  if (state.dns_server) {
    std::string resolver = restore_resolver(state.files, *state.dns_server, state.resolver_created);
    if (!resolver.empty()) done.push_back(std::move(resolver));
  }
  // Each entry only while it is still exactly as this program makes it.
  for (const std::string& address : state.kept_paths) {
    const std::string& gateway = gateway_for(state, address);
    if (host_route_is_ours(address, gateway, device_for(state, address)) &&
        run_ip(ip_args::host_route_del(address, gateway))) {
      done.push_back("host route " + address);
    }
  }
  if (state.rule_from) {
    const auto priority = table_rule_priority(*state.rule_from);
    if (priority && run_ip(ip_args::rule_del_from_at(*state.rule_from, *priority))) {
      done.push_back("rule from " + *state.rule_from);
    }
  }
  if (state.table_route && table_default_is_ours(state.gateway, state.device) &&
      run_ip(ip_args::table_default_del(state.gateway, state.device))) {
    done.push_back("table-100 route");
  }
  return done;
}

}  // namespace ostrel
