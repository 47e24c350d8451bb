// The kill switch's table in the test's own network namespace: what it lets
// out and what it drops, replacing it in one step, removing it. A veth pair
// leads to a second namespace standing in for the world outside; a dummy
// pair of its own to the same namespace stands in for the TUN device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "route/kill_switch.hpp"
#include "sys_helpers.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using test::shell;
using test::shell_output;

constexpr const char* kOutside = "ks-outside";

SocketAddress address(const char* text) { return *parse_socket_address(text); }

// This namespace: uplink ks0 10.99.0.1/24 + fd99::1/64 towards the outside
// namespace (10.99.0.2, fd99::2); "ksvpn0" stands in for the TUN device
// (10.98.0.1/24, the other end 10.98.0.2).
class KillSwitchTable : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)remove_kill_switch();
    shell_output("ip netns del " + std::string(kOutside) +
                 " 2>/dev/null; ip link del ks0 2>/dev/null; "
                 "ip link del ksvpn0 2>/dev/null");
    ASSERT_TRUE(
        shell("ip netns add ks-outside && ip link add ks0 type veth peer name ks1 && "
              "ip link set ks1 netns ks-outside && "
              "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
              "ip netns exec ks-outside sysctl -qw net.ipv6.conf.all.accept_dad=0 "
              "net.ipv6.conf.default.accept_dad=0 && "
              "ip addr add 10.99.0.1/24 dev ks0 && ip -6 addr add fd99::1/64 dev ks0 nodad && "
              "ip link set ks0 up && "
              "ip -n ks-outside addr add 10.99.0.2/24 dev ks1 && "
              "ip -n ks-outside -6 addr add fd99::2/64 dev ks1 nodad && "
              "ip -n ks-outside link set ks1 up && ip -n ks-outside link set lo up && "
              "ip link add ksvpn0 type veth peer name ksvpn1 && "
              "ip link set ksvpn1 netns ks-outside && ip addr add 10.98.0.1/24 dev ksvpn0 && "
              "ip link set ksvpn0 up && ip -n ks-outside addr add 10.98.0.2/24 dev ksvpn1 && "
              "ip -n ks-outside link set ksvpn1 up"));
  }
  void TearDown() override {
    (void)remove_kill_switch();
    shell_output(
        "ip netns del ks-outside 2>/dev/null; ip link del ks0 2>/dev/null; "
        "ip link del ksvpn0 2>/dev/null");
  }

  static bool ping_out(const std::string& to, const char* device = "ks0") {
    const bool v6 = to.find(':') != std::string::npos;
    return testnet::run({"ping", v6 ? "-6" : "-4", "-c1", "-W1", "-I", device, to},
                        std::chrono::seconds(5))
               .status == 0;
  }

  // One datagram from a fresh socket of this process to `to`; true when the
  // outside namespace's socket bound to `port` received it.
  static bool udp_reaches(const std::string& to_text, std::uint16_t port) {
    auto listener = testnet::udp_socket_bound_in(kOutside, port);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error());
    if (!listener) return false;
    const SocketAddress to = address(to_text.c_str()).with_port(port);
    UniqueFd sender(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const char byte = 'x';
    const bool sent = ::sendto(sender.get(), &byte, 1, 0, to.sockaddr_ptr(), to.length) == 1;
    if (!sent) return false;
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(listener->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got = 0;
    return ::recv(listener->get(), &got, 1, 0) == 1;
  }

  static KillSwitchRules rules() {
    return KillSwitchRules{.tun_name = "ksvpn0",
                           .exceptions = {{Transport::Udp, address("10.99.0.2:51820")},
                                          {Transport::Tcp, address("[fd99::2]:9190")}},
                           .owner = ::geteuid()};
  }
};

TEST_F(KillSwitchTable, BlocksEverythingButTheTunnelLoopbackAndTheExceptions) {
  ASSERT_TRUE(ping_out("10.99.0.2"));
  ASSERT_TRUE(ping_out("fd99::2"));
  ASSERT_TRUE(udp_reaches("10.99.0.2:0", 4000));

  ASSERT_TRUE(install_kill_switch(rules()));
  EXPECT_EQ(kill_switch_present(), true);
  EXPECT_FALSE(ping_out("10.99.0.2")) << "IPv4 left through the uplink";
  EXPECT_FALSE(ping_out("fd99::2")) << "IPv6 left through the uplink";
  EXPECT_FALSE(udp_reaches("10.99.0.2:0", 4000)) << "UDP to another port left";
  EXPECT_TRUE(udp_reaches("10.99.0.2:0", 51820)) << "the endpoint exception does not hold";
  // Loopback and the tunnel's device stay open.
  EXPECT_TRUE(ping_out("127.0.0.1", "lo"));
  EXPECT_TRUE(ping_out("10.98.0.2", "ksvpn0"));
  const std::string table = shell_output("nft list table inet ostrel");
  EXPECT_NE(table.find("policy drop"), std::string::npos) << table;
  EXPECT_NE(table.find("ip6 daddr fd99::2 tcp dport 9190 accept"), std::string::npos) << table;

  // Replacing the exceptions: the old one goes, the new one holds.
  Result<KillSwitchGuard> guard = KillSwitchGuard::install(rules());
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(guard->update_exceptions({{Transport::Udp, address("10.99.0.2:4000")}}));
  EXPECT_TRUE(udp_reaches("10.99.0.2:0", 4000));
  EXPECT_FALSE(udp_reaches("10.99.0.2:0", 51820));
  EXPECT_EQ(shell_output("nft list tables | grep -c 'inet ostrel'"), "1\n");

  // A clean stop lifts it.
  { KillSwitchGuard gone = std::move(*guard); }
  EXPECT_EQ(kill_switch_present(), false);
  EXPECT_TRUE(ping_out("10.99.0.2"));
  EXPECT_EQ(remove_kill_switch(), false);
}

TEST(KillSwitchRuleset, RefusesInterfaceNamesThatAreNotPlain) {
  for (const char* name : {"", "tun0\" accept", "a b", "sixteen-chars-xx"}) {
    EXPECT_FALSE(kill_switch_ruleset({.tun_name = name, .exceptions = {}, .owner = 0})) << name;
  }
  EXPECT_TRUE(kill_switch_ruleset({.tun_name = "tun0", .exceptions = {}, .owner = 0}));
}

}  // namespace
}  // namespace ostrel
