#include "route/full_tunnel.hpp"

#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "route/ip.hpp"
#include "route/route_check.hpp"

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

// The routes and rule outside the tunnel interface; each entry is undone
// with one command, and its text names it when that succeeded.
std::vector<std::string> undo_outside_routes(const RouteState& state) {
  std::vector<std::string> done;
  for (const std::string& address : state.bypass_routes) {
    if (run_ip(ip_args::host_route_del(address, state.gateway))) done.push_back("host route " + address);
  }
  if (state.rule_from && run_ip(ip_args::rule_del_from(*state.rule_from))) {
    done.push_back("rule from " + *state.rule_from);
  }
  if (state.table_route && run_ip(ip_args::table_default_del(state.gateway, state.device))) {
    done.push_back("table-100 route");
  }
  return done;
}

// The IPv6 half-size routes into the TUN interface without an IPv6 network:
// the machine's own IPv6 default route would otherwise carry every IPv6
// connection outside the tunnel. True when either route was added. Both
// vanish with the interface, should the teardown never run.
bool block_ipv6_outside(const std::string& tun_name) {
  const bool low = run_ip(ip_args::half_route_add(Half::LowV6, tun_name)).has_value();
  const bool high = run_ip(ip_args::half_route_add(Half::HighV6, tun_name)).has_value();
  return low || high;
}

}  // namespace

Result<RouteState> enable_full_tunnel(const std::vector<std::string>& keep_reachable,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files, const FullTunnelHooks& hooks) {
  const auto stopped = [&] { return hooks.stop != nullptr && hooks.stop->load(); };
  if (stopped()) return fail("stopped");
  Result<DefaultGateway> found = detect_default_gateway();
  if (!found) return fail(found.error());

  RouteState state;
  state.gateway = found->gateway;
  state.device = found->device;
  state.tun_name = tun_name;
  state.ipv6 = ipv6;
  state.files = files;
  const auto save = [&] {
    if (hooks.before_change) hooks.before_change(state);
  };

  bool low_half_added = false;
  const auto roll_back = [&] {
    undo_outside_routes(state);
    if (low_half_added) (void)run_ip(ip_args::half_route_del(Half::LowV4, tun_name));
  };
  const auto give_up = [&](std::string error) -> Result<RouteState> {
    roll_back();
    return fail(std::move(error));
  };

  for (const std::string& address : keep_reachable) {
    if (stopped()) return give_up("stopped");
    state.bypass_routes.push_back(address);
    save();
    if (!run_ip(ip_args::host_route_add(address, found->gateway, found->device))) {
      // Not ours (it may have been there before): never to be deleted.
      state.bypass_routes.pop_back();
      save();
    }
  }

  if (stopped()) return give_up("stopped");
  if (const std::optional<std::string> local = find_local_ipv4(found->device)) {
    state.rule_from = *local;
    save();
    if (!run_ip(ip_args::rule_add_from(*local))) {
      state.rule_from.reset();
      save();
    }
    state.table_route = true;
    save();
    if (!run_ip(ip_args::table_default_add(found->gateway, found->device))) {
      state.table_route = false;
      save();
    }
  }

  if (stopped()) return give_up("stopped");
  if (Result<void> low = run_ip(ip_args::half_route_add(Half::LowV4, tun_name)); !low) {
    return give_up(low.error());
  }
  low_half_added = true;
  if (Result<void> high = run_ip(ip_args::half_route_add(Half::HighV4, tun_name)); !high) {
    return give_up(high.error());
  }
  const auto remove_halves = [&] {
    (void)run_ip(ip_args::half_route_del(Half::HighV4, tun_name));
    if (ipv6) {
      (void)run_ip(ip_args::half_route_del(Half::LowV6, tun_name));
      (void)run_ip(ip_args::half_route_del(Half::HighV6, tun_name));
    }
  };

  if (ipv6 && run_ip(ip_args::half_route_add(Half::LowV6, tun_name))) {
    (void)run_ip(ip_args::half_route_add(Half::HighV6, tun_name));
  }
  if (!ipv6) state.ipv6_blocked = block_ipv6_outside(tun_name);

  if (stopped()) {
    remove_halves();
    return give_up("stopped");
  }
  if (const std::optional<std::string> nameserver = vpn_nameserver(network)) {
    const ResolverChange change =
        point_resolver_at(*nameserver, files, [&](const ResolverChange& about_to) {
          state.dns_server = about_to.nameserver;
          state.resolver_created = about_to.created;
          save();
        });
    state.dns_server = change.nameserver;
    state.resolver_created = change.created;
    state.dns_note = change.note;
  }
  return state;
}

void disable_full_tunnel(const RouteState& state) {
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
  if (state.dns_server) {
    std::string resolver = restore_resolver(state.files, *state.dns_server, state.resolver_created);
    if (!resolver.empty()) done.push_back(std::move(resolver));
  }
  // Each entry only while it is still exactly as this program makes it.
  for (const std::string& address : state.bypass_routes) {
    if (host_route_is_ours(address, state.gateway, state.device) &&
        run_ip(ip_args::host_route_del(address, state.gateway))) {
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
