// Whether a route or rule is still exactly as this program makes it, read
// from ip(8) before a repair deletes it: a crash record only names what was
// made, so a route of the same address that someone else made since (another
// gateway, another device, a protocol or metric of its own) stays.
//
//   if (host_route_is_ours("203.0.113.7", "192.168.1.1", "eth0")) run_ip(host_route_del(...));
//   if (auto pref = table_rule_priority("192.168.1.23")) run_ip(rule_del_from(..., *pref));
#pragma once

#include <optional>
#include <string>

#include "route/ip.hpp"

namespace ostrel {

// `ip route show exact {address}/32` lists a route that reads exactly
// "{address} via {gateway} dev {device}" (or, without a gateway,
// "{address} dev {device} [scope link]"): the form of `ip route add
// {address}/32 [via {gateway}] dev {device}`. For an IPv6 address,
// `ip -6 route show exact {address}/128` lists "{address} via {gateway} dev
// {device} metric 1024 pref medium", the form of `ip -6 route add
// {address}/128 via {gateway} dev {device}`.
bool host_route_is_ours(const std::string& address, const std::optional<std::string>& gateway,
                        const std::string& device);

// `ip route show table 100 exact 0.0.0.0/0` lists "default via {gateway} dev {device}".
bool table_default_is_ours(const std::string& gateway, const std::string& device);

// The priority of a rule that reads exactly "from {address} lookup 100" in
// `ip rule show`, the form of `ip rule add from {address} table 100`; none
// when there is no such rule.
std::optional<std::string> table_rule_priority(const std::string& address);

namespace ip_args {
// The undo of a rule found by table_rule_priority: that rule and no other.
IpArgs rule_del_from_at(const std::string& local_address, const std::string& priority);
}  // namespace ip_args

}  // namespace ostrel
