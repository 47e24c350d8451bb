// The kill switch's table in the test's own network namespace: what it lets
// out and what it drops (ostrel's marked sockets to the server, DHCP only on
// the link, nothing for another program), replacing it in one step, removing
// it; and ostrel's own sockets, which carry the mark when they may. A veth
// pair leads to a second namespace standing in for the world outside; a
// dummy pair of its own to the same namespace stands in for the TUN device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "base/socket_address.hpp"
#include "base/socket_mark.hpp"
#include "base/unique_fd.hpp"
#include "loopback_server.hpp"
#include "mesh/mesh.hpp"
#include "route/kill_switch.hpp"
#include "sys_helpers.hpp"
#include "testnet.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {
namespace {

using test::shell;
using test::shell_output;

constexpr const char* kOutside = "ks-outside";

SocketAddress address(const char* text) { return *parse_socket_address(text); }

// This namespace: uplink ks0 10.99.0.1/24 + fd99::1/64 (link-local
// fe80::1) towards the outside namespace (10.99.0.2, fd99::2, fe80::2);
// beyond it, off the link, 10.97.0.2 and fd97::2 (routed through the
// outside namespace); "ksvpn0" stands in for the TUN device (10.98.0.1/24,
// the other end 10.98.0.2).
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
              "ip -6 addr add fe80::1/64 dev ks0 nodad && "
              "ip -n ks-outside -6 addr add fe80::2/64 dev ks1 nodad && "
              "ip -n ks-outside addr add 10.97.0.2/24 dev lo && "
              "ip -n ks-outside -6 addr add fd97::2/64 dev lo && "
              "ip route add 10.97.0.0/24 via 10.99.0.2 && "
              "ip -6 route add fd97::/64 via fd99::2 && "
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

  // One datagram from a fresh socket of this process (with ostrel's mark
  // when `marked`) to `to`; true when the outside namespace's socket bound
  // to `port` received it.
  static bool udp_reaches(const std::string& to_text, std::uint16_t port, bool marked = false) {
    auto listener = testnet::udp_socket_bound_in(kOutside, port);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error());
    if (!listener) return false;
    const SocketAddress to = address(to_text.c_str()).with_port(port);
    UniqueFd sender(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (marked) {
      EXPECT_TRUE(mark_own_socket(sender.get()));
    }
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
                                          {Transport::Tcp, address("[fd99::2]:9190")}}};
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
  EXPECT_FALSE(udp_reaches("10.99.0.2:0", 4000, true)) << "a marked datagram to another port left";
  EXPECT_TRUE(udp_reaches("10.99.0.2:0", 51820, true)) << "the endpoint exception does not hold";
  // Loopback and the tunnel's device stay open.
  EXPECT_TRUE(ping_out("127.0.0.1", "lo"));
  EXPECT_TRUE(ping_out("10.98.0.2", "ksvpn0"));
  const std::string table = shell_output("nft list table inet ostrel");
  EXPECT_NE(table.find("policy drop"), std::string::npos) << table;
  EXPECT_NE(table.find("meta mark 0x00003074 ip6 daddr fd99::2 tcp dport 9190 accept"), std::string::npos)
      << table;

  // Replacing the exceptions: the old one goes, the new one holds.
  Result<KillSwitchGuard> guard = KillSwitchGuard::install(rules());
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(guard->update_exceptions({{Transport::Udp, address("10.99.0.2:4000")}}));
  EXPECT_TRUE(udp_reaches("10.99.0.2:0", 4000, true));
  EXPECT_FALSE(udp_reaches("10.99.0.2:0", 51820, true));
  EXPECT_EQ(shell_output("nft list tables | grep -c 'inet ostrel'"), "1\n");

  // A clean stop lifts it.
  { KillSwitchGuard gone = std::move(*guard); }
  EXPECT_EQ(kill_switch_present(), false);
  EXPECT_TRUE(ping_out("10.99.0.2"));
  EXPECT_EQ(remove_kill_switch(), false);
}

// One packet of a probe: from a fresh socket of a root process, marked as
// ostrel marks its own or not, from a source port (0: any), to an address
// ("%ks0": in the uplink's scope, for link-local ones), through a device when
// one is named (as a DHCP client sends).
struct Probe {
  const char* what;
  Transport transport;
  bool marked;
  std::uint16_t from_port;
  const char* to;
  std::uint16_t port;
  const char* device = nullptr;
};

// Where a probe is sent from ("": this namespace) and where it is counted as
// it comes in, before anything there may drop it (`match`: nft's words for
// the interface and source it comes from).
struct Watch {
  std::string from_ns;
  std::string counting_ns;
  std::string match;
};

// Sends the probe's packet from the watch's namespace (on a thread of its
// own, which alone changes namespace).
void send_probe(const Probe& p, const std::string& from_ns) {
  std::thread([&] {
    if (!from_ns.empty()) {
      UniqueFd ns(::open(("/run/netns/" + from_ns).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns && ::setns(ns.get(), CLONE_NEWNET) == 0) << from_ns;
    }
    std::string text = p.to;
    std::uint32_t scope = 0;
    if (const auto percent = text.find('%'); percent != std::string::npos) {
      scope = ::if_nametoindex(text.substr(percent + 1).c_str());
      text.resize(percent);
    }
    SocketAddress to;
    if (const auto v4 = parse_ipv4_address(text)) {
      to = SocketAddress::ipv4(*v4, p.port);
    } else if (const auto v6 = parse_ipv6_address(text)) {
      to = SocketAddress::ipv6(*v6, p.port, scope);
    } else {
      FAIL() << "bad address " << text;
    }
    const int type = p.transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM;
    UniqueFd fd(::socket(to.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (p.marked) {
      EXPECT_TRUE(mark_own_socket(fd.get()));
    }
    if (p.device != nullptr) {
      EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, p.device,
                             static_cast<socklen_t>(std::strlen(p.device) + 1)),
                0);
    }
    if (p.from_port != 0) {
      const SocketAddress from = to.family() == AF_INET
                                     ? SocketAddress::ipv4({0, 0, 0, 0}, p.from_port)
                                     : SocketAddress::ipv6({}, p.from_port);
      EXPECT_EQ(::bind(fd.get(), from.sockaddr_ptr(), from.length), 0) << p.what;
    }
    if (p.transport == Transport::Udp) {
      (void)::sendto(fd.get(), "probe", 5, 0, to.sockaddr_ptr(), to.length);
    } else {
      (void)::connect(fd.get(), to.sockaddr_ptr(), to.length);
    }
    // Long enough for the packet's hops; a dropped one never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }).join();
}

// Whether the probe's packet arrived where the watch counts.
bool arrives(const Probe& p, const Watch& watch) {
  const std::string proto = p.transport == Transport::Udp ? "udp" : "tcp";
  std::string rule = watch.match + " " + proto + " dport " + std::to_string(p.port);
  if (p.from_port != 0) rule += " " + proto + " sport " + std::to_string(p.from_port);
  const std::string nft = "ip netns exec " + watch.counting_ns + " nft ";
  EXPECT_TRUE(test::shell(nft +
                          "'add table inet probe; delete table inet probe; add table inet probe; "
                          "add chain inet probe in { type filter hook prerouting priority -300; }; "
                          "add rule inet probe in " +
                          rule + " counter'"));
  send_probe(p, watch.from_ns);
  const std::string counted = test::shell_output(nft + "list table inet probe");
  EXPECT_NE(counted.find("counter packets"), std::string::npos) << counted;
  return counted.find("counter packets 0 ") == std::string::npos;
}

// With the kill switch, the exceptions hold only for ostrel's marked sockets,
// and DHCP only on the link, for any program: a root process's unmarked
// socket reaches neither the endpoint, nor the control server, nor a DHCP
// server beyond the link. Without it, every probe gets out (so each probe
// can tell).
TEST_F(KillSwitchTable, ExceptionsHoldOnlyForOstrelsSocketsAndDhcpOnlyOnTheLink) {
  struct Case {
    Probe probe;
    bool with_switch;  // arrives while the kill switch is on
  };
  const Case cases[] = {
      {{"the endpoint, from ostrel's socket", Transport::Udp, true, 0, "10.99.0.2", 51820}, true},
      {{"the endpoint, from another program", Transport::Udp, false, 0, "10.99.0.2", 51820}, false},
      {{"the endpoint's host at another port", Transport::Udp, true, 0, "10.99.0.2", 53}, false},
      {{"the endpoint's port over TCP", Transport::Tcp, true, 0, "10.99.0.2", 51820}, false},
      {{"the control server, from ostrel's socket", Transport::Tcp, true, 0, "fd99::2", 9190}, true},
      {{"the control server, from another program", Transport::Tcp, false, 0, "fd99::2", 9190}, false},
      {{"DHCP broadcast", Transport::Udp, false, 68, "255.255.255.255", 67, "ks0"}, true},
      {{"DHCP to a server on the link", Transport::Udp, false, 68, "10.99.0.2", 67}, true},
      {{"DHCP to a server off the link", Transport::Udp, false, 68, "10.97.0.2", 67}, false},
      {{"DHCP off the link, marked", Transport::Udp, true, 68, "10.97.0.2", 67}, false},
      {{"DHCP's server port from another port", Transport::Udp, false, 5000, "10.99.0.2", 67}, false},
      {{"DHCPv6 to the servers' group", Transport::Udp, false, 546, "ff02::1:2%ks0", 547}, true},
      {{"DHCPv6 to a link-local server", Transport::Udp, false, 546, "fe80::2%ks0", 547}, true},
      {{"DHCPv6 to a global address on the link", Transport::Udp, false, 546, "fd99::2", 547}, false},
      {{"DHCPv6 off the link", Transport::Udp, false, 546, "fd97::2", 547}, false},
  };
  for (const bool on : {false, true}) {
    if (on) {
      ASSERT_TRUE(install_kill_switch(rules()));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.probe.what) + (on ? ", kill switch on" : ", no kill switch"));
      EXPECT_EQ(arrives(c.probe, {"", kOutside, "iifname \"ks1\""}), on ? c.with_switch : true);
    }
  }
  const std::string table = shell_output("nft list table inet ostrel");
  EXPECT_EQ(table.find("skuid"), std::string::npos) << table;
  EXPECT_NE(table.find(
                "udp sport 68 udp dport 67 ip daddr { 10.99.0.0/24, 255.255.255.255 } accept"),
            std::string::npos)
      << table;
}

// ostrel's own sockets carry the mark and get through: the tunnel's UDP
// socket (IPv4 and IPv6), the mesh's, and the control server's connections.
TEST_F(KillSwitchTable, OstrelsOwnSocketsGetThrough) {
  ASSERT_TRUE(install_kill_switch(rules()));
  const auto mark_of = [](const Result<UniqueFd>& socket) {
    EXPECT_TRUE(socket) << socket.error();
    std::uint32_t mark = 0;
    socklen_t length = sizeof mark;
    if (socket) {
      EXPECT_EQ(::getsockopt(socket->get(), SOL_SOCKET, SO_MARK, &mark, &length), 0);
    }
    return mark;
  };
  EXPECT_EQ(mark_of(open_udp_socket(0, AF_INET)), kOwnSocketMark);
  EXPECT_EQ(mark_of(open_udp_socket(0, AF_INET6)), kOwnSocketMark);
  EXPECT_EQ(mark_of(open_mesh_socket(0)), kOwnSocketMark);
  {
    auto socket = open_udp_socket(0);
    ASSERT_TRUE(socket);
    auto listener = testnet::udp_socket_bound_in(kOutside, 51820);
    ASSERT_TRUE(listener) << listener.error();
    const SocketAddress to = address("10.99.0.2:51820");
    ASSERT_EQ(::sendto(socket->get(), "x", 1, 0, to.sockaddr_ptr(), to.length), 1);
    pollfd ready{listener->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 1000), 1) << "the tunnel's socket was blocked";
  }
  // The control server's port refuses (nothing listens): a reset came back,
  // so the connection got out, where a blocked one is not permitted.
  const auto reply =
      http_exchange("[fd99::2]:9190", "GET / HTTP/1.1\r\n\r\n", nullptr, std::chrono::seconds(3));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Connection refused"), std::string::npos) << reply.error();
}

// A process that may not set the mark (no CAP_NET_ADMIN or CAP_NET_RAW)
// still opens its sockets and reaches its server: only a kill switch, which
// needs the same capability, requires the mark.
TEST_F(KillSwitchTable, SocketsWithoutTheMarkStillWorkWhereNoKillSwitchIs) {
  testing::LoopbackServer server(testing::replying("HTTP/1.1 200 OK\r\n\r\nfine"));
  std::string failure;
  std::thread([&] {
    // Capabilities belong to a thread: only this one loses them.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
      failure = "capget failed";
      return;
    }
    data[0].effective &= ~((1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW));
    if (::syscall(SYS_capset, &header, data) != 0) {
      failure = "capset failed";
      return;
    }
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (mark_own_socket(probe.get())) {
      failure = "the mark was set without the capability";
      return;
    }
    auto socket = open_udp_socket(0);
    if (!socket) {
      failure = "open_udp_socket: " + socket.error();
      return;
    }
    auto listener = testnet::udp_socket_bound_in(kOutside, 4000);
    const SocketAddress to = address("10.99.0.2:4000");
    pollfd ready{listener ? listener->get() : -1, POLLIN, 0};
    if (!listener || ::sendto(socket->get(), "x", 1, 0, to.sockaddr_ptr(), to.length) != 1 ||
        ::poll(&ready, 1, 1000) != 1) {
      failure = "the unmarked tunnel socket did not reach the outside";
      return;
    }
    auto reply = http_exchange(server.address(), "GET / HTTP/1.1\r\n\r\n");
    if (!reply || reply_body(*reply) != "fine") failure = reply ? *reply : reply.error();
  }).join();
  EXPECT_EQ(failure, "");
}

// ostrel itself with the kill switch on the local test network
// (scripts/testnet.sh): its handshakes and a rejoin's join get through,
// while another root program in the client host, with unmarked sockets,
// reaches neither the server's endpoint, nor its control port, nor DHCP
// beyond the LAN; nor the LAN's name server when a join reply names it as
// the endpoint. Arrivals are counted on the router's LAN port.
class KillSwitchOnTheTestNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testnet::up({"--clients", "1"});
    ASSERT_TRUE(started) << started.error();
    net_ = std::move(*started);
    ns_ = net_.var("TESTNET_CLIENT1");
    watch_ = {ns_, net_.var("TESTNET_ROUTER_NS"),
              "iifname \"br0\" ip saddr " + net_.var("TESTNET_CLIENT1_ADDRESS")};
  }
  void TearDown() override {
    if (client_) {
      client_->send_signal(SIGTERM);
      EXPECT_EQ(client_->wait(std::chrono::seconds(15)), std::optional<int>(0)) << client_->output();
      client_.reset();
      EXPECT_EQ(testnet::run_in(ns_, {"nft", "list", "tables"}).output.find("inet ostrel"),
                std::string::npos);
    }
    testnet::down();
  }

  void start_ostrel() {
    auto started = testnet::Process::start(
        {"ip", "netns", "exec", ns_, OSTREL_BINARY, "-s", net_.var("TESTNET_SERVER"), "-t",
         net_.var("TESTNET_TOKEN"), "-n", "switch-marks", "--internet", "--kill-switch"});
    ASSERT_TRUE(started) << started.error();
    client_ = std::move(*started);
    ASSERT_TRUE(client_->wait_for_output("[ostrel] kill switch on", std::chrono::seconds(30)))
        << client_->output();
  }

  testnet::Network net_;
  std::string ns_;
  Watch watch_;
  std::unique_ptr<testnet::Process> client_;
};

TEST_F(KillSwitchOnTheTestNetwork, OnlyOstrelsOwnTrafficReachesTheServerOutsideTheTunnel) {
  const std::string server = net_.var("TESTNET_SERVER");
  const std::string gateway = net_.var("TESTNET_LAN_GATEWAY");
  struct Case {
    Probe probe;
    bool with_switch;  // arrives while ostrel runs with the kill switch
  };
  const Case cases[] = {
      {{"the endpoint", Transport::Udp, false, 40111, server.c_str(), 51820}, false},
      {{"the control server", Transport::Tcp, false, 40111, server.c_str(), 9190}, false},
      {{"DHCP beyond the LAN", Transport::Udp, false, 68, server.c_str(), 67}, false},
      {{"DHCP to the LAN's server", Transport::Udp, false, 68, gateway.c_str(), 67}, true},
      {{"DHCP broadcast", Transport::Udp, false, 68, "255.255.255.255", 67, "eth0"}, true},
  };
  const auto probe_all = [&](const char* when, bool on) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.probe.what) + ", " + when);
      EXPECT_EQ(arrives(c.probe, watch_), on ? c.with_switch : true);
    }
  };
  probe_all("before the start", false);

  start_ostrel();
  ASSERT_TRUE(client_->wait_for_output(", udp=:", std::chrono::seconds(30))) << client_->output();
  // The handshake got through: the internet host answers through the tunnel.
  ASSERT_TRUE(testnet::ping_until_answered(ns_, net_.var("TESTNET_INET_HOST"), std::chrono::seconds(15)))
      << client_->output();
  probe_all("kill switch on", true);

  // The network forgets the client: a rejoin's join goes to the control
  // server while the table stands.
  auto pinger = testnet::Process::start({"ip", "netns", "exec", ns_, "ping", "-i", "0.5", "-W", "1",
                                         net_.var("TESTNET_SERVER_TUNNEL")});
  ASSERT_TRUE(pinger) << pinger.error();
  ASSERT_TRUE(testnet::control({}));
  ASSERT_TRUE(client_->wait_for_output("[ostrel] server session lost: ", std::chrono::seconds(90)))
      << client_->output();
  ASSERT_TRUE(client_->wait_for_output("[ostrel] rejoined: public key ", std::chrono::seconds(90)))
      << client_->output();
  pinger->reset();
  EXPECT_TRUE(testnet::ping_until_answered(ns_, net_.var("TESTNET_INET_HOST"), std::chrono::seconds(30)))
      << client_->output();
  probe_all("after the rejoin", true);
  EXPECT_EQ(client_->output().find("[ostrel] kill switch: "), std::string::npos) << client_->output();
}

// A join reply that names the LAN's name server as the endpoint opens it to
// ostrel's handshakes alone: another program's query does not get there.
TEST_F(KillSwitchOnTheTestNetwork, AnEndpointOnTheLansNameServerOpensNothingForOthers) {
  const std::string resolver = net_.var("TESTNET_LAN_GATEWAY");
  const Probe query{
      "a query to the LAN's name server", Transport::Udp, false, 40111, resolver.c_str(), 53};
  ASSERT_TRUE(arrives(query, watch_));
  ASSERT_TRUE(testnet::control({"--endpoint", resolver + ":53"}));
  start_ostrel();
  EXPECT_FALSE(arrives(query, watch_));
  // ostrel's own handshake initiations (148 bytes) still go there.
  const std::string nft = "ip netns exec " + watch_.counting_ns + " nft ";
  ASSERT_TRUE(test::shell(nft +
                          "'add table inet probe; delete table inet probe; add table inet probe; "
                          "add chain inet probe in { type filter hook prerouting priority -300; }; "
                          "add rule inet probe in " +
                          watch_.match + " udp dport 53 udp length 156 counter'"));
  bool initiated = false;
  for (int i = 0; i < 15 && !initiated; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    initiated = test::shell_output(nft + "list table inet probe").find("counter packets 0 ") ==
                std::string::npos;
  }
  EXPECT_TRUE(initiated) << client_->output();
}

TEST(KillSwitchRuleset, RefusesInterfaceNamesThatAreNotPlain) {
  for (const char* name : {"", "tun0\" accept", "a b", "sixteen-chars-xx"}) {
    EXPECT_FALSE(kill_switch_ruleset({.tun_name = name, .exceptions = {}}, {})) << name;
  }
  EXPECT_TRUE(kill_switch_ruleset({.tun_name = "tun0", .exceptions = {}}, {}));
}

// DHCPv4 goes to the broadcast address and the links' subnets; a set's
// intervals may not overlap, so a subnet inside another is left out.
TEST(KillSwitchRuleset, DhcpGoesOnlyToTheLinksSubnets) {
  struct Case {
    std::vector<const char*> links;
    const char* destinations;
  };
  const Case cases[] = {
      {{}, "{ 255.255.255.255 }"},
      {{"192.168.1.23/24"}, "{ 192.168.1.0/24, 255.255.255.255 }"},
      {{"10.1.2.3/16", "10.1.9.9/24", "10.1.2.3/16", "172.16.0.1/32"},
       "{ 10.1.0.0/16, 172.16.0.1, 255.255.255.255 }"},
      {{"255.255.255.1/24"}, "{ 255.255.255.0/24 }"},
  };
  for (const Case& c : cases) {
    std::vector<IpPrefix> links;
    for (const char* link : c.links) links.push_back(*parse_ipv4_prefix(link));
    const auto text = kill_switch_ruleset({.tun_name = "tun0", .exceptions = {}}, links);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("udp sport 68 udp dport 67 ip daddr ") + c.destinations +
                         " accept\n"),
              std::string::npos)
        << *text;
  }
}

}  // namespace
}  // namespace ostrel
