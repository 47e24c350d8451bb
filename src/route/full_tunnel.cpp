#include "route/full_tunnel.hpp"

#include <utility>

#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "route/ip.hpp"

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
  for (const std::string& address : state.kept_paths) {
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

// What enable_full_tunnel has changed so far, undone when this goes: the
// routes outside the tunnel as its state records them, then the half-size
// routes it added. A completed set-up takes the state away, and with it
// everything there was to undo.
class PartialFullTunnel {
 public:
  explicit PartialFullTunnel(RouteState state) : state_(std::move(state)) {}
  PartialFullTunnel(const PartialFullTunnel&) = delete;
  PartialFullTunnel& operator=(const PartialFullTunnel&) = delete;
  ~PartialFullTunnel() {
    undo_outside_routes(state_);
    for (const Half half : halves_) (void)run_ip(ip_args::half_route_del(half, state_.tun_name));
  }

  RouteState& state() { return state_; }

  Result<void> add_half(Half half) {
    Result<void> added = run_ip(ip_args::half_route_add(half, state_.tun_name));
    if (added) halves_.push_back(half);
    return added;
  }

  RouteState complete() && {
    halves_.clear();
    return std::exchange(state_, RouteState{});
  }

 private:
  RouteState state_;
  std::vector<Half> halves_;  // in the order added
};

// The IPv6 half-size routes into the TUN interface without an IPv6 network:
// the machine's own IPv6 default route would otherwise carry every IPv6
// connection outside the tunnel. True when either route was added. Both
// vanish with the interface, should the teardown never run.
bool block_ipv6_outside(PartialFullTunnel& partial) {
  const bool low = partial.add_half(Half::LowV6).has_value();
  const bool high = partial.add_half(Half::HighV6).has_value();
  return low || high;
}

}  // namespace

Result<RouteState> enable_full_tunnel(const std::vector<std::string>& kept_path_addresses,
                                      const std::string& tun_name,
                                      const std::optional<std::string>& network, bool ipv6,
                                      const ResolverFiles& files, const FullTunnelHooks& hooks) {
  // Each "stopped" or failure below returns through `partial`, which undoes
  // what had been changed.
  const auto stopped = [&] { return hooks.stop != nullptr && hooks.stop->load(); };
  if (stopped()) return fail("stopped");
  Result<DefaultGateway> found = detect_default_gateway();
  if (!found) return fail(found.error());

  RouteState begun;
  begun.gateway = found->gateway;
  begun.device = found->device;
  begun.tun_name = tun_name;
  begun.ipv6 = ipv6;
  begun.files = files;
  PartialFullTunnel partial(std::move(begun));
  RouteState& state = partial.state();
  const auto save = [&] {
    if (hooks.before_change) hooks.before_change(state);
  };

  for (const std::string& address : kept_path_addresses) {
    if (stopped()) return fail("stopped");
    state.kept_paths.push_back(address);
    save();
    if (!run_ip(ip_args::host_route_add(address, found->gateway, found->device))) {
      // Not ours (it may have been there before): never to be deleted.
      state.kept_paths.pop_back();
      save();
    }
  }

  if (stopped()) return fail("stopped");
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

  if (stopped()) return fail("stopped");
  if (Result<void> low = partial.add_half(Half::LowV4); !low) return fail(low.error());
  if (Result<void> high = partial.add_half(Half::HighV4); !high) return fail(high.error());
  if (ipv6 && partial.add_half(Half::LowV6)) (void)partial.add_half(Half::HighV6);
  if (!ipv6) state.ipv6_blocked = block_ipv6_outside(partial);

  if (stopped()) return fail("stopped");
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
  return std::move(partial).complete();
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
  for (std::string& item : undo_outside_routes(state)) done.push_back(std::move(item));
  return done;
}

}  // namespace ostrel
