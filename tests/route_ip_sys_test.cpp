// The ip(8) layer: against a stand-in that records its arguments, and against
// the real ip(8) inside the test's own network namespace.
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "route/ip.hpp"
#include "stand_in_ip.hpp"
#include "sys_helpers.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

// Invocation 5 with {address}/32, every failure ignored, as a teardown runs it.
void delete_host_route(const std::string& address, const std::string& gateway) {
  (void)run_ip(ip_args::host_route_del(address, gateway));
}

using ip_args::Half;

// Each case runs one operation and compares the whole list of recorded calls with a single
// expected call. An extra call fails the test as surely as a wrong, missing or misplaced word, so
// any change to an argument list has to be made here too.
TEST(IpStandIn, EveryInvocationHasItsExactArgumentList) {
  struct Case {
    const char* what;
    // A callable rather than an argument list, because some cases go through functions that build
    // their own arguments, such as add_route, while others hand a ready list to run_ip.
    std::function<void()> run;
    IpArgs expected;
  };
  const auto run = [](IpArgs args) { return [args] { (void)run_ip(args); }; };
  const Case cases[] = {
      {"1", [] { (void)detect_default_gateway(); }, {"route", "show", "default"}},
      {"2", [] { (void)find_local_ipv4("eth9"); }, {"addr", "show", "eth9"}},
      {"3",
       [] {
         (void)add_route({10, 8, 0, 0}, 24, "tun7");
       },
       {"route", "add", "10.8.0.0/24", "dev", "tun7"}},
      {"3, host bits kept",
       [] {
         (void)add_route({10, 8, 0, 5}, 24, "tun7");
       },
       {"route", "add", "10.8.0.5/24", "dev", "tun7"}},
      {"3, one word whatever it holds",
       [] {
         (void)add_route({10, 8, 0, 0}, 40, "tun 7;x");
       },
       {"route", "add", "10.8.0.0/40", "dev", "tun 7;x"}},
      {"4",
       [] { add_ipv6_address("tun7", "fd00::5", 64); },
       {"addr", "add", "fd00::5/64", "dev", "tun7"}},
      {"5",
       [] { delete_host_route("203.0.113.7", "192.168.1.1"); },
       {"route", "del", "203.0.113.7/32", "via", "192.168.1.1"}},
      {"6",
       run(ip_args::host_route_add("203.0.113.7", "192.168.1.1", "eth0")),
       {"route", "add", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0"}},
      {"7",
       run(ip_args::rule_add_from("192.168.1.23")),
       {"rule", "add", "from", "192.168.1.23", "table", "100"}},
      {"8",
       run(ip_args::table_default_add("192.168.1.1", "eth0")),
       {"route", "add", "default", "via", "192.168.1.1", "dev", "eth0", "table", "100"}},
      {"9",
       run(ip_args::half_route_add(Half::LowV4, "tun7")),
       {"route", "add", "0.0.0.0/1", "dev", "tun7"}},
      {"10",
       run(ip_args::half_route_add(Half::HighV4, "tun7")),
       {"route", "add", "128.0.0.0/1", "dev", "tun7"}},
      {"11",
       run(ip_args::half_route_add(Half::LowV6, "tun7")),
       {"-6", "route", "add", "::/1", "dev", "tun7"}},
      {"12",
       run(ip_args::half_route_add(Half::HighV6, "tun7")),
       {"-6", "route", "add", "8000::/1", "dev", "tun7"}},
      {"13",
       run(ip_args::half_route_del(Half::LowV4, "tun7")),
       {"route", "del", "0.0.0.0/1", "dev", "tun7"}},
      {"14",
       run(ip_args::half_route_del(Half::HighV4, "tun7")),
       {"route", "del", "128.0.0.0/1", "dev", "tun7"}},
      {"15",
       run(ip_args::half_route_del(Half::LowV6, "tun7")),
       {"-6", "route", "del", "::/1", "dev", "tun7"}},
      {"16",
       run(ip_args::half_route_del(Half::HighV6, "tun7")),
       {"-6", "route", "del", "8000::/1", "dev", "tun7"}},
      {"17", run(ip_args::rule_del_table()), {"rule", "del", "table", "100"}},
      {"18", run(ip_args::table_flush()), {"route", "flush", "table", "100"}},
      {"19",
       run(ip_args::kept_route_add({"203.0.113.7", "192.168.1.1", "eth0"})),
       {"route", "add", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0"}},
      {"19, on the link itself",
       run(ip_args::kept_route_add({"192.168.1.1", std::nullopt, "eth0"})),
       {"route", "add", "192.168.1.1/32", "dev", "eth0"}},
      {"20",
       run(ip_args::kept_route_del({"203.0.113.7", "192.168.1.1", "eth0"})),
       {"route", "del", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0"}},
      {"21",
       run(ip_args::route_del("10.9.0.0/16", "tun7")),
       {"route", "del", "10.9.0.0/16", "dev", "tun7"}},
      {"22",
       run(ip_args::addr_del("10.8.0.2/24", "tun7")),
       {"addr", "del", "10.8.0.2/24", "dev", "tun7"}},
      {"22, IPv6",
       run(ip_args::addr_del("fd00::5/64", "tun7")),
       {"-6", "addr", "del", "fd00::5/64", "dev", "tun7"}},
  };
  test::StandInIp ip;
  for (const Case& c : cases) {
    ip.clear_calls();
    c.run();
    EXPECT_EQ(ip.calls(), std::vector<IpArgs>{c.expected}) << "invocation " << c.what;
  }
}

TEST(IpStandIn, FailureTexts) {
  struct Case {
    const char* code;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"0", ""},
      {"2", "ip route add 10.8.0.0/24 dev tun7 failed (exit status: 2)"},
      {"1", "ip route add 10.8.0.0/24 dev tun7 failed (exit status: 1)"},
      {"kill", "ip route add 10.8.0.0/24 dev tun7 failed (signal: 9 (SIGKILL))"},
  };
  for (const Case& c : cases) {
    test::StandInIp ip;
    ip.exit_with("route add 10.8.0.0/24 dev tun7", c.code);
    const Result<void> r = add_route({10, 8, 0, 0}, 24, "tun7");
    // Success is mapped to an empty text, so one comparison covers both outcomes: code 0 must give
    // "" and code 2 the full message.
    EXPECT_EQ(r ? "" : r.error(), c.error) << "code " << c.code;
  }
}

// The program cannot be started at all, which is a different failure from one that starts and
// exits with an error: the text carries the system's error 2 (ENOENT) in place of an exit status.
TEST(IpStandIn, IpMissingFromThePath) {
  test::TempDir empty;
  // The variable names a file that does not exist in an empty folder. The errors expected below
  // show that such a path is still taken, with no fallback to the system's ip(8).
  test::ScopedEnv missing(kTestIpProgramVariable, empty.file("ip"));
  const Result<void> added = add_route({10, 8, 0, 0}, 24, "tun7");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            "ip route add 10.8.0.0/24 dev tun7: No such file or directory (os error 2)");
  // The gateway reader reports a start failure under the short name "ip route", not with its full
  // arguments as add_route does. It also differs from the "could not detect" text, which is for
  // output without a usable route.
  const Result<DefaultGateway> gateway = detect_default_gateway();
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error(), "ip route: No such file or directory (os error 2)");
  // This function returns an optional without an error text, so a program that cannot start looks
  // the same as an interface without an IPv4 address.
  EXPECT_EQ(find_local_ipv4("eth0"), std::nullopt);
  // Neither call hands back a result, so the check is that both return normally when the program
  // is missing.
  add_ipv6_address("tun7", "fd00::5", 64);
  delete_host_route("203.0.113.7", "192.168.1.1");
}

// A stand-in that someone else could have written, or a relative path, is
// never run: the system's ip(8) is used instead.
TEST(IpProgram, UntrustedStandInIsIgnored) {
  test::TempDir dir;
  const std::string stand_in = dir.file("ip");
  test::write_text_file(stand_in, "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string variable;
    mode_t mode;
    bool used;
  };
  // The three absolute cases share one file and differ only in its mode: 0775 adds the group's
  // write bit to 0755, and 0757 adds the one for others. The relative case keeps 0755, so its name
  // alone must be what rules it out.
  const std::vector<Case> cases = {
      {stand_in, 0755, true},
      {stand_in, 0775, false},  // group may write
      {stand_in, 0757, false},  // others may write
      {"ip", 0755, false},      // relative: found through the working folder
  };
  for (const Case& c : cases) {
    chmod(stand_in.c_str(), c.mode);
    test::ScopedEnv variable(kTestIpProgramVariable, c.variable);
    // The variable and the mode change between cases within one process, so the choice must be
    // made anew at each call; a remembered path from the first case would fail the second.
    const std::string program = ip_program();
    EXPECT_EQ(program == c.variable, c.used) << c.variable << " mode " << std::oct << c.mode;
    if (!c.used) {
      EXPECT_TRUE(program.starts_with("/")) << program;
    }
  }
}

// The program runs as root: an ip(8) earlier on the caller's PATH must never
// be the one that runs.
TEST(IpProgram, OnlyFromTheSystemFolders) {
  test::TempDir planted;
  // When run, the script creates an empty file "ran" beside itself and does nothing else. That
  // file is the evidence looked for at the end.
  test::write_text_file(planted.file("ip"), "#!/bin/sh\n: > '" + planted.file("ran") + "'\n");
  chmod(planted.file("ip").c_str(), 0755);
  // The planted folder comes first and the system folders follow, so a plain search along PATH
  // would find the planted program before the real one.
  test::ScopedEnv path("PATH", planted.path() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  // If the variable were set in the environment, it could name the program to use, and the choice
  // among the system folders would not be tested.
  unsetenv(kTestIpProgramVariable);

  const std::string program = ip_program();
  EXPECT_TRUE(program == "/usr/sbin/ip" || program == "/usr/bin/ip" || program == "/sbin/ip" ||
              program == "/bin/ip")
      << program;
  // Both ways of starting the program are tried: read_ip, which collects the output, and add_route
  // below, which lets it through. A search position of 0 means the text begins with "ip utility".
  const Result<std::string> version = read_ip({"-V"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->rfind("ip utility", 0), 0u) << *version;
  // The device does not exist, so the real ip(8) must fail. A script like the planted one, which
  // exits with 0, would have made this call succeed.
  EXPECT_TRUE(add_route({10, 8, 0, 0}, 24, "no-such-device-7").has_value() == false);
  EXPECT_NE(access(planted.file("ran").c_str(), F_OK), 0) << "the planted ip ran";
}

TEST(IpStandIn, DefaultGatewayWordRules) {
  struct Case {
    const char* output;
    const char* gateway;  // null: "could not detect default gateway"
    const char* device;
  };
  // Words are matched whole and by keyword, not by position: "viadev" is not "via", and
  // "unreachable default ... metric 9 dev eth2" still gives both values. A line break ends a
  // route, so the same words split by "\r\n" give none, while indented "nexthop" lines belong to
  // the route above them. A "via" with nothing after it does not count. Bytes that are not valid
  // UTF-8 come out as U+FFFD, so "eth\xc3" becomes "eth" plus that character.
  const Case cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1", "eth0"},
      // Several default routes: ip(8) lists the one the kernel uses first
      // (lowest metric); the backup routes after it never decide.
      {"default via 10.0.0.1 dev eth1 metric 50\ndefault via 192.168.1.1 dev wlan0 metric 600\n",
       "10.0.0.1", "eth1"},
      // Words of different routes never combine; a route without a gateway
      // is passed over.
      {"default via 10.0.0.1 dev eth1\ndefault dev ppp0 scope link\n", "10.0.0.1", "eth1"},
      {"default dev ppp0 scope link\ndefault via 10.0.0.1 dev eth1 metric 600\n", "10.0.0.1",
       "eth1"},
      {"default via 10.0.0.1 metric 5\ndefault dev eth1 metric 7\n", nullptr, nullptr},
      // A multipath route: its first next hop.
      {"default proto static metric 20 \n\tnexthop via 10.1.0.1 dev eth1 weight 1 \n"
       "\tnexthop via 10.2.0.1 dev eth2 weight 1 \n",
       "10.1.0.1", "eth1"},
      {"default dev ppp0 scope link\n", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"default via 10.0.0.1\n", nullptr, nullptr},
      {"default dev eth0 via\n", nullptr, nullptr},
      {"unreachable default proto static via 10.0.0.1 metric 9 dev eth2", "10.0.0.1", "eth2"},
      {"viadev via  \t 10.0.0.1\tdev\teth0\r\n", "10.0.0.1", "eth0"},
      {"viadev via  \t 10.0.0.1\r\ndev\teth0\r\n", nullptr, nullptr},
      // Unicode white space separates words too.
      {"default via\u00a010.0.0.1\u3000dev\u2028eth0", "10.0.0.1", "eth0"},
      {"default via 10.0.0.\xff dev eth\xc3", "10.0.0.\ufffd", "eth\ufffd"},
  };
  for (const Case& c : cases) {
    test::StandInIp ip;
    // The output is keyed by the first two arguments, so it answers "route show default".
    ip.set_output("route", "show", c.output);
    const Result<DefaultGateway> r = detect_default_gateway();
    // A null gateway stands for the whole failure case; the device is null in the same cases and
    // is not looked at.
    if (c.gateway == nullptr) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error(), "could not detect default gateway");
    } else {
      ASSERT_TRUE(r) << c.output << ": " << r.error();
      EXPECT_EQ(r->gateway, c.gateway) << c.output;
      EXPECT_EQ(r->device, c.device) << c.output;
    }
  }
}

TEST(IpStandIn, LocalAddressLineRules) {
  struct Case {
    const char* output;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\n"
       "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
       "    inet6 fe80::5054:ff:fe12:3456/64 scope link\n"
       "    inet 192.168.1.23/24 brd 192.168.1.255 scope global eth0\n"
       "    inet 192.168.1.24/24 scope global secondary eth0\n",
       "192.168.1.23"},
      {"    inet6 fd00::5/64 scope global\n    inet6 fe80::1/64 scope link\n", std::nullopt},
      {"    inet 10.0.0.1 peer 10.0.0.2\n", "10.0.0.1 peer 10.0.0.2"},
      {"\t inet 10.1.2.3/8\r\n", "10.1.2.3"},
      {"inet 10.1.2.4/8", "10.1.2.4"},
      {"    inet\t10.1.2.5/8\n    xinet 10.1.2.6/8\n    inet\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    test::StandInIp ip;
    ip.set_output("addr", "show", c.output);
    EXPECT_EQ(find_local_ipv4("eth0"), c.address) << c.output;
  }
}

// Passed-through invocations speak on the program's standard error; the two
// reading ones are silent and do not look at the exit status.
TEST(IpStandIn, OutputReadOrPassedThrough) {
  test::StandInIp ip;
  ip.complain();
  ip.set_output("route", "show", "default via 10.0.0.1 dev eth0\n");
  ip.set_output("addr", "show", "    inet 10.0.0.2/24 scope global eth0\n");
  // Both reading calls get a failing exit status along with good output. The values expected below
  // prove that the output alone decides.
  ip.exit_with("route show default", "1");
  ip.exit_with("addr show eth0", "2");

  // The capture works on the file descriptor, so it also catches what the child process writes,
  // not just this program's own streams.
  testing::internal::CaptureStderr();
  const Result<DefaultGateway> gateway = detect_default_gateway();
  const std::optional<std::string> local = find_local_ipv4("eth0");
  (void)add_route({10, 8, 0, 0}, 24, "tun7");
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(gateway) << gateway.error();
  EXPECT_EQ(gateway->gateway, "10.0.0.1");
  EXPECT_EQ(local, "10.0.0.2");
  // Three invocations complained, but one line arrives: a leak from either reading call would
  // stand before it.
  EXPECT_EQ(stderr_text, "stand-in ip: route add 10.8.0.0/24 dev tun7\n");
}

// The real ip(8), in this process's private network namespace.
class IpReal : public testing::Test {
 protected:
  void SetUp() override {
    Result<TunDevice> opened = open_tun(1420);
    ASSERT_TRUE(opened) << opened.error();
    // Moved into the fixture because the interface exists as long as its descriptor is open; left
    // in the local variable, it would be gone before the test body.
    tun = std::move(*opened);
    set_ipv4_address(tun.name, {10, 9, 0, 5}, 24);
    bring_interface_up(tun.name);
    ASSERT_TRUE(
        test::shell("ip link add up0 type veth peer name up1 && ip link set up0 up && "
                    "ip link set up1 up && ip addr add 192.168.77.2/24 dev up0"));
  }
  // Deleting one end of a veth pair removes the other end and the routes through both. The
  // commands are joined with a semicolon and their result is ignored, because up2 exists in just
  // one of the tests.
  void TearDown() override { test::shell_output("ip link del up0; ip link del up2"); }

  TunDevice tun;
};

TEST_F(IpReal, RoutesAddedAndRemoved) {
  ASSERT_TRUE(add_route({10, 77, 0, 0}, 16, tun.name));
  EXPECT_EQ(test::shell_output("ip -4 route show 10.77.0.0/16"),
            "10.77.0.0/16 dev " + tun.name + " scope link \n");
  // The same route a second time is refused by the kernel, which ip(8) reports with exit status 2.
  // add_route passes this on as an error and does not treat an existing route as success.
  const Result<void> again = add_route({10, 77, 0, 0}, 16, tun.name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "ip route add 10.77.0.0/16 dev " + tun.name + " failed (exit status: 2)");

  ASSERT_TRUE(run_ip(ip_args::host_route_add("203.0.113.7", "192.168.77.1", "up0")));
  // A /32 route is listed without its prefix length, so the text differs from the argument it was
  // added with.
  EXPECT_EQ(test::shell_output("ip -4 route show 203.0.113.7"),
            "203.0.113.7 via 192.168.77.1 dev up0 \n");
  delete_host_route("203.0.113.7", "192.168.77.1");
  EXPECT_EQ(test::shell_output("ip -4 route show 203.0.113.7"), "");
  delete_host_route("203.0.113.7", "192.168.77.1");  // gone already: silent

  add_ipv6_address(tun.name, "fd00:9::5", 64);
  EXPECT_NE(test::shell_output("ip -6 addr show dev " + tun.name).find("inet6 fd00:9::5/64"),
            std::string::npos);
}

TEST_F(IpReal, LocalAddress) {
  EXPECT_EQ(find_local_ipv4("up0"), "192.168.77.2");
  EXPECT_EQ(find_local_ipv4(tun.name), "10.9.0.5");
  EXPECT_EQ(find_local_ipv4("up1"), std::nullopt);  // IPv6 link-local only
  // For an unknown interface ip(8) prints its complaint on standard error and no address lines, so
  // the result is the same as for an interface without IPv4.
  EXPECT_EQ(find_local_ipv4("nosuch0"), std::nullopt);
}

TEST_F(IpReal, DefaultGateway) {
  // SetUp gives the namespace addresses and their subnet routes but no default route, so this
  // first call has to fail.
  const Result<DefaultGateway> none = detect_default_gateway();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not detect default gateway");

  ASSERT_TRUE(test::shell("ip route add default via 192.168.77.1 dev up0"));
  const Result<DefaultGateway> found = detect_default_gateway();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->gateway, "192.168.77.1");
  EXPECT_EQ(found->device, "up0");
}

// Two default routes per family on two uplinks: the one of the lower metric
// is the path, whichever was added first, as long as it is there; then the
// other one.
TEST_F(IpReal, DefaultGatewayOfTheLowestMetric) {
  // A second uplink beside up0. With "nodad" the IPv6 addresses skip duplicate address detection
  // and are usable at once, so the test need not wait before adding routes through their subnets.
  ASSERT_TRUE(
      test::shell("ip link add up2 type veth peer name up3 && ip link set up2 up && "
                  "ip link set up3 up && ip addr add 192.168.78.2/24 dev up2 && "
                  "ip -6 addr add 2001:db8:77::2/64 dev up0 nodad && "
                  "ip -6 addr add 2001:db8:78::2/64 dev up2 nodad"));
  struct Case {
    int family;
    const char* add;     // the backup first, then the preferred one
    const char* remove;  // the preferred one
    const char* preferred;
    const char* backup;
  };
  // Each family appears twice with the same two routes added in opposite order and the same
  // expected answers, so a choice that followed the order of adding would fail in one of the two.
  const Case cases[] = {
      {AF_INET,
       "ip route add default via 192.168.78.1 dev up2 metric 600 && "
       "ip route add default via 192.168.77.1 dev up0 metric 100",
       "ip route del default via 192.168.77.1 dev up0", "192.168.77.1", "192.168.78.1"},
      {AF_INET,
       "ip route add default via 192.168.77.1 dev up0 metric 100 && "
       "ip route add default via 192.168.78.1 dev up2 metric 600",
       "ip route del default via 192.168.77.1 dev up0", "192.168.77.1", "192.168.78.1"},
      {AF_INET6,
       "ip -6 route add default via 2001:db8:78::1 dev up2 metric 600 && "
       "ip -6 route add default via 2001:db8:77::1 dev up0 metric 100",
       "ip -6 route del default via 2001:db8:77::1 dev up0", "2001:db8:77::1", "2001:db8:78::1"},
      {AF_INET6,
       "ip -6 route add default via 2001:db8:77::1 dev up0 metric 100 && "
       "ip -6 route add default via 2001:db8:78::1 dev up2 metric 600",
       "ip -6 route del default via 2001:db8:77::1 dev up0", "2001:db8:77::1", "2001:db8:78::1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::shell(c.add)) << c.add;
    Result<DefaultGateway> found = detect_default_gateway(c.family);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->gateway, c.preferred) << c.add;
    EXPECT_EQ(found->device, "up0") << c.add;
    ASSERT_TRUE(test::shell(c.remove));
    found = detect_default_gateway(c.family);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->gateway, c.backup) << c.add;
    EXPECT_EQ(found->device, "up2") << c.add;
    // The backup goes too, so that the next case starts without default routes; a leftover one
    // would make the same "route add" fail there.
    ASSERT_TRUE(test::shell(std::string(c.family == AF_INET6 ? "ip -6" : "ip") +
                            " route del default via " + c.backup + " dev up2"));
  }
}

}  // namespace
}  // namespace ostrel
