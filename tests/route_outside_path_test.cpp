// The path to the server outside the tunnel, chosen from the main table as
// ip(8) lists it: the kernel's choice (most specific, then lowest metric),
// with the tunnel's own routes left out, so that a LAN, a static route or a
// point-to-point uplink is a path and a table of tunnel routes alone is none.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "route/outside_path.hpp"

namespace ostrel {
namespace {

// Client tables as `ip route show table main` prints them.
constexpr const char* kFullTunnel =
    "0.0.0.0/1 dev tun0 scope link \n"
    "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.23 metric 100 \n"
    "10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2 \n"
    "128.0.0.0/1 dev tun0 scope link \n"
    "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.23 metric 100 \n"
    "203.0.113.7 via 192.168.1.1 dev eth0 \n";
constexpr const char* kLanOnly =
    "10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.2 \n"
    "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.23 \n";
constexpr const char* kStaticRoute =
    "172.30.0.0/24 via 192.168.1.254 dev eth0 \n"
    "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.23 \n"
    "10.0.0.0/8 dev tun0 scope link \n";
// The metrics are chosen so that each rule shows: 10 would win but is marked dead, 50 wins
// although it is marked "linkdown", and 600 comes first in the list but loses.
constexpr const char* kTwoDefaults =
    "default via 192.168.1.1 dev eth0 metric 600 \n"
    "default via 10.20.0.1 dev wwan0 metric 50 linkdown \n"
    "default via 192.168.9.1 dev eth9 metric 10 dead linkdown \n";
// The first next hop goes into the tunnel, so the second one has to be taken; dropping the whole
// route because of its first hop would leave no path.
constexpr const char* kMultipath =
    "default proto static metric 100 \n"
    "\tnexthop via 10.1.0.1 dev tun0 weight 1 \n"
    "\tnexthop via 10.2.0.1 dev eth1 weight 1 \n";
constexpr const char* kPointToPoint = "default dev ppp0 scope link \n";
constexpr const char* kUnreachable =
    "default via 192.168.1.1 dev eth0 \n"
    "unreachable 203.0.113.0/24 \n";
constexpr const char* kLocalKinds =
    "broadcast 203.0.113.255 dev eth0 \n"
    "local 203.0.113.7 dev eth0 \n"
    "203.0.0.0/8 via 192.168.1.1 dev eth0 \n";
// The two halves through tun0 cover all of IPv6 and are longer than the default route, so
// 2001:db8:7::9 reaches the default route just because tunnel routes are left out first.
constexpr const char* kIpv6 =
    "::/1 dev tun0 metric 1024 pref medium\n"
    "2001:db8:5::/48 via fe80::1 dev eth0 metric 1024 pref medium\n"
    "fd76::/64 dev eth0 proto kernel metric 256 pref medium\n"
    "fe80::/64 dev eth0 proto kernel metric 256 pref medium\n"
    "default via fd76::1 dev eth0 metric 1024 pref medium\n"
    "8000::/1 dev tun0 metric 1024 pref medium\n";
// The word "inet6" stands between "via" and the address, so the next hop is not the word right
// after "via" here.
constexpr const char* kIpv4ViaIpv6 = "default via inet6 fe80::1 dev eth0 proto bird \n";

TEST(OutsidePath, TheKernelsChoiceWithoutTheTunnel) {
  struct Case {
    const char* what;
    const char* table;
    std::string address;
    // Empty means that no path may be found, which also covers an address of the other family and
    // a host name in place of an address.
    std::optional<std::string> path;  // path_text, or none
  } cases[] = {
      {"full tunnel: the kept host route, not a half-size route", kFullTunnel, "203.0.113.7",
       "via 192.168.1.1 dev eth0"},
      {"full tunnel: another address takes the default route", kFullTunnel, "198.51.100.4",
       "via 192.168.1.1 dev eth0"},
      {"the server on the LAN, no default route", kLanOnly, "192.168.1.50", "dev eth0"},
      {"no default route and the server elsewhere", kLanOnly, "203.0.113.7", std::nullopt},
      {"the tunnel's own subnet is no path", kLanOnly, "10.8.0.1", std::nullopt},
      {"a static route, and a server prefix in the tunnel covering it", kStaticRoute, "172.30.0.2",
       "via 192.168.1.254 dev eth0"},
      {"a prefix into the tunnel alone is no path", kStaticRoute, "10.1.2.3", std::nullopt},
      {"of two default routes the lower metric; a dead one is passed over", kTwoDefaults,
       "203.0.113.7", "via 10.20.0.1 dev wwan0"},
      {"a multipath route's first next hop outside the tunnel", kMultipath, "203.0.113.7",
       "via 10.2.0.1 dev eth1"},
      {"a point-to-point uplink", kPointToPoint, "203.0.113.7", "dev ppp0"},
      {"an unreachable route that is more specific", kUnreachable, "203.0.113.7", std::nullopt},
      {"an unreachable route that does not cover it", kUnreachable, "198.51.100.4",
       "via 192.168.1.1 dev eth0"},
      {"local and broadcast routes are passed over", kLocalKinds, "203.0.113.7",
       "via 192.168.1.1 dev eth0"},
      {"IPv6: a more specific route", kIpv6, "2001:db8:5::9", "via fe80::1 dev eth0"},
      {"IPv6: the default route, not a half-size route", kIpv6, "2001:db8:7::9",
       "via fd76::1 dev eth0"},
      {"IPv6: the LAN", kIpv6, "fd76::2", "dev eth0"},
      {"routes of the other family", kStaticRoute, "fd76::2", std::nullopt},
      {"an IPv4 route via an IPv6 next hop", kIpv4ViaIpv6, "203.0.113.7", "via fe80::1 dev eth0"},
      {"an empty table", "", "203.0.113.7", std::nullopt},
      {"no address", kFullTunnel, "server.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The choice is made from the text of the table alone, so no ip(8) and no network namespace is
    // needed. The last argument names the tunnel whose routes are left out.
    const auto path = choose_outside_route(c.table, c.address, "tun0");
    // Must come before the comparison below: once both sides are known to agree, a path that was
    // found guarantees that c.path holds a value to read.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path_text(*path), *c.path);
    }
  }
}

}  // namespace
}  // namespace ostrel
