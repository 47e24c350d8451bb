// Split mode's route safety against the ip(8) stand-in: the paths read before
// anything changes, the host routes that keep addresses outside the tunnel,
// the prefixes routed, the lines written, and the exact undo.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route/route_policy.hpp"
#include "stand_in_ip.hpp"

namespace ostrel {
namespace {

TEST(SplitRoutes, InvocationsLinesAndUndo) {
  test::StandInIp ip;
  ip.set_output("route", "show", "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
  // Every "route get" answers for the endpoint: the gateway then has no path
  // of its own, so a prefix covering it is skipped.
  ip.set_output("route", "get",
                "203.0.113.7 via 192.168.1.1 dev eth0 src 192.168.1.23 uid 0 \n    cache \n");
  std::vector<std::string> lines;
  const auto guarded = protected_addresses({"203.0.113.7", "203.0.113.7", "fd00::1"});
  ASSERT_EQ(guarded.size(), 2u);
  const KeptPaths kept = install_split_routes(
      {{{10, 77, 0, 0}, 24}, {{0, 0, 0, 0}, 0}, {{203, 0, 0, 0}, 8}, {{192, 168, 0, 0}, 16}},
      guarded, "tun7", [&](const std::string& line) { lines.push_back(line); });

  const HostRoute keep{"203.0.113.7", "192.168.1.1", "eth0"};
  EXPECT_EQ(ip.calls(), (std::vector<IpArgs>{
                            {"route", "get", "203.0.113.7"},
                            {"route", "show", "default"},
                            {"route", "get", "192.168.1.1"},
                            {"route", "add", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0"},
                            {"route", "add", "10.77.0.0/24", "dev", "tun7"},
                            {"route", "add", "203.0.0.0/8", "dev", "tun7"},
                        }));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "skipped route 0.0.0.0/0 from the server: split mode does not route all "
                       "traffic (full-tunnel mode does)",
                       "kept the server endpoint 203.0.113.7 outside the tunnel: route "
                       "203.0.0.0/8 from the server covers it",
                       "skipped route 192.168.0.0/16 from the server: it covers the LAN gateway "
                       "192.168.1.1, which has no path to keep",
                   }));
  EXPECT_EQ(kept.added, std::vector<HostRoute>{keep});

  ip.clear_calls();
  release_kept_paths(kept);
  EXPECT_EQ(ip.calls(), (std::vector<IpArgs>{{"route", "del", "203.0.113.7/32", "via",
                                              "192.168.1.1", "dev", "eth0"}}));
}

// The own subnet's route, which the kernel made with the interface's
// address, is planned (it still keeps the paths it covers) but not added
// again, whatever host bits the address has.
TEST(SplitRoutes, OwnSubnetRouteOfTheKernelIsNotAddedAgain) {
  test::StandInIp ip;
  ip.set_output("route", "show", "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
  ip.set_output("route", "get",
                "10.77.0.9 via 192.168.1.1 dev eth0 src 192.168.1.23 uid 0 \n    cache \n");
  const auto guarded = protected_addresses({"10.77.0.9"});
  SplitRouteHooks hooks;
  hooks.made_by_kernel = Ipv4Route{{10, 77, 0, 2}, 24};
  const KeptPaths kept = install_split_routes({{{10, 77, 0, 0}, 24}, {{10, 99, 0, 0}, 16}}, guarded,
                                              "tun7", nullptr, hooks);
  const HostRoute keep{"10.77.0.9", "192.168.1.1", "eth0"};
  EXPECT_EQ(kept.added, std::vector<HostRoute>{keep});
  const std::vector<IpArgs> calls = ip.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      IpArgs{"route", "add", "10.99.0.0/16", "dev", "tun7"}),
            calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(),
                      IpArgs{"route", "add", "10.77.0.0/24", "dev", "tun7"}),
            calls.end());
}

TEST(SplitRoutes, PathsAsIpReportsThem) {
  struct Case {
    std::string output;
    bool local;
    std::optional<HostRoute> kept_path;
  } cases[] = {
      {"10.1.2.3 via 192.168.1.1 dev eth0 src 192.168.1.23 uid 0 \n    cache \n", false,
       HostRoute{"10.1.2.3", "192.168.1.1", "eth0"}},
      {"10.1.2.3 dev eth0 src 10.1.2.9 uid 0 \n    cache \n", false,
       HostRoute{"10.1.2.3", std::nullopt, "eth0"}},
      {"local 10.1.2.3 dev lo src 10.1.2.3 uid 0 \n    cache <local> \n", true, std::nullopt},
      {"", false, std::nullopt},  // unreachable: ip says so on stderr
      {"unreachable 10.1.2.3 uid 0 \n", false, std::nullopt},
      // Fields split at any run of white space, leading and trailing included.
      {"\t 10.1.2.3\tvia  192.168.1.1\r\n\vdev\feth0", false,
       HostRoute{"10.1.2.3", "192.168.1.1", "eth0"}},
      {" \n\t ", false, std::nullopt},
      {"10.1.2.3 via 192.168.1.1 dev\n", false, std::nullopt},  // no device named
      {"10.1.2.30 dev eth0\n", false, std::nullopt},            // another address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    test::StandInIp ip;
    ip.set_output("route", "get", c.output);
    const PathNow path = current_path("10.1.2.3");
    EXPECT_EQ(path.local, c.local);
    EXPECT_EQ(path.kept_path, c.kept_path);
  }
}

}  // namespace
}  // namespace ostrel
