// Nothing leaks, end to end on the local test network (scripts/testnet.sh):
// DNS through a real systemd-resolved in the client host (the shared tools'
// with-resolved.sh) with name servers that answer with their own address
// (dns-echo.py) on the VPN's side (10.77.0.1) and the LAN's (the router), and
// the kill switch against a program that forces packets out of the uplink
// (`ping -I eth0`). Every case checks the client's routing state, nftables
// tables and resolver file before and after.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "resolved_host.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct AtScopeEnd {
  std::function<void()> run;
  ~AtScopeEnd() { run(); }
};

// The client's own lines, without ip(8)'s complaints.
std::string own_lines(const std::string& output) {
  std::string lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? end : end + 1 - start);
    if (line.rfind("[ostrel] ", 0) == 0) lines += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class Leak : public testnet::SharedNetworkTest {
 protected:
  void SetUp() override {
    SharedNetworkTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(testnet::control({}));
    ns_ = var("TESTNET_CLIENT1");
    before_ = testnet::routing_state(ns_);
  }

  void TearDown() override {
    if (net_ == nullptr) return;
    for (auto& client : running_) {
      client->send_signal(SIGTERM);
      if (!client->wait(15s)) ADD_FAILURE() << "a client did not stop:\n" << client->output();
    }
    running_.clear();
    if (!ns_.empty()) {
      EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind in " << ns_;
    }
  }

  std::vector<std::string> ostrel_argv(const std::string& name, const std::vector<std::string>& more) {
    std::vector<std::string> argv{
        OSTREL_BINARY, "-s", var("TESTNET_SERVER"), "-t", var("TESTNET_TOKEN"), "-n", name};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  // ostrel in the client host (directly, or inside resolved's namespaces).
  testnet::Process& start_ostrel(const std::string& name, const std::vector<std::string>& more,
                                 const test::ResolvedHost* resolved = nullptr) {
    std::vector<std::string> argv = ostrel_argv(name, more);
    Result<std::unique_ptr<testnet::Process>> started = fail("");
    if (resolved != nullptr) {
      started = resolved->start_inside(argv);
    } else {
      argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
      started = testnet::Process::start(argv);
    }
    EXPECT_TRUE(started) << started.error();
    running_.push_back(std::move(*started));
    return *running_.back();
  }

  static std::string wait_until_pumping(testnet::Process& client) {
    EXPECT_TRUE(client.wait_for_output(", udp=:", 20s)) << client.output();
    const std::string out = client.output();
    const auto at = out.find("[ostrel] tun=");
    if (at == std::string::npos) return "";
    return out.substr(at + 13, out.find(',', at) - at - 13);
  }

  static std::string stop(testnet::Process& client) {
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait(15s), std::optional<int>(0)) << client.output();
    client.wait_for_output_end(5s);
    return client.output();
  }

  // Forced out of the uplink, whatever the routes say.
  bool ping_out_of_uplink(const std::string& to) {
    const bool v6 = to.find(':') != std::string::npos;
    return testnet::run_in(ns_, {"ping", v6 ? "-6" : "-4", "-c1", "-W1", "-I", "eth0", to}, 10s).status ==
           0;
  }

  // Whether the running client has mapped the library: the kill switch's
  // and resolved's are loaded only when needed, so other runs keep their
  // memory.
  static bool maps(const testnet::Process& client, const std::string& library) {
    return testnet::read_file("/proc/" + std::to_string(client.pid()) + "/maps").find(library) !=
           std::string::npos;
  }

  bool kill_switch_table() {
    return testnet::run_in(ns_, {"nft", "list", "tables"}).output.find("table inet ostrel") !=
           std::string::npos;
  }

  std::string ns_;
  std::string before_;
  std::vector<std::unique_ptr<testnet::Process>> running_;
};

// --- DNS through systemd-resolved ---------------------------------------------

// A name server in a namespace of the test network, answering with its own
// address; its log lists the names it was asked.
class EchoServer {
 public:
  EchoServer(const std::string& ns, const std::string& address) {
    auto started = testnet::Process::start(
        {"ip", "netns", "exec", ns, "python3", test::test_tool("dns-echo.py"), address});
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    process_ = std::move(*started);
    EXPECT_TRUE(process_->wait_for_output("ready", 10s)) << process_->output();
  }
  std::string log() const { return process_ ? process_->output() : ""; }

 private:
  std::unique_ptr<testnet::Process> process_;
};

class LeakDns : public Leak {
 protected:
  void SetUp() override {
    Leak::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vpn_dns_ = std::make_unique<EchoServer>(var("TESTNET_SERVER_NS"), var("TESTNET_SERVER_TUNNEL"));
    lan_dns_ = std::make_unique<EchoServer>(var("TESTNET_ROUTER_NS"), var("TESTNET_LAN_GATEWAY"));
    auto host = test::ResolvedHost::start(ns_);
    ASSERT_TRUE(host) << host.error();
    resolved_ = std::move(*host);
    // The LAN's name server on the uplink, as a desktop's network manager
    // hands it to resolved.
    const auto set = resolved_->run({"resolvectl", "dns", "eth0", var("TESTNET_LAN_GATEWAY")});
    ASSERT_EQ(set.status, 0) << set.output;
  }
  void TearDown() override {
    Leak::TearDown();
    resolved_.reset();
  }

  // The address a lookup through the system's resolver (the resolver file)
  // answers with: the name server that was asked.
  std::string lookup(const std::string& name) {
    const auto done = resolved_->run({"getent", "ahostsv4", name}, 15s);
    return done.output.substr(0, done.output.find(' '));
  }
  // The same through resolved's own API.
  std::string query(const std::string& name) {
    const auto done = resolved_->run({"resolvectl", "query", "--cache=no", "-4", name}, 15s);
    const auto colon = done.output.find(": ");
    if (colon == std::string::npos) return done.output;
    return done.output.substr(colon + 2, done.output.find_first_of(" \n", colon + 2) - colon - 2);
  }
  std::string resolver_file() {
    return resolved_->run({"readlink", "/etc/resolv.conf"}).output + "--\n" +
           resolved_->run({"cat", "/etc/resolv.conf"}).output + "--\n" +
           resolved_->run({"sh", "-c", "ls /etc/resolv.conf.vpn-backup 2>&1 || true"}).output;
  }

  std::unique_ptr<EchoServer> vpn_dns_, lan_dns_;
  std::unique_ptr<test::ResolvedHost> resolved_;
};

TEST_F(LeakDns, LookupsGoToTheVpnsServerOnlyWhileUpAndToTheLansAfterwards) {
  const std::string lan = var("TESTNET_LAN_GATEWAY");
  const std::string vpn = var("TESTNET_SERVER_TUNNEL");
  ASSERT_EQ(lookup("before.example"), lan);
  const std::string file_before = resolver_file();

  auto& client = start_ostrel("dns-stub", {"--internet"}, resolved_.get());
  const std::string tun = wait_until_pumping(client);
  ASSERT_FALSE(tun.empty());
  EXPECT_FALSE(maps(client, "libnftables")) << "no kill switch here, yet libnftables was loaded";
  EXPECT_NE(own_lines(client.output())
                .find("[ostrel] DNS through systemd-resolved: " + vpn + " on " + tun + "\n"),
            std::string::npos)
      << client.output();
  for (const char* name : {"up-1.example", "up-2.example.org", "up-3.internal"}) {
    EXPECT_EQ(lookup(name), vpn) << name;
  }
  EXPECT_EQ(query("up-4.example"), vpn);
  EXPECT_EQ(resolver_file(), file_before) << "the resolver file is resolved's";
  // The stop undoes it all: the LAN's server answers again.
  const std::string output = stop(client);
  EXPECT_EQ(lookup("after.example"), lan);
  EXPECT_EQ(resolver_file(), file_before);

  EXPECT_EQ(lan_dns_->log().find("up-"), std::string::npos) << "lookups leaked to the LAN:\n"
                                                            << lan_dns_->log();
  for (const char* name : {"up-1.example", "up-2.example.org", "up-3.internal", "up-4.example"}) {
    EXPECT_NE(vpn_dns_->log().find(name), std::string::npos) << name << "\n" << vpn_dns_->log();
  }
  EXPECT_NE(lan_dns_->log().find("after.example"), std::string::npos) << lan_dns_->log();
  EXPECT_EQ(vpn_dns_->log().find("after.example"), std::string::npos) << vpn_dns_->log();
  EXPECT_EQ(own_lines(output).find("DNS stays outside"), std::string::npos) << output;
}

TEST_F(LeakDns, ResolvedGoneWhileConnectedStillTearsDownCleanly) {
  auto& client = start_ostrel("dns-gone", {"--internet"}, resolved_.get());
  ASSERT_FALSE(wait_until_pumping(client).empty());
  ASSERT_NE(client.output().find("DNS through systemd-resolved"), std::string::npos)
      << client.output();
  resolved_->stop_resolved();
  const auto started = std::chrono::steady_clock::now();
  const std::string output = stop(client);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the teardown waited for resolved";
  const std::string lines = own_lines(output);
  EXPECT_EQ(lines.substr(lines.rfind("[ostrel] ", lines.size() - 2)), "[ostrel] shutdown\n") << lines;
  // TearDown: routes, rules and the resolver file as before.
}

TEST_F(LeakDns, ResolvedWithoutItsStubIsDetectedAndTheFileLeftAlone) {
  ASSERT_EQ(
      resolved_->run({"ln", "-sfn", "/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}).status,
      0);
  const std::string vpn = var("TESTNET_SERVER_TUNNEL");
  const std::string file_before = resolved_->run({"readlink", "/etc/resolv.conf"}).output;
  auto& client = start_ostrel("dns-no-stub", {"--internet"}, resolved_.get());
  const std::string tun = wait_until_pumping(client);
  ASSERT_FALSE(tun.empty());
  EXPECT_NE(client.output().find("DNS through systemd-resolved: " + vpn + " on " + tun), std::string::npos)
      << client.output();
  EXPECT_EQ(query("no-stub.example"), vpn);
  // resolved, not ostrel, writes its servers file: the VPN's server is one
  // of its lines, never the file's only content.
  const std::string servers = resolved_->run({"cat", "/etc/resolv.conf"}).output;
  EXPECT_NE(servers, "nameserver " + vpn + "\n") << servers;
  stop(client);
  EXPECT_EQ(resolved_->run({"readlink", "/etc/resolv.conf"}).output, file_before);
  EXPECT_EQ(resolved_->run({"ls", "/etc/resolv.conf.vpn-backup"}).status, 2);
  EXPECT_EQ(resolved_->run({"resolvectl", "dns", tun}).status == 0 &&
                resolved_->run({"resolvectl", "dns", tun}).output.find(vpn) != std::string::npos,
            false);
}

// --- the kill switch ---------------------------------------------------------------

TEST_F(Leak, KillSwitchBlocksTheUplinkWhileUpAndLiftsOnAStop) {
  const std::string outside = var("TESTNET_SERVER");
  const std::string inet = var("TESTNET_INET_HOST");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool blocked;
  };
  const Case cases[] = {
      {"full tunnel alone", {"--internet"}, false},
      {"full tunnel with the kill switch", {"--internet", "--kill-switch"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ping_out_of_uplink(outside));
    auto& client = start_ostrel("switch", c.options);
    ASSERT_FALSE(wait_until_pumping(client).empty());
    EXPECT_EQ(client.output().find("[ostrel] kill switch on") != std::string::npos, c.blocked)
        << client.output();
    EXPECT_EQ(ping_out_of_uplink(outside), !c.blocked);
    EXPECT_EQ(kill_switch_table(), c.blocked);
    EXPECT_EQ(maps(client, "libnftables"), c.blocked);
    EXPECT_FALSE(maps(client, "libsystemd")) << "no resolved here, yet libsystemd was loaded";
    // The tunnel itself carries everything (the internet host is reachable
    // only through the server).
    EXPECT_TRUE(testnet::ping_until_answered(ns_, inet, 10s)) << client.output();
    stop(client);
    running_.clear();
    EXPECT_FALSE(kill_switch_table());
    EXPECT_TRUE(ping_out_of_uplink(outside));
  }
}

// The block names no uplink and holds while the tunnel is down: through a
// server restart (the client's handshakes fail until the new server is up)
// and a new address on the uplink, nothing leaves outside, and the tunnel
// comes back by itself.
TEST_F(Leak, KillSwitchHoldsThroughAServerRestartAndANewUplinkAddress) {
  const std::string outside = var("TESTNET_SERVER");
  auto& client = start_ostrel("switch-moves", {"--internet", "--kill-switch"});
  ASSERT_FALSE(wait_until_pumping(client).empty());
  ASSERT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 15s));

  // Pings out of the uplink all through the restart: none gets out.
  std::atomic<bool> done{false};
  std::atomic<int> escaped{0}, tried{0};
  std::thread prober([&] {
    while (!done) {
      if (ping_out_of_uplink(outside)) ++escaped;
      ++tried;
    }
  });
  ASSERT_TRUE(testnet::restart_wireguard());
  const auto resumed = testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 60s);
  done = true;
  prober.join();
  ASSERT_TRUE(resumed) << client.output();
  EXPECT_EQ(escaped.load(), 0) << "of " << tried.load();
  EXPECT_GT(tried.load(), 0);

  // Another address on the uplink, as a new network would give.
  ASSERT_EQ(testnet::run_in(ns_, {"ip", "addr", "add", "192.168.77.99/24", "dev", "eth0"}).status, 0);
  AtScopeEnd undo{[&] {
    testnet::run_in(ns_, {"ip", "addr", "del", "192.168.77.99/24", "dev", "eth0"});
  }};
  EXPECT_FALSE(ping_out_of_uplink(outside));
  EXPECT_FALSE(
      testnet::run_in(ns_, {"ping", "-c1", "-W1", "-I", "192.168.77.99", outside}, 10s).status == 0);
  EXPECT_TRUE(testnet::ping(ns_, var("TESTNET_INET_HOST"), 3));
  stop(client);
  running_.clear();
}

// The server forgets the client: its handshakes go unanswered until it
// joins again with a new key, about 40 s later. All that time the table
// stays, and nothing the client host sends outside the tunnel reaches the
// LAN: the router counts every ping and every probe datagram that arrives
// from the client, which must stay at what it was before the start.
TEST_F(Leak, KillSwitchHoldsWhileARejoinRuns) {
  const std::string outside = var("TESTNET_SERVER");
  const std::string gateway = var("TESTNET_LAN_GATEWAY");
  const std::string router = var("TESTNET_ROUTER_NS");
  const std::string client_address = var("TESTNET_CLIENT1_ADDRESS");
  // What arrives from the client on the LAN, before any routing or NAT,
  // counted afresh from each call.
  const auto count_anew = [&] {
    return testnet::run_in(
        router, {"nft",
                 "add table inet leak_test; delete table inet leak_test; add table inet leak_test; "
                 "add chain inet leak_test in { type filter hook prerouting priority -300; }; "
                 "add rule inet leak_test in iifname \"br0\" ip saddr " +
                     client_address +
                     " icmp type echo-request counter; "
                     "add rule inet leak_test in iifname \"br0\" ip saddr " +
                     client_address + " udp dport 5555 counter"});
  };
  const auto counted = count_anew();
  ASSERT_EQ(counted.status, 0) << counted.output;
  AtScopeEnd uncount{[&] { testnet::run_in(router, {"nft", "delete table inet leak_test"}); }};
  const auto arrived = [&] {
    return testnet::run_in(router, {"nft", "list", "table", "inet", "leak_test"}).output;
  };
  // A datagram forced out of the uplink to a port nobody serves.
  const auto probe_out_of_uplink = [&](const std::string& to) {
    testnet::run_in(ns_,
                    {"python3", "-c",
                     "import socket,sys\n"
                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
                     "try: s.sendto(b'leak',(sys.argv[1],5555))\n"
                     "except OSError: pass\n",
                     to},
                    10s);
  };
  // The counters see what leaves without the switch.
  ASSERT_TRUE(ping_out_of_uplink(gateway));
  probe_out_of_uplink(gateway);
  const std::string unblocked = arrived();
  ASSERT_EQ(unblocked.find("counter packets 0 "), std::string::npos) << unblocked;
  ASSERT_EQ(count_anew().status, 0);

  auto& client = start_ostrel("switch-rejoin", {"--internet", "--kill-switch"});
  ASSERT_FALSE(wait_until_pumping(client).empty());
  ASSERT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 15s)) << client.output();
  const std::string started = own_lines(client.output());
  ASSERT_NE(started.find("[ostrel] public key: "), std::string::npos) << started;
  const std::string first_key = started.substr(started.find("[ostrel] public key: ") + 21, 44);

  // Traffic into the tunnel, which asks for handshakes once the server has
  // forgotten the client.
  auto pinger = testnet::Process::start(
      {"ip", "netns", "exec", ns_, "ping", "-i", "0.5", "-W", "1", var("TESTNET_SERVER_TUNNEL")});
  ASSERT_TRUE(pinger) << pinger.error();
  // The network forgets its clients, and its joins now take 8 s (less than
  // the silence the client waits out): the rejoin runs long enough to be
  // watched.
  ASSERT_TRUE(testnet::control({"--join-delay-ms", "8000"}));

  // Probes all through the rejoin: pings and datagrams out of the uplink to
  // the server's host and the LAN's gateway, pings along the routes to both
  // (the server's host has its own route outside the tunnel), and whether
  // the table is there.
  std::atomic<bool> done{false}, rejoining{false};
  std::atomic<int> escaped{0}, tried_while_rejoining{0}, table_missing{0};
  std::thread prober([&] {
    // Each probe counts as run during the rejoin when it began during it.
    const auto probe = [&](const std::function<bool()>& got_out) {
      const bool during = rejoining;
      if (got_out()) ++escaped;
      if (during) ++tried_while_rejoining;
    };
    while (!done) {
      for (const std::string& to : {outside, gateway}) {
        probe([&] { return ping_out_of_uplink(to); });
        probe([&] { return testnet::ping(ns_, to); });
        probe([&] {
          probe_out_of_uplink(to);
          return false;  // counted where it would arrive
        });
      }
      probe([&] {
        if (!kill_switch_table()) ++table_missing;
        return false;
      });
      std::this_thread::sleep_for(100ms);
    }
  });

  const bool lost = client.wait_for_output("[ostrel] server session lost: ", 90s);
  rejoining = true;
  std::string status;
  if (lost) {
    std::this_thread::sleep_for(2s);  // well inside the join
    status = testnet::run_in(ns_, {OSTREL_BINARY, "--status", "--json"}, 20s).output;
  }
  const bool rejoined = lost && client.wait_for_output("[ostrel] rejoined: public key ", 120s);
  rejoining = false;
  const auto resumed =
      rejoined ? testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 30s) : std::nullopt;
  done = true;
  prober.join();
  pinger->reset();

  ASSERT_TRUE(lost) << client.output();
  EXPECT_NE(status.find("\"reconnecting\""), std::string::npos) << status;
  ASSERT_TRUE(rejoined) << client.output();
  EXPECT_TRUE(resumed) << client.output();
  EXPECT_EQ(escaped.load(), 0);
  EXPECT_EQ(table_missing.load(), 0);
  EXPECT_GT(tried_while_rejoining.load(), 0) << "no probe ran while the client rejoined";
  const std::string after = arrived();
  EXPECT_NE(after.find("echo-request counter packets 0 bytes 0"), std::string::npos) << after;
  EXPECT_NE(after.find("udp dport 5555 counter packets 0 bytes 0"), std::string::npos) << after;
  const std::string lines = own_lines(client.output());
  const std::string new_key = lines.substr(lines.find("[ostrel] rejoined: public key ") + 30, 44);
  EXPECT_NE(new_key, first_key);
  EXPECT_EQ(lines.find("[ostrel] kill switch: "), std::string::npos) << lines;

  // The stop lifts the block and leaves nothing (TearDown compares the
  // whole routing state).
  stop(client);
  running_.clear();
  EXPECT_FALSE(kill_switch_table());
  EXPECT_EQ(testnet::routing_state(ns_), before_);
  EXPECT_TRUE(ping_out_of_uplink(outside));
}

TEST_F(Leak, KillSwitchStaysAfterSigkillUntilTheNextStartSettlesIt) {
  const std::string outside = var("TESTNET_SERVER");
  auto crash = [&](const std::vector<std::string>& options) {
    auto& client = start_ostrel("crash", options);
    EXPECT_FALSE(wait_until_pumping(client).empty());
    const pid_t pid = client.pid();
    client.send_signal(SIGKILL);
    EXPECT_EQ(client.wait(5s), std::optional<int>(128 + SIGKILL));
    running_.clear();
    return pid;
  };

  // Killed: the block holds.
  pid_t crashed = crash({"--internet", "--kill-switch"});
  EXPECT_TRUE(kill_switch_table());
  EXPECT_FALSE(ping_out_of_uplink(outside));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ping_out_of_uplink(outside));

  // A start that asks for the switch again keeps it: no gap.
  {
    auto& next = start_ostrel("again", {"--internet", "--kill-switch"});
    ASSERT_TRUE(next.wait_for_output("[ostrel] joining server", 10s)) << next.output();
    EXPECT_NE(own_lines(next.output()).find("kept the kill switch of pid " + std::to_string(crashed)),
              std::string::npos)
        << next.output();
    EXPECT_FALSE(ping_out_of_uplink(outside));
    ASSERT_FALSE(wait_until_pumping(next).empty());
    EXPECT_FALSE(ping_out_of_uplink(outside));
    crashed = next.pid();
    next.send_signal(SIGKILL);
    EXPECT_EQ(next.wait(5s), std::optional<int>(128 + SIGKILL));
    running_.clear();
  }
  EXPECT_FALSE(ping_out_of_uplink(outside));

  // A start without it removes it, with a line.
  auto& plain = start_ostrel("plain", {});
  ASSERT_FALSE(wait_until_pumping(plain).empty());
  EXPECT_NE(own_lines(plain.output()).find("kill switch"), std::string::npos) << plain.output();
  EXPECT_NE(own_lines(plain.output()).find("(left by pid " + std::to_string(crashed) + ")"),
            std::string::npos)
      << plain.output();
  EXPECT_FALSE(kill_switch_table());
  EXPECT_TRUE(ping_out_of_uplink(outside));
  stop(plain);
  running_.clear();
}

TEST_F(Leak, KillSwitchBlocksIpv6OnTheUplinkToo) {
  // IPv6 on the LAN: the router fd55::1, the client fd55::11, a default
  // route through the router.
  const std::string router = var("TESTNET_ROUTER_NS");
  auto run = [](const std::vector<std::string>& argv) {
    const auto done = testnet::run(argv);
    EXPECT_EQ(done.status, 0) << done.output;
  };
  run({"ip", "-n", router, "-6", "addr", "add", "fd55::1/64", "dev", "br0", "nodad"});
  run({"ip", "-n", ns_, "-6", "addr", "add", "fd55::11/64", "dev", "eth0", "nodad"});
  run({"ip", "-n", ns_, "-6", "route", "add", "default", "via", "fd55::1", "dev", "eth0"});
  AtScopeEnd undo{[&] {
    testnet::run(
        {"ip", "-n", ns_, "-6", "route", "del", "default", "via", "fd55::1", "dev", "eth0"});
    testnet::run({"ip", "-n", ns_, "-6", "addr", "del", "fd55::11/64", "dev", "eth0"});
    testnet::run({"ip", "-n", router, "-6", "addr", "del", "fd55::1/64", "dev", "br0"});
  }};
  ASSERT_TRUE(testnet::ping_until_answered(ns_, "fd55::1", 10s));
  before_ = testnet::routing_state(ns_);

  auto& client = start_ostrel("switch-v6", {"--internet", "--kill-switch"});
  ASSERT_FALSE(wait_until_pumping(client).empty());
  EXPECT_FALSE(ping_out_of_uplink("fd55::1")) << "IPv6 left through the uplink";
  EXPECT_FALSE(ping_out_of_uplink(var("TESTNET_LAN_GATEWAY")));
  EXPECT_FALSE(testnet::ping(ns_, "fd55::1")) << "IPv6 left through its own route";
  EXPECT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 10s));
  stop(client);
  running_.clear();
  EXPECT_TRUE(ping_out_of_uplink("fd55::1"));
  EXPECT_EQ(testnet::routing_state(ns_), before_);
  undo.run();
  undo.run = [] {};
  before_ = testnet::routing_state(ns_);
}

TEST_F(Leak, KillSwitchWithoutFullTunnelIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> env;
    const char* line;
  };
  const Case cases[] = {
      {"option",
       {"--kill-switch"},
       {},
       "Error: the kill switch needs full-tunnel mode (--internet)\n"},
      {"service setting",
       {},
       {"OSTREL_KILL_SWITCH=1"},
       "Error: the kill switch needs full-tunnel mode (--internet)\n"},
      {"a setting that is no switch",
       {"--internet"},
       {"OSTREL_KILL_SWITCH=yes"},
       "Error: OSTREL_KILL_SWITCH must be 1 or 0, not 'yes'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_};
    for (const std::string& word : ostrel_argv("refused", c.options)) argv.push_back(word);
    const auto done = testnet::run(argv, 15s, c.env);
    EXPECT_EQ(done.status, 1) << c.what;
    EXPECT_EQ(done.output, c.line) << c.what;
  }
}

}  // namespace
}  // namespace ostrel
