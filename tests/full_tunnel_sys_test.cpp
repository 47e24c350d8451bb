// Full-tunnel mode: the exact sequence of ip(8) invocations against a
// stand-in, then set-up and teardown for real in the test's own network
// namespace, with the resolver file in a temporary directory or under an
// overlay on /etc that only this process sees.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/os_error.hpp"
#include "base/stop.hpp"
#include "route/full_tunnel.hpp"
#include "route/ip.hpp"
#include "stand_in_ip.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

using ip_args::Half;
namespace a = ip_args;

const char* const kServer = "203.0.113.7";

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct AtEnd {
  std::function<void()> run;
  ~AtEnd() { run(); }
};
const char* const kServerHost = "198.51.100.9";

// --- The sequence, against the stand-in ------------------------------------

TEST(FullTunnelSequence, InvocationsInOrderWithRollBackAndTeardown) {
  const char* gw = "192.168.1.1";
  const char* tun = "tun7";
  struct Scenario {
    const char* name;
    bool ipv6;
    bool local_address;
    std::vector<std::string> failing;  // argument texts that exit with 2
    std::vector<IpArgs> setup;
    const char* error;  // null: set-up succeeds
    std::vector<IpArgs> teardown;
  };
  // The sequences are made of these pieces: the look-ups and host routes
  // every set-up starts with, the local address's rule and table-100 route,
  // the two halves of each family, and what takes each out again.
  using Calls = std::vector<IpArgs>;
  const Calls start = {a::route_show_default(), a::host_route_add(kServer, gw, "eth0"),
                       a::host_route_add(kServerHost, gw, "eth0"), a::addr_show("eth0")};
  const Calls local_rule = {a::rule_add_from("192.168.1.23"), a::table_default_add(gw, "eth0")};
  const Calls local_rule_del = {a::rule_del_from("192.168.1.23"), a::table_default_del(gw, "eth0")};
  const Calls halves_v4 = {a::half_route_add(Half::LowV4, tun), a::half_route_add(Half::HighV4, tun)};
  const Calls halves_v6 = {a::half_route_add(Half::LowV6, tun), a::half_route_add(Half::HighV6, tun)};
  const Calls halves_v4_del = {a::half_route_del(Half::LowV4, tun),
                               a::half_route_del(Half::HighV4, tun)};
  const Calls halves_v6_del = {a::half_route_del(Half::LowV6, tun),
                               a::half_route_del(Half::HighV6, tun)};
  const Calls host_routes_del = {a::host_route_del(kServer, gw), a::host_route_del(kServerHost, gw)};
  const auto seq = [](std::initializer_list<Calls> pieces) {
    Calls all;
    for (const Calls& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  };
  const Scenario scenarios[] = {
      {"everything succeeds, IPv6 on",
       true,
       true,
       {},
       seq({start, local_rule, halves_v4, halves_v6}),
       nullptr,
       seq({halves_v4_del, halves_v6_del, host_routes_del, local_rule_del})},
      {"a host route fails, no local address, IPv6 off",
       false,
       false,
       {"route add 198.51.100.9/32 via 192.168.1.1 dev eth0"},
       seq({start, halves_v4}),
       nullptr,
       seq({halves_v4_del, {a::host_route_del(kServer, gw)}})},
      {"rule and table-100 route fail: ignored",
       false,
       true,
       {"rule add from 192.168.1.23 table 100",
        "route add default via 192.168.1.1 dev eth0 table 100"},
       seq({start, local_rule, halves_v4}),
       nullptr,
       seq({halves_v4_del, host_routes_del})},
      {"invocation 9 fails",
       true,
       true,
       {"route add 0.0.0.0/1 dev tun7"},
       seq({start, local_rule, {a::half_route_add(Half::LowV4, tun)}, host_routes_del, local_rule_del}),
       "ip route add 0.0.0.0/1 dev tun7 failed (exit status: 2)",
       {}},
      {"invocation 9 fails, no local address, one host route failed",
       false,
       false,
       {"route add 0.0.0.0/1 dev tun7", "route add 203.0.113.7/32 via 192.168.1.1 dev eth0"},
       seq({start, {a::half_route_add(Half::LowV4, tun), a::host_route_del(kServerHost, gw)}}),
       "ip route add 0.0.0.0/1 dev tun7 failed (exit status: 2)",
       {}},
      {"invocation 10 fails",
       false,
       true,
       {"route add 128.0.0.0/1 dev tun7"},
       seq({start,
            local_rule,
            halves_v4,
            host_routes_del,
            local_rule_del,
            {a::half_route_del(Half::LowV4, tun)}}),
       "ip route add 128.0.0.0/1 dev tun7 failed (exit status: 2)",
       {}},
      {"IPv6 on, invocation 11 fails: no 12, teardown still tries 15 and 16",
       true,
       false,
       {"-6 route add ::/1 dev tun7"},
       seq({start, halves_v4, {a::half_route_add(Half::LowV6, tun)}}),
       nullptr,
       seq({halves_v4_del, halves_v6_del, host_routes_del})},
      {"IPv6 on, invocation 12 fails: ignored",
       true,
       false,
       {"-6 route add 8000::/1 dev tun7"},
       seq({start, halves_v4, halves_v6}),
       nullptr,
       seq({halves_v4_del, halves_v6_del, host_routes_del})},
      {"teardown commands fail: every one is still attempted",
       false,
       true,
       {"route del 0.0.0.0/1 dev tun7", "route del 203.0.113.7/32 via 192.168.1.1",
        "rule del from 192.168.1.23 table 100"},
       seq({start, local_rule, halves_v4}),
       nullptr,
       seq({halves_v4_del, host_routes_del, local_rule_del})},
  };
  for (Scenario s : scenarios) {
    SCOPED_TRACE(s.name);
    if (!s.ipv6 && s.error == nullptr) {
      // Without an IPv6 network the IPv6 halves still go into the tunnel,
      // so that no IPv6 traffic leaves outside it, and come out again with
      // the IPv4 ones.
      s.setup = seq({s.setup, halves_v6});
      s.teardown.insert(s.teardown.begin() + 2, halves_v6_del.begin(), halves_v6_del.end());
    }
    test::StandInIp ip;
    ip.set_output("route", "show", "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
    if (s.local_address) {
      ip.set_output("addr", "show",
                    "    inet6 fe80::1/64 scope link\n"
                    "    inet 192.168.1.23/24 brd 192.168.1.255 scope global eth0\n");
    }
    for (const std::string& f : s.failing) ip.exit_with(f, "2");

    Result<RouteState> state = enable_full_tunnel({kServer, kServerHost}, tun, std::nullopt, s.ipv6);
    EXPECT_EQ(ip.calls(), s.setup);
    if (s.error != nullptr) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), s.error);
      continue;
    }
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->gateway, gw);
    EXPECT_EQ(state->tun_name, tun);
    EXPECT_EQ(state->ipv6, s.ipv6);
    EXPECT_EQ(state->ipv6_blocked, !s.ipv6);
    EXPECT_EQ(state->dns_server, std::nullopt);
    ip.clear_calls();
    disable_full_tunnel(*state);
    EXPECT_EQ(ip.calls(), s.teardown);
  }
}

TEST(FullTunnelSequence, Ipv6BlockThatCannotBeAddedIsNotUndone) {
  const char* tun = "tun7";
  test::StandInIp ip;
  ip.set_output("route", "show", "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
  ip.exit_with("-6 route add ::/1 dev tun7", "2");
  ip.exit_with("-6 route add 8000::/1 dev tun7", "2");
  Result<RouteState> state = enable_full_tunnel({kServer}, tun, std::nullopt, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->ipv6_blocked);
  ip.clear_calls();
  disable_full_tunnel(*state);
  for (const IpArgs& call : ip.calls())
    EXPECT_NE(call.front(), "-6") << "undid what was never added";
}

TEST(FullTunnelSequence, NoDefaultGatewayChangesNothing) {
  for (const char* output : {"", "default dev ppp0 scope link\n"}) {
    test::StandInIp ip;
    ip.set_output("route", "show", output);
    Result<RouteState> state = enable_full_tunnel({kServer}, "tun7", "10.8.0.0/24", true);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "could not detect default gateway");
    EXPECT_EQ(ip.calls(), std::vector<IpArgs>{a::route_show_default()});
  }
  test::TempDir empty;
  test::ScopedEnv missing(kTestIpProgramVariable, empty.file("ip"));
  Result<RouteState> state = enable_full_tunnel({kServer}, "tun7", "10.8.0.0/24", true);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "ip route: No such file or directory (os error 2)");
}

// Each change to the system outside the tunnel interface is handed to the
// record hook before it is made, and a change that failed is taken out
// again, so a record on disk always covers what a crash could leave.
TEST(FullTunnelSequence, EveryChangeIsRecordedBeforeItIsMade) {
  const char* gw = "192.168.1.1";
  test::StandInIp ip;
  ip.set_output("route", "show", "default via 192.168.1.1 dev eth0\n");
  ip.set_output("addr", "show", "    inet 192.168.1.23/24 scope global eth0\n");
  ip.exit_with("route add 198.51.100.9/32 via 192.168.1.1 dev eth0", "2");
  struct Saved {
    std::size_t calls_before;  // ip(8) invocations made when the record was saved
    RouteState state;
  };
  std::vector<Saved> saved;
  FullTunnelHooks hooks{.before_change = [&](const RouteState& state) {
    saved.push_back({ip.calls().size(), state});
  }};
  Result<RouteState> state =
      enable_full_tunnel({kServer, kServerHost}, "tun7", std::nullopt, false, {}, hooks);
  ASSERT_TRUE(state) << state.error();
  const std::vector<IpArgs> calls = ip.calls();
  // The record in force when call i started.
  const auto record_at = [&](std::size_t i) -> const RouteState* {
    const RouteState* last = nullptr;
    for (const Saved& s : saved)
      if (s.calls_before <= i) last = &s.state;
    return last;
  };
  const auto lists = [](const RouteState& r, const std::string& address) {
    return std::find(r.kept_paths.begin(), r.kept_paths.end(), address) != r.kept_paths.end();
  };
  int changes = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const RouteState* r = record_at(i);
    if (calls[i] == a::host_route_add(kServer, gw, "eth0") ||
        calls[i] == a::host_route_add(kServerHost, gw, "eth0")) {
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(lists(*r, calls[i][2].substr(0, calls[i][2].find('/')))) << i;
      ++changes;
    } else if (calls[i] == a::rule_add_from("192.168.1.23")) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->rule_from, "192.168.1.23");
      ++changes;
    } else if (calls[i] == a::table_default_add(gw, "eth0")) {
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->table_route);
      ++changes;
    }
  }
  EXPECT_EQ(changes, 4);
  // The failed host route is out of the last record; the rest is in it.
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().state.kept_paths, std::vector<std::string>{kServer});
  EXPECT_EQ(saved.back().state.device, "eth0");
  EXPECT_EQ(state->kept_paths, std::vector<std::string>{kServer});
}

// A stop between two steps ends the set-up with "stopped" after undoing
// what was already done.
TEST(FullTunnelSequence, StopBetweenStepsRollsBack) {
  const char* gw = "192.168.1.1";
  struct Case {
    const char* name;
    std::size_t stop_after_saves;  // the stop comes once this many records were saved
    std::vector<IpArgs> calls;
  };
  const Case cases[] = {
      {"before anything", 0, {}},
      {"after the first host route",
       1,
       {a::route_show_default(), a::host_route_add(kServer, gw, "eth0"),
        a::host_route_del(kServer, gw)}},
      {"after the table-100 route",
       3,
       {a::route_show_default(), a::host_route_add(kServer, gw, "eth0"), a::addr_show("eth0"),
        a::rule_add_from("192.168.1.23"), a::table_default_add(gw, "eth0"),
        a::host_route_del(kServer, gw), a::rule_del_from("192.168.1.23"),
        a::table_default_del(gw, "eth0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInIp ip;
    ip.set_output("route", "show", "default via 192.168.1.1 dev eth0\n");
    ip.set_output("addr", "show", "    inet 192.168.1.23/24 scope global eth0\n");
    ShutdownFlag stop;
    std::size_t saves = 0;
    if (c.stop_after_saves == 0) stop.store(true);
    FullTunnelHooks hooks{.before_change =
                              [&](const RouteState&) {
                                // Saved before the change: the stop is seen after it.
                                if (++saves == c.stop_after_saves) stop.store(true);
                              },
                          .stop = &stop};
    Result<RouteState> state = enable_full_tunnel({kServer}, "tun7", "10.8.0.0/24", false, {}, hooks);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "stopped");
    EXPECT_EQ(ip.calls(), c.calls);
  }
}

// --- For real, in this process's network namespace -------------------------

// A LAN uplink (a veth pair, 192.168.77.2/24, default route via .1) and the
// tunnel interface (10.8.0.2/24), both gone when the test ends.
class FullTunnelReal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        test::shell("ip link add up0 type veth peer name up1 && ip link set up0 up && "
                    "ip link set up1 up && ip addr add 192.168.77.2/24 dev up0 && "
                    "ip route add default via 192.168.77.1 dev up0"));
    Result<TunDevice> opened = open_tun(1420);
    ASSERT_TRUE(opened) << opened.error();
    tun = std::move(*opened);
    set_ipv4_address(tun.name, {10, 8, 0, 2}, 24);
    bring_interface_up(tun.name);
    files.resolver = dir.file("resolv.conf");
    files.backup = dir.file("resolv.conf.vpn-backup");
    before = test::routing_snapshot();
  }
  void TearDown() override { test::shell_output("ip link del up0"); }

  std::string route_to(const std::string& where) {
    return test::shell_output("ip -o route get " + where);
  }

  TunDevice tun;
  test::TempDir dir;
  ResolverFiles files;
  std::string before;
};

// The host has an IPv6 default route, the server offers no IPv6 network:
// IPv6 must not leave outside the tunnel while it is up.
TEST_F(FullTunnelReal, NoIpv6LeakWithoutAnIpv6Offer) {
  ASSERT_TRUE(
      test::shell("ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0"));
  before = test::routing_snapshot();
  EXPECT_NE(route_to("2001:db8::1").find("dev up0"), std::string::npos);

  Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, std::nullopt, false, files);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->ipv6);
  EXPECT_TRUE(state->ipv6_blocked);
  const std::string dev = " dev " + tun.name + " ";
  for (const char* where : {"2001:db8::1", "2a00::1", "fd00::1", "::ffff:1.2.3.4"})
    EXPECT_NE(route_to(where).find(dev), std::string::npos) << where << ": " << route_to(where);
  // The LAN's own prefix stays on the LAN.
  EXPECT_NE(route_to("2001:db8:77::1").find("dev up0"), std::string::npos);

  disable_full_tunnel(*state);
  EXPECT_EQ(test::routing_snapshot(), before);
}

TEST_F(FullTunnelReal, RoutesRuleAndTablePresentWhileUpAndGoneAfter) {
  Result<RouteState> state =
      enable_full_tunnel({kServer, kServerHost}, tun.name, "10.8.0.0/24", true, files);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->kept_paths, (std::vector<std::string>{kServer, kServerHost}));
  EXPECT_EQ(state->gateway, "192.168.77.1");
  EXPECT_EQ(state->dns_server, "10.8.0.1");

  const std::string dev = " dev " + tun.name + " ";
  EXPECT_EQ(test::shell_output("ip -4 route show 0.0.0.0/1"), "0.0.0.0/1" + dev + "scope link \n");
  EXPECT_EQ(test::shell_output("ip -4 route show 128.0.0.0/1"),
            "128.0.0.0/1" + dev + "scope link \n");
  EXPECT_NE(test::shell_output("ip -6 route show ::/1").find("::/1" + dev), std::string::npos);
  EXPECT_NE(test::shell_output("ip -6 route show 8000::/1").find("8000::/1" + dev),
            std::string::npos);
  EXPECT_EQ(test::shell_output("ip -4 route show 203.0.113.7"),
            "203.0.113.7 via 192.168.77.1 dev up0 \n");
  EXPECT_EQ(test::shell_output("ip -4 route show 198.51.100.9"),
            "198.51.100.9 via 192.168.77.1 dev up0 \n");
  EXPECT_NE(test::shell_output("ip -4 rule show").find("from 192.168.77.2 lookup 100"),
            std::string::npos);
  EXPECT_EQ(test::shell_output("ip -4 route show table 100"),
            "default via 192.168.77.1 dev up0 \n");
  // What the kernel now decides: the world into the tunnel, the server and
  // replies from the LAN address on the old path.
  EXPECT_NE(route_to("192.0.2.99").find(dev), std::string::npos);
  EXPECT_NE(route_to("2001:db8::1").find(dev), std::string::npos);
  EXPECT_NE(route_to(kServer).find("via 192.168.77.1 dev up0"), std::string::npos);
  EXPECT_NE(route_to("192.0.2.99 from 192.168.77.2").find("via 192.168.77.1 dev up0"),
            std::string::npos);

  disable_full_tunnel(*state);
  EXPECT_EQ(test::routing_snapshot(), before);
}

TEST_F(FullTunnelReal, RollBackWhenTheFirstHalfRouteFails) {
  Result<RouteState> state =
      enable_full_tunnel({kServer, kServerHost}, "nosuch0", "10.8.0.0/24", true, files);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "ip route add 0.0.0.0/1 dev nosuch0 failed (exit status: 1)");
  EXPECT_EQ(test::routing_snapshot(), before);
  EXPECT_FALSE(access(files.resolver.c_str(), F_OK) == 0);
}

TEST_F(FullTunnelReal, ExistingHostRouteIsNotRecordedAndStays) {
  ASSERT_TRUE(test::shell("ip route add 203.0.113.7/32 via 192.168.77.1 dev up0"));
  before = test::routing_snapshot();
  Result<RouteState> state =
      enable_full_tunnel({kServer, kServerHost}, tun.name, std::nullopt, false, files);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->kept_paths, std::vector<std::string>{kServerHost});
  disable_full_tunnel(*state);
  EXPECT_EQ(test::routing_snapshot(), before);
}

// Teardown and roll-back take away only the rule and the table-100 route
// this set-up added: the user's own table-100 routes and rules stay.
TEST_F(FullTunnelReal, OnlyItsOwnRuleAndTableRouteAreRemoved) {
  ASSERT_TRUE(
      test::shell("ip route add 10.55.0.0/16 via 192.168.77.1 dev up0 table 100 && "
                  "ip rule add from 10.66.0.0/16 table 100"));
  before = test::routing_snapshot();
  Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, std::nullopt, false, files);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->rule_from, "192.168.77.2");
  EXPECT_TRUE(state->table_route);
  disable_full_tunnel(*state);
  EXPECT_EQ(test::routing_snapshot(), before);

  // A failed set-up's roll-back, too.
  state = enable_full_tunnel({kServer}, "nosuch0", std::nullopt, false, files);
  ASSERT_FALSE(state);
  EXPECT_EQ(test::routing_snapshot(), before);
}

TEST_F(FullTunnelReal, NoDefaultRoute) {
  ASSERT_TRUE(test::shell("ip route del default"));
  before = test::routing_snapshot();
  Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", true, files);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "could not detect default gateway");
  EXPECT_EQ(test::routing_snapshot(), before);
}

// An IPv6 server keeps its path over the IPv6 default route, recorded like
// IPv4's. When the uplink changes to one with IPv6 alone (the old link down,
// its IPv4 default gone with it), the IPv6 server still has a path: its kept
// route follows to the new gateway and nothing stays on the old link; the
// IPv4 control server, the LAN-source rule and table 100 have no path now
// and get none. Each change is in the record before it is made.
TEST_F(FullTunnelReal, Ipv6ServerKeptPathFollowsAnIpv6OnlyUplink) {
  const std::string server6 = "2001:db8:99::7";
  ASSERT_TRUE(
      test::shell("ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0 && "
                  "ip link add up2 type veth peer name up3 && ip link set up2 up && "
                  "ip link set up3 up && ip -6 addr add 2001:db8:78::2/64 dev up2 nodad"));
  AtEnd remove_up2{[] { test::shell_output("ip link del up2"); }};
  before = test::routing_snapshot();
  std::vector<RouteState> saved;
  FullTunnelHooks hooks{.before_change = [&](const RouteState& s) { saved.push_back(s); }};
  Result<RouteState> state =
      enable_full_tunnel({server6, kServerHost}, tun.name, std::nullopt, false, files, hooks);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->kept_paths, (std::vector<std::string>{server6, kServerHost}));
  EXPECT_EQ(state->gateway6, "2001:db8:77::1");
  EXPECT_EQ(state->device6, "up0");
  EXPECT_NE(route_to(server6).find("via 2001:db8:77::1 dev up0"), std::string::npos)
      << route_to(server6);
  EXPECT_NE(route_to("2001:db8::1").find(" dev " + tun.name + " "), std::string::npos);

  // Same paths: nothing to do.
  OutsidePaths now = detect_outside_paths();
  ASSERT_TRUE(now.v4 && now.v6);
  EXPECT_FALSE(move_full_tunnel_path(*state, now, {server6, kServerHost}, false, hooks));

  ASSERT_TRUE(
      test::shell("ip -6 route add default via 2001:db8:78::1 dev up2 metric 10 && "
                  "ip link set up0 down"));
  now = detect_outside_paths();
  EXPECT_FALSE(now.v4);
  ASSERT_TRUE(now.v6);
  EXPECT_EQ(now.v6->gateway, "2001:db8:78::1");
  EXPECT_EQ(now.v6->device, "up2");
  EXPECT_EQ(now.to(server6)->device, "up2");
  EXPECT_FALSE(now.to(kServerHost));

  saved.clear();
  EXPECT_TRUE(move_full_tunnel_path(*state, now, {server6, kServerHost}, false, hooks));
  EXPECT_EQ(state->kept_paths, std::vector<std::string>{server6});
  EXPECT_EQ(state->gateway6, "2001:db8:78::1");
  EXPECT_EQ(state->device6, "up2");
  EXPECT_EQ(state->device, "");
  EXPECT_FALSE(state->rule_from);
  EXPECT_FALSE(state->table_route);
  EXPECT_EQ(test::shell_output("ip -6 route show " + server6),
            server6 + " via 2001:db8:78::1 dev up2 metric 1024 pref medium\n");
  EXPECT_NE(route_to(server6).find("via 2001:db8:78::1 dev up2"), std::string::npos)
      << route_to(server6);
  EXPECT_EQ(test::shell_output(
                "ip -4 route show table main | grep up0; "
                "ip -6 route show table main | grep up0; "
                "ip -4 route show table 100 | grep up0; ip -4 rule show | grep 192.168.77.2"),
            "");
  // The record listed the new route before it was added.
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().kept_paths, std::vector<std::string>{server6});
  EXPECT_EQ(saved.back().gateway6, "2001:db8:78::1");
  // And again: the route is there, nothing moves.
  EXPECT_FALSE(move_full_tunnel_path(*state, now, {server6, kServerHost}, false, hooks));

  // Back on the first link (IPv4 and IPv6 again): everything returns there.
  ASSERT_TRUE(
      test::shell("ip link set up0 up && ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip route add default via 192.168.77.1 dev up0 && "
                  "ip -6 route del default via 2001:db8:78::1 dev up2 && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0"));
  EXPECT_TRUE(
      move_full_tunnel_path(*state, detect_outside_paths(), {server6, kServerHost}, false, hooks));
  const std::vector<std::string> both{server6, kServerHost};
  EXPECT_TRUE(std::is_permutation(state->kept_paths.begin(), state->kept_paths.end(), both.begin(),
                                  both.end()))
      << testing::PrintToString(state->kept_paths);
  EXPECT_EQ(state->device6, "up0");
  EXPECT_EQ(state->rule_from, "192.168.77.2");
  EXPECT_EQ(test::shell_output("ip -6 route show " + server6),
            server6 + " via 2001:db8:77::1 dev up0 metric 1024 pref medium\n");
  EXPECT_EQ(test::shell_output("ip -6 route show table main | grep 'via 2001:db8:78::1'"), "");

  disable_full_tunnel(*state);
  // The link that went down and came back lists its routes in another order.
  EXPECT_EQ(sorted_lines(test::routing_snapshot()), sorted_lines(before));
}

// Two uplinks, each with a default route of both families, the second one's
// of a higher metric (a backup). The kept path goes over the route the
// kernel uses, the one of the lower metric, whichever was added last; when
// that route goes, it moves to the backup and nothing stays on the first
// uplink.
TEST_F(FullTunnelReal, KeptPathOverThePreferredOfTwoDefaultRoutes) {
  ASSERT_TRUE(
      test::shell("ip link add up2 type veth peer name up3 && ip link set up2 up && "
                  "ip link set up3 up && ip addr add 192.168.78.2/24 dev up2 && "
                  "ip route add default via 192.168.78.1 dev up2 metric 600 && "
                  "ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 addr add 2001:db8:78::2/64 dev up2 nodad && "
                  "ip -6 route add default via 2001:db8:78::1 dev up2 metric 600 && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0 metric 100"));
  AtEnd remove_up2{[] { test::shell_output("ip link del up2"); }};
  struct Case {
    std::string server;
    const char* ip;  // "ip" or "ip -6"
    std::string preferred;
    std::string backup;
    const char* metric;  // of the preferred route
  };
  const Case cases[] = {
      {kServer, "ip", "192.168.77.1", "192.168.78.1", "0"},
      {"2001:db8:99::7", "ip -6", "2001:db8:77::1", "2001:db8:78::1", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    before = test::routing_snapshot();
    const std::string shown = std::string(c.ip) + " route show " + c.server;
    const std::string tail =
        c.server.find(':') != std::string::npos ? "metric 1024 pref medium\n" : "\n";
    Result<RouteState> state = enable_full_tunnel({c.server}, tun.name, std::nullopt, false, files);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(test::shell_output(shown), c.server + " via " + c.preferred + " dev up0 " + tail);
    EXPECT_NE(route_to(c.server).find("via " + c.preferred + " dev up0"), std::string::npos)
        << route_to(c.server);
    EXPECT_FALSE(move_full_tunnel_path(*state, detect_outside_paths(), {c.server}));

    const std::string route = " route del default via " + c.preferred + " dev up0";
    ASSERT_TRUE(test::shell(c.ip + route));
    EXPECT_TRUE(move_full_tunnel_path(*state, detect_outside_paths(), {c.server}));
    EXPECT_EQ(state->kept_paths, std::vector<std::string>{c.server});
    EXPECT_EQ(test::shell_output(shown), c.server + " via " + c.backup + " dev up2 " + tail);
    EXPECT_NE(route_to(c.server).find("via " + c.backup + " dev up2"), std::string::npos)
        << route_to(c.server);

    disable_full_tunnel(*state);
    ASSERT_TRUE(test::shell(std::string(c.ip) + " route add default via " + c.preferred +
                            " dev up0 metric " + c.metric));
    EXPECT_EQ(sorted_lines(test::routing_snapshot()), sorted_lines(before));
  }
}

// An IPv6 server needs no IPv4 path: full-tunnel mode starts on an uplink
// with IPv6 alone, keeps the server on it, and has no LAN-source rule or
// table-100 route to make. An IPv4 server there still finds no path.
TEST_F(FullTunnelReal, Ipv6ServerOverAnIpv6OnlyUplink) {
  const std::string server6 = "2001:db8:99::7";
  ASSERT_TRUE(
      test::shell("ip route del default && ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 route add default via 2001:db8:77::1 dev up0"));
  before = test::routing_snapshot();
  Result<RouteState> v4_server = enable_full_tunnel({kServer}, tun.name, std::nullopt, false, files);
  ASSERT_FALSE(v4_server);
  EXPECT_EQ(v4_server.error(), "could not detect default gateway");
  EXPECT_EQ(test::routing_snapshot(), before);

  Result<RouteState> state =
      enable_full_tunnel({server6, kServerHost}, tun.name, std::nullopt, false, files);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->kept_paths, std::vector<std::string>{server6});
  EXPECT_EQ(state->device, "");
  EXPECT_EQ(state->device6, "up0");
  EXPECT_FALSE(state->rule_from);
  EXPECT_FALSE(state->table_route);
  EXPECT_NE(route_to(server6).find("via 2001:db8:77::1 dev up0"), std::string::npos)
      << route_to(server6);
  EXPECT_NE(route_to("192.0.2.99").find(" dev " + tun.name + " "), std::string::npos);
  disable_full_tunnel(*state);
  EXPECT_EQ(test::routing_snapshot(), before);
}

// --- The resolver file -----------------------------------------------------

struct FileState {
  const char* content = nullptr;  // null: no such file
  mode_t mode = 0644;
};

// Content (empty optional: no such file) and permissions.
std::pair<std::optional<std::string>, mode_t> file_state(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return {std::nullopt, 0};
  return {test::read_text_file(path), info.st_mode & 07777};
}

void put_file(const std::string& path, const FileState& state) {
  if (state.content == nullptr) return;
  test::write_text_file(path, state.content);
  chmod(path.c_str(), state.mode);
}

// gtest prints what it got next to what was wanted.
testing::AssertionResult file_is(const std::string& path, const FileState& want) {
  const auto [content, mode] = file_state(path);
  const bool ok =
      want.content == nullptr ? !content : content == std::string(want.content) && mode == want.mode;
  if (ok) return testing::AssertionSuccess();
  const std::string shown = content ? "\"" + content->substr(0, 200) + "\"" : "nothing";
  return testing::AssertionFailure() << path << " holds " << shown << " mode " << std::oct << mode;
}

const char* const kOriginal = "# the user's own\nnameserver 192.0.2.53\nsearch lan\n";

TEST_F(FullTunnelReal, ResolverFileReplacedAndRestored) {
  struct Case {
    const char* name;
    const char* network;         // null: none
    FileState resolver, backup;  // before set-up
    const char* dns_server;      // recorded; null: none
    FileState resolver_up, backup_up;
    const char* changed_while_up;  // someone else rewrites the file; null: nobody
    FileState resolver_after;      // after teardown (no backup is left)
  };
  const Case cases[] = {
      {"replaced, restored with its permissions",
       "10.8.0.0/24",
       {kOriginal, 0640},
       {},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0640},
       {kOriginal, 0640},
       nullptr,
       {kOriginal, 0640}},
      {"name server from the first three numbers",
       "10.8.3.7/16",
       {kOriginal, 0644},
       {},
       "10.8.3.1",
       {"nameserver 10.8.3.1\n", 0644},
       {kOriginal, 0644},
       nullptr,
       {kOriginal, 0644}},
      {"prefix length not examined",
       "10.8.0.0/abc",
       {kOriginal, 0644},
       {},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0644},
       {kOriginal, 0644},
       nullptr,
       {kOriginal, 0644}},
      // An earlier run died with the tunnel's name server in place: its backup
      // holds the user's file and is kept, not overwritten with that line.
      {"stale backup kept",
       "10.8.0.0/24",
       {"nameserver 10.8.0.1\n", 0644},
       {kOriginal, 0600},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0644},
       {kOriginal, 0600},
       nullptr,
       {kOriginal, 0600}},
      // The resolver file was rewritten since (by a network manager, say):
      // the old backup is stale and must never come back over it.
      {"stale backup replaced",
       "10.8.0.0/24",
       {kOriginal, 0644},
       {"nameserver 192.0.2.99\n", 0600},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0644},
       {kOriginal, 0644},
       nullptr,
       {kOriginal, 0644}},
      {"missing resolver file missing again",
       "10.8.0.0/24",
       {},
       {},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0644},
       {},
       nullptr,
       {}},
      {"created file rewritten by someone else stays",
       "10.8.0.0/24",
       {},
       {},
       "10.8.0.1",
       {"nameserver 10.8.0.1\n", 0644},
       {},
       "nameserver 192.0.2.1\n",
       {"nameserver 192.0.2.1\n", 0644}},
      {"no network: untouched",
       nullptr,
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644}},
      {"no slash: untouched",
       "10.8.0.0",
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644}},
      {"IPv6 network: untouched",
       "fd00::/64",
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644},
       {},
       nullptr,
       {kOriginal, 0644}},
      {"not dotted decimal: untouched", "10.8.0/24", {}, {}, nullptr, {}, {}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(files.resolver.c_str());
    unlink(files.backup.c_str());
    put_file(files.resolver, c.resolver);
    put_file(files.backup, c.backup);

    const std::optional<std::string> network =
        c.network ? std::optional<std::string>(c.network) : std::nullopt;
    Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, network, false, files);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dns_server.value_or("(none)"), c.dns_server ? c.dns_server : "(none)");
    EXPECT_TRUE(file_is(files.resolver, c.resolver_up));
    EXPECT_TRUE(file_is(files.backup, c.backup_up));
    if (c.changed_while_up) test::write_text_file(files.resolver, c.changed_while_up);

    disable_full_tunnel(*state);
    EXPECT_TRUE(file_is(files.resolver, c.resolver_after));
    EXPECT_TRUE(file_is(files.backup, {}));
    EXPECT_EQ(test::routing_snapshot(), before);
  }
}

// Without a name server of the VPN, or with one that lies on the LAN (where
// queries would leave in the clear), the resolver file stays and one note
// says where names go instead.
TEST_F(FullTunnelReal, DnsOutsideTheTunnelIsSaid) {
  const struct {
    std::optional<std::string> network;
    std::string note;
  } cases[] = {
      {std::nullopt,
       "DNS stays outside the tunnel: the join reply names no VPN network with a name server; "
       "names go to the name servers of " +
           files.resolver},
      {"192.168.77.0/24",
       "DNS stays outside the tunnel: the VPN's name server 192.168.77.1 would be on up0, outside "
       "the tunnel; names go to the name servers of " +
           files.resolver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network.value_or("(none)"));
    test::write_text_file(files.resolver, kOriginal);
    Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, c.network, false, files);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dns_server, std::nullopt);
    EXPECT_EQ(state->dns_note, c.note);
    EXPECT_TRUE(file_is(files.resolver, {kOriginal}));
    disable_full_tunnel(*state);
    EXPECT_EQ(test::routing_snapshot(), before);
  }
}

// The resolver file is replaced only once its content is safe in a backup,
// and the backup goes only once its content is back.
TEST_F(FullTunnelReal, OriginalNeverLost) {
  test::write_text_file(files.resolver, kOriginal);
  ResolverFiles no_backup = files;
  no_backup.backup = dir.file("no-such-dir/resolv.conf.vpn-backup");
  Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", false, no_backup);
  ASSERT_TRUE(state) << state.error();
  // Without a backup the resolver file stays, and the state says why DNS
  // is not in the tunnel.
  EXPECT_EQ(state->dns_server, std::nullopt);
  EXPECT_EQ(state->dns_note, "DNS stays outside the tunnel: cannot back up " + files.resolver +
                                 " to " + no_backup.backup +
                                 ": No such file or directory (os error 2)");
  EXPECT_TRUE(file_is(files.resolver, {kOriginal}));
  disable_full_tunnel(*state);
  EXPECT_TRUE(file_is(files.resolver, {kOriginal}));

  // A backup that does not fit (a full file system) is not left behind half
  // written, where the next set-up would take it for the original.
  test::TempDir small;
  ASSERT_EQ(mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=16k"), 0);
  const std::string big(256 * 1024, '#');
  test::write_text_file(files.resolver, big);
  ResolverFiles full_disk = files;
  full_disk.backup = small.file("resolv.conf.vpn-backup");
  state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", false, full_disk);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->dns_note.has_value());
  EXPECT_TRUE(file_is(full_disk.backup, {}));
  // No temporary file is left next to it either.
  EXPECT_EQ(test::shell_output("ls -A " + small.path()), "");
  EXPECT_EQ(test::read_text_file(files.resolver), big);
  disable_full_tunnel(*state);
  EXPECT_EQ(test::read_text_file(files.resolver), big);
  umount(small.path().c_str());

  test::write_text_file(files.resolver, kOriginal);
  state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", false, files);
  ASSERT_TRUE(state) << state.error();
  // Something puts a directory where the resolver file was: it cannot be
  // written back, so the backup stays.
  ASSERT_EQ(unlink(files.resolver.c_str()), 0);
  ASSERT_EQ(mkdir(files.resolver.c_str(), 0755), 0);
  disable_full_tunnel(*state);
  EXPECT_TRUE(file_is(files.backup, {kOriginal}));
  rmdir(files.resolver.c_str());
  EXPECT_EQ(test::routing_snapshot(), before);
}

// A resolver file that is a symbolic link is written through to its target
// and the link stays; a link to nothing counts as a missing file.
TEST_F(FullTunnelReal, SymlinkedResolverFile) {
  ASSERT_TRUE(test::shell("mkdir -p " + dir.file("run")));
  const std::string target = dir.file("run/stub-resolv.conf");
  struct Case {
    const char* name;
    const char* link;      // the link's text
    const char* original;  // the target's content; null: no target
  } cases[] = {
      {"absolute link", nullptr, kOriginal},
      {"relative link", "run/stub-resolv.conf", kOriginal},
      {"dangling link", "run/stub-resolv.conf", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(files.resolver.c_str());
    unlink(target.c_str());
    unlink(files.backup.c_str());
    ASSERT_EQ(symlink(c.link ? c.link : target.c_str(), files.resolver.c_str()), 0);
    if (c.original) test::write_text_file(target, c.original);

    Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", false, files);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dns_server, "10.8.0.1");
    EXPECT_EQ(state->resolver_created, c.original == nullptr);
    struct stat info;
    ASSERT_EQ(lstat(files.resolver.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(file_is(target, {"nameserver 10.8.0.1\n"}));
    EXPECT_TRUE(file_is(files.backup, {c.original}));

    disable_full_tunnel(*state);
    ASSERT_EQ(lstat(files.resolver.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(file_is(target, {c.original}));
    EXPECT_TRUE(file_is(files.backup, {}));
    EXPECT_EQ(test::shell_output("ls -A " + dir.file("run")), c.original ? "stub-resolv.conf\n" : "");
  }
}

// The default paths, under an overlay on /etc that exists only in this
// process's private mount namespace: the machine's own files are never
// written.
TEST_F(FullTunnelReal, DefaultResolverPaths) {
  test::TempDir layers;
  ASSERT_EQ(mount("tmpfs", layers.path().c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(test::shell("mkdir " + layers.file("upper") + " " + layers.file("work")));
  const std::string options =
      "lowerdir=/etc,upperdir=" + layers.file("upper") + ",workdir=" + layers.file("work");
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    const std::string error = last_os_error_text();
    umount(layers.path().c_str());
    FAIL() << "cannot put an overlay on /etc: " << error;
  }
  struct Unmount {
    std::string layers;
    ~Unmount() {
      umount("/etc");
      umount(layers.c_str());
    }
  } unmount{layers.path()};

  test::write_text_file("/etc/resolv.conf", kOriginal);
  unlink("/etc/resolv.conf.vpn-backup");
  Result<RouteState> state = enable_full_tunnel({kServer}, tun.name, "10.8.0.0/24", false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(test::read_text_file("/etc/resolv.conf"), "nameserver 10.8.0.1\n");
  EXPECT_EQ(test::read_text_file("/etc/resolv.conf.vpn-backup"), kOriginal);
  disable_full_tunnel(*state);
  EXPECT_EQ(test::read_text_file("/etc/resolv.conf"), kOriginal);
  EXPECT_NE(access("/etc/resolv.conf.vpn-backup", F_OK), 0);
}

}  // namespace
}  // namespace ostrel
