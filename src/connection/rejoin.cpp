#include "connection/rejoin.hpp"

#include <algorithm>
#include <fstream>

#include "base/ip_prefix.hpp"
#include "route/ip.hpp"
#include "route/route_policy.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

std::string cidr(const Ipv4Route& route) {
  return ipv4_prefix_text(route.address, route.prefix_len);
}

bool same(const Ipv4Route& a, const Ipv4Route& b) {
  return a.address == b.address && a.prefix_len == b.prefix_len;
}

bool holds(const std::vector<Ipv4Route>& list, const Ipv4Route& route) {
  return std::any_of(list.begin(), list.end(), [&](const Ipv4Route& r) { return same(r, route); });
}

}  // namespace

bool session_lost(const engine::Instance& server, engine::TimePoint now) {
  const auto wanted = server.handshake_wanted_since();
  if (!wanted) return false;
  const auto unanswered = server.unanswered_since();
  const engine::TimePoint silent_since = unanswered ? std::min(*unanswered, *wanted) : *wanted;
  return now - *wanted >= kRejoinAfterAttempts && now - silent_since >= kRejoinAfterSilence;
}

std::chrono::milliseconds rejoin_delay(int failed, double unit) {
  using std::chrono::milliseconds;
  const int doublings = std::clamp(failed - 1, 0, 6);  // 2^6 s is past the most
  const milliseconds base =
      std::min<milliseconds>(kRejoinDelayFirst * (1 << doublings), kRejoinDelayMost);
  const double factor = 0.8 + 0.4 * std::clamp(unit, 0.0, 1.0);
  const auto jittered =
      milliseconds(static_cast<long long>(static_cast<double>(base.count()) * factor));
  return std::min<milliseconds>(jittered, kRejoinDelayMost);
}

JoinedShape shape_of(const Joined& joined) {
  return {joined.reply, joined.assigned, joined.endpoint, joined.kept_path_addresses};
}

void apply_interface_changes(const ConnectPlan& plan, const JoinedShape& before,
                             const Joined& joined, const std::string& tun, bool split) {
  const JoinResponse& reply = joined.reply;
  if (reply.address != before.reply.address) {
    // With a secondary promoted when the primary goes, the interface keeps
    // an address throughout, and the kernel keeps the routes through it
    // (the full-tunnel routes among them): nothing leaks meanwhile.
    std::ofstream("/proc/sys/net/ipv4/conf/" + tun + "/promote_secondaries") << "1\n";
    (void)run_ip(ip_args::addr_add(reply.address, tun));
    (void)run_ip({"addr", "del", before.reply.address, "dev", tun});
    plan.log("address changed: " + before.reply.address + " -> " + reply.address);
  }
  if (reply.address_v6 != before.reply.address_v6) {
    if (reply.address_v6) {
      if (const auto v6 = parse_ipv6_prefix(*reply.address_v6))
        add_ipv6_address(tun, v6->address_text(), v6->prefix_len);
    }
    if (before.reply.address_v6)
      (void)run_ip({"-6", "addr", "del", *before.reply.address_v6, "dev", tun});
    plan.log("ipv6 address: " + reply.address_v6.value_or("none"));
  }
  if (!split) return;
  // The own subnets' routes come and go with the addresses (the kernel's).
  std::vector<Ipv4Route> old_routes = server_routes(before.reply, before.assigned);
  std::vector<Ipv4Route> new_routes = server_routes(reply, joined.assigned);
  const auto own_subnet = [](const IpPrefix& assigned) {
    const std::uint32_t network = ipv4_to_u32(assigned.v4()) & prefix_mask(assigned.prefix_len);
    return Ipv4Route{u32_to_ipv4(network), assigned.prefix_len};
  };
  if (before.assigned.prefix_len < 32)
    std::erase_if(old_routes,
                  [&](const Ipv4Route& r) { return same(r, own_subnet(before.assigned)); });
  if (joined.assigned.prefix_len < 32)
    std::erase_if(new_routes,
                  [&](const Ipv4Route& r) { return same(r, own_subnet(joined.assigned)); });
  for (const Ipv4Route& route : old_routes) {
    if (holds(new_routes, route)) continue;
    (void)run_ip({"route", "del", cidr(route), "dev", tun});
    plan.log("removed route " + cidr(route));
  }
  for (const Ipv4Route& route : new_routes) {
    if (holds(old_routes, route)) continue;
    (void)add_route(route.address, route.prefix_len, tun);
    plan.log("added route " + cidr(route));
  }
}

}  // namespace ostrel
