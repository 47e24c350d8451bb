// Every change to the system's routing goes through the ip(8) command,
// started without a shell. The program runs as root, so ip(8) is taken only
// from the system's own folders (/usr/sbin, /usr/bin, /sbin, /bin, the first
// that holds it), whatever the caller's PATH says. Tests put a stand-in in
// its place through the environment variable OSTREL_TEST_IP_PROGRAM (a path),
// which nothing but a test sets.
//
//   Result<void> r = run_ip(ip_args::route_add("10.8.0.0/24", "tun0"));
//   // r.error(): "ip route add 10.8.0.0/24 dev tun0 failed (exit status: 2)"
//
// The argument lists of every invocation the program makes are built by the
// functions of ip_args, numbered below; the rest of the program holds typed
// changes (a HostRoute, an address) and hands them to these builders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/result.hpp"

namespace ostrel {

using IpArgs = std::vector<std::string>;

// A host route that keeps one IPv4 address on its path outside the tunnel:
// "{address}/32 [via {gateway}] dev {device}" (no gateway: on the device's
// own link). Split mode's kept paths, the crash record and the repair hold
// these; ip_args::kept_route_add and kept_route_del make the commands.
struct HostRoute {
  std::string address;
  std::optional<std::string> gateway;
  std::string device;
  friend bool operator==(const HostRoute&, const HostRoute&) = default;
};

namespace ip_args {

// 1: read by detect_default_gateway (family AF_INET6: with "-6" first).
IpArgs route_show_default(int family = AF_INET);
// 2: read by find_local_ipv4.
IpArgs addr_show(const std::string& dev);
// 3: {cidr} is one word such as 10.8.0.0/24.
IpArgs route_add(const std::string& cidr, const std::string& tun);
// 4
IpArgs addr_add(const std::string& cidr, const std::string& tun);
// 5 and 6: an IPv6 address (one with a ":") gets "-6" first and /128.
IpArgs host_route_del(const std::string& address, const std::string& gw);
IpArgs host_route_add(const std::string& address, const std::string& gw, const std::string& dev);
// 7
IpArgs rule_add_from(const std::string& local_address);
// 8
IpArgs table_default_add(const std::string& gw, const std::string& dev);
// 9 to 16: the half-size routes, {add or del} x {0.0.0.0/1, 128.0.0.0/1,
// ::/1, 8000::/1}.
enum class Half { LowV4, HighV4, LowV6, HighV6 };
IpArgs half_route_add(Half half, const std::string& tun);
IpArgs half_route_del(Half half, const std::string& tun);
// 17
IpArgs rule_del_table();
// 18
IpArgs table_flush();
// The exact undo of 7 and 8: only the rule and the route this program added.
IpArgs rule_del_from(const std::string& local_address);
IpArgs table_default_del(const std::string& gw, const std::string& dev);
// Read by split mode's route safety: the path to one address.
IpArgs route_get(const std::string& address);
// 19 and 20: a kept host route of split mode, added and removed in the same
// form: "route {add or del} {address}/32 [via {gateway}] dev {device}".
IpArgs kept_route_add(const HostRoute& route);
IpArgs kept_route_del(const HostRoute& route);
// 21: the undo of 3 ({cidr} as given there).
IpArgs route_del(const std::string& cidr, const std::string& tun);
// 22: the undo of 4; an IPv6 address (one with a ":") gets "-6" first.
IpArgs addr_del(const std::string& cidr, const std::string& tun);

}  // namespace ip_args

inline constexpr const char* kTestIpProgramVariable = "OSTREL_TEST_IP_PROGRAM";

// The ip(8) that is run: OSTREL_TEST_IP_PROGRAM when set to an absolute path
// that names nothing or a file owned by root (or this user) that neither group
// nor others can write, else
// the first of /usr/sbin/ip, /usr/bin/ip, /sbin/ip, /bin/ip that can be run
// (/usr/sbin/ip when none can, so that starting it fails as "not found").
std::string ip_program();

// Runs ip with the arguments and returns its standard output (standard error
// discarded, no input, exit status not examined). Error: the system's
// description of why it could not be started.
Result<std::string> read_ip(const IpArgs& args);

// Runs ip with the arguments, sharing the program's standard streams, and
// waits for it. Errors: "ip {arguments}: {error}" when it cannot be started,
// "ip {arguments} failed ({status})" when it fails.
Result<void> run_ip(const IpArgs& args);

// The same with ip(8)'s own complaints discarded: for removals of entries the
// kernel may have removed already (with the link they went through).
Result<void> run_ip_quietly(const IpArgs& args);

// Invocation 3 with {address}/{len} as given (host bits kept).
Result<void> add_route(const std::array<std::uint8_t, 4>& address, std::uint8_t prefix_len,
                       const std::string& tun);

// Invocation 4; every failure is ignored.
void add_ipv6_address(const std::string& tun, const std::string& address, std::uint8_t prefix_len);

struct DefaultGateway {
  std::string gateway;
  std::string device;
};

// Reads invocation 1 for the family (AF_INET or AF_INET6): the route the
// kernel prefers, which ip(8) lists first (lowest metric). On the first line
// that has both, the word after "via" and the word after "dev"; a line
// without either (a default route with no gateway) is passed over. Errors:
// "ip route: {error}" when ip cannot be started, "could not detect default
// gateway" when no line has both words.
Result<DefaultGateway> detect_default_gateway(int family = AF_INET);

// The paths outside the tunnel as the main table's default routes of both
// families say now; none for a family without one. The path to an address
// is its own family's: an IPv6 server is reachable over an uplink with IPv6
// alone, an IPv4 one over an uplink with IPv4 alone.
struct OutsidePaths {
  std::optional<DefaultGateway> v4;
  std::optional<DefaultGateway> v6;
  const std::optional<DefaultGateway>& of(int family) const;
  // The family of the address text: AF_INET6 when it holds a ":".
  const std::optional<DefaultGateway>& to(const std::string& address) const;
};
OutsidePaths detect_outside_paths();

// AF_INET6 for an address text with a ":", else AF_INET.
int family_of_address(const std::string& address);

// Reads invocation 2: the first IPv4 address on the device, or nothing.
std::optional<std::string> find_local_ipv4(const std::string& dev);

}  // namespace ostrel
