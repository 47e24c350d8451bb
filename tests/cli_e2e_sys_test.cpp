// The command line end to end, on the local test network (scripts/testnet.sh):
// wireguard-go as the server, the test control server, ostrel in the client
// hosts. Every case checks the client hosts' routing state before and after:
// anything left behind is a failure.
//
// The cases share one network. Each sets the control server up as it needs
// (which also makes the WireGuard server forget earlier clients).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "engine/handshake_gate.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Prints a figure for the record (not an assertion).
void figure(const std::string& text) { std::fprintf(stderr, "[ figure ] %s\n", text.c_str()); }

// The line of `output` that starts with `start`, or "".
std::string line_starting(const std::string& output, const std::string& start) {
  const auto at = output.find(start);
  if (at == std::string::npos) return "";
  return output.substr(at, output.find('\n', at) - at);
}

// The client's own lines; ip(8) writes its complaints ("RTNETLINK answers:
// File exists" for a route the kernel made already) into the same stream.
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

// Runs its function when the scope ends, however it ends.
struct AtScopeEnd {
  std::function<void()> run;
  ~AtScopeEnd() { run(); }
};

// ip(8) as the client sees it (put in place through OSTREL_TEST_IP_PROGRAM,
// see route/ip.hpp): the real one, except that the invocation whose
// arguments hold `arguments` first creates the mark file and sleeps, so that
// a test can send its signal at that very moment. The folder goes when the
// object does.
class SlowIp {
 public:
  SlowIp(const std::string& arguments, int seconds) {
    char dir_template[] = "/tmp/ostrel-e2e-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    const std::string real_ip = testnet::run({"sh", "-c", "command -v ip"}).output;
    std::ofstream wrapper(program());
    wrapper << "#!/bin/sh\n"
            << "case \" $* \" in *\" " << arguments << " \"*) : >" << mark() << "; sleep "
            << seconds << ";; esac\n"
            << "exec " << real_ip.substr(0, real_ip.find('\n')) << " \"$@\"\n";
    wrapper.close();
    chmod(program().c_str(), 0755);
  }
  SlowIp(const SlowIp&) = delete;
  SlowIp& operator=(const SlowIp&) = delete;
  ~SlowIp() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ready() const { return !dir_.empty() && fs::exists(program()); }
  std::string program() const { return dir_ + "/ip"; }
  std::string mark() const { return dir_ + "/mark"; }
  std::string env() const { return "OSTREL_TEST_IP_PROGRAM=" + program(); }

 private:
  std::string dir_;
};

class CliEndToEnd : public testnet::SharedNetworkTest {
 protected:
  void SetUp() override {
    SharedNetworkTest::SetUp();
    if (IsSkipped()) return;
    for (const auto& ns : clients()) before_[ns] = testnet::routing_state(ns);
  }

  void TearDown() override {
    if (net_ == nullptr) return;
    // Clients still running are stopped the way a user would.
    for (auto& client : running_) {
      client->send_signal(SIGTERM);
      if (!client->wait(15s)) ADD_FAILURE() << "a client did not stop:\n" << client->output();
    }
    running_.clear();
    for (const auto& [ns, state] : before_)
      EXPECT_EQ(testnet::routing_state(ns), state) << "left behind in " << ns;
  }

  static std::vector<std::string> clients() {
    return {var("TESTNET_CLIENT1"), var("TESTNET_CLIENT2")};
  }

  // Starts ostrel in a client host; it stays owned by the test (stopped and
  // checked in TearDown unless the test ends it).
  testnet::Process& start_ostrel(const std::string& ns, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, OSTREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = testnet::Process::start(argv, extra_env);
    EXPECT_TRUE(started) << started.error();
    running_.push_back(std::move(*started));
    return *running_.back();
  }

  std::vector<std::string> connect_args(const std::string& name,
                                        const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"-s", var("TESTNET_SERVER"), "-t", var("TESTNET_TOKEN"), "-n",
                                  name};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Waits for the line before the pump and returns the TUN interface's name.
  static std::string wait_until_pumping(testnet::Process& client) {
    EXPECT_TRUE(client.wait_for_output(", udp=:", 20s)) << client.output();
    const std::string line = line_starting(client.output(), "[ostrel] tun=");
    if (line.empty()) return "";
    return line.substr(13, line.find(',') - 13);
  }

  // Stops a client with the signal and returns its output after checking the
  // exit status and the pump's last line.
  static std::string stop(testnet::Process& client, int signal_number) {
    client.send_signal(signal_number);
    const auto status = client.wait(15s);
    EXPECT_EQ(status, std::optional<int>(0)) << client.output();
    EXPECT_TRUE(client.wait_for_output("[ostrel] shutdown\n", 5s)) << client.output();
    return client.output();
  }

  static std::string routes(const std::string& ns, const std::vector<std::string>& what) {
    std::vector<std::string> argv{"ip", "-n", ns};
    argv.insert(argv.end(), what.begin(), what.end());
    return testnet::run(argv).output;
  }

  // Counts the UDP datagrams from `source` that reach the host `ns`
  // (udp_counted), until stop_counting.
  static bool count_udp_from(const std::string& ns, const std::string& source) {
    return testnet::run_in(ns,
                           {"nft",
                            "add table ip ostrel_test; add chain ip ostrel_test in "
                            "{ type filter hook input priority 0; }; add rule ip ostrel_test in "
                            "ip saddr " +
                                source + " meta l4proto udp counter"})
               .status == 0;
  }
  static long udp_counted(const std::string& ns) {
    const std::string listed = testnet::run_in(ns, {"nft", "list table ip ostrel_test"}).output;
    const std::size_t at = listed.find("packets ");
    return at == std::string::npos ? -1 : std::stol(listed.substr(at + 8));
  }
  static void stop_counting(const std::string& ns) {
    testnet::run_in(ns, {"nft", "delete table ip ostrel_test"});
  }

  static std::string server_wg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"wg", "show", "wg0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testnet::run_in(var("TESTNET_SERVER_NS"), argv).output;
  }

  static void set_server_forwarding(bool on) {
    const auto done =
        testnet::run_in(var("TESTNET_SERVER_NS"),
                        {"sysctl", "-qw", std::string("net.ipv4.ip_forward=") + (on ? "1" : "0")});
    ASSERT_EQ(done.status, 0) << done.output;
  }

  std::map<std::string, std::string> before_;
  std::vector<std::unique_ptr<testnet::Process>> running_;
};

// ---------------------------------------------------------------------------
// Split mode

TEST_F(CliEndToEnd, SplitModeReachesTheServerAndRoutesItsNetworks) {
  struct Case {
    std::string what;
    std::string server;                // the server setting given to ostrel
    std::vector<std::string> control;  // control server options
  } cases[] = {
      {"endpoint from the join reply",
       var("TESTNET_SERVER"),
       {"--peer-allowed-ips", "10.77.0.0/24,10.99.0.0/16"}},
      {"endpoint from the server's name",
       var("TESTNET_SERVER_NAME"),
       {"--peer-allowed-ips", "10.77.0.0/24,10.99.0.0/16", "--no-endpoint"}},
  };
  const std::string ns = var("TESTNET_CLIENT1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    const auto start = Clock::now();
    auto& client = start_ostrel(ns, {"-s", c.server, "-t", var("TESTNET_TOKEN"), "-n", "split",
                                     "--vpn-network", "10.98.0.0/16"});
    const std::string tun = wait_until_pumping(client);
    ASSERT_FALSE(tun.empty());
    const auto answered = testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s);
    ASSERT_TRUE(answered) << client.output();
    figure(c.what + ": start to first ping answer " + std::to_string(millis_since(start)) + " ms");

    const std::string output = client.output();
    const std::string key = line_starting(output, "[ostrel] public key: ").substr(21);
    EXPECT_EQ(key.size(), 44u) << output;
    const std::string expected_start =
        "[ostrel] joining server " + c.server +
        "...\n"
        "[ostrel] public key: " +
        key +
        "\n"
        "[ostrel] assigned address: 10.77.0.2/24\n"
        "[ostrel] added route 10.98.0.0/16\n"
        "[ostrel] tun=" +
        tun + ", addr=10.77.0.2/24, endpoint=" + var("TESTNET_ENDPOINT") + ", udp=:0\n";
    EXPECT_EQ(own_lines(output).substr(0, expected_start.size()), expected_start) << output;

    // Own subnet, the server's peer prefixes and the configured network go
    // into the tunnel; nothing else does.
    const std::string table = routes(ns, {"-4", "route", "show"});
    for (const char* prefix : {"10.77.0.0/24", "10.99.0.0/16", "10.98.0.0/16"}) {
      EXPECT_NE(table.find(std::string(prefix) + " dev " + tun), std::string::npos)
          << prefix << " in\n"
          << table;
    }
    EXPECT_NE(table.find("default via " + var("TESTNET_LAN_GATEWAY") + " dev eth0"),
              std::string::npos);
    EXPECT_FALSE(testnet::ping(ns, var("TESTNET_INET_HOST")));
    // The server saw the client arrive from its LAN address.
    EXPECT_NE(server_wg({"endpoints"}).find(key + "\t" + var("TESTNET_CLIENT1_ADDRESS") + ":"),
              std::string::npos)
        << server_wg({"endpoints"});

    stop(client, SIGTERM);
    running_.clear();
    EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind";
  }
}

// The server's prefixes cannot cut the tunnel's own path, take all traffic,
// or take the LAN gateway's address; each decision is one line, and the
// host routes that keep addresses outside go again at the end.
TEST_F(CliEndToEnd, SplitModeServerRoutesCannotCutTheTunnel) {
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string server = var("TESTNET_SERVER");
  const std::string gateway = var("TESTNET_LAN_GATEWAY");
  struct Case {
    std::string what;
    std::string allowed;               // the server's allowed_ips
    std::vector<std::string> lines;    // written by the client
    std::vector<std::string> present;  // in the routing table ("TUN": the interface)
    std::vector<std::string> absent;
  } cases[] = {
      {"a default route",
       "0.0.0.0/0,10.99.0.0/16",
       {"[ostrel] skipped route 0.0.0.0/0 from the server: split mode does not route all "
        "traffic (full-tunnel mode does)\n"},
       {"10.99.0.0/16 dev TUN", "default via " + gateway + " dev eth0"},
       {"default dev TUN"}},
      {"a prefix covering the endpoint and the control server",
       "172.30.0.0/16,10.99.0.0/16",
       {"[ostrel] kept the server endpoint " + server +
        " outside the tunnel: route 172.30.0.0/16 from the server covers it\n"},
       {"172.30.0.0/16 dev TUN", server + " via " + gateway + " dev eth0"},
       {}},
      {"the gateway's own address, and half of the LAN",
       gateway + "/32,192.168.77.0/25",
       {"[ostrel] skipped route " + gateway + "/32 from the server: it is the LAN gateway\n",
        "[ostrel] kept the LAN gateway " + gateway +
            " outside the tunnel: route 192.168.77.0/25 from the server covers it\n"},
       {"192.168.77.0/25 dev TUN", gateway + " dev eth0"},
       {gateway + " dev TUN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control({"--peer-allowed-ips", c.allowed}));
    auto& client = start_ostrel(ns, connect_args("routes"));
    const std::string tun = wait_until_pumping(client);
    ASSERT_FALSE(tun.empty());
    // The tunnel carries traffic, and the server and gateway answer outside it.
    EXPECT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s))
        << client.output();
    EXPECT_TRUE(testnet::ping(ns, server));
    EXPECT_TRUE(testnet::ping(ns, gateway));

    const std::string output = own_lines(client.output());
    for (const auto& line : c.lines)
      EXPECT_NE(output.find(line), std::string::npos) << line << output;
    const std::string table = routes(ns, {"-4", "route", "show"});
    const auto with_tun = [&](std::string text) {
      if (const auto at = text.find("TUN"); at != std::string::npos) text.replace(at, 3, tun);
      return text;
    };
    for (const auto& p : c.present)
      EXPECT_NE(table.find(with_tun(p)), std::string::npos) << with_tun(p) << " in\n" << table;
    for (const auto& a : c.absent)
      EXPECT_EQ(table.find(with_tun(a)), std::string::npos) << with_tun(a) << " in\n" << table;

    stop(client, SIGTERM);
    running_.clear();
    EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind";
  }
}

// The server hands out an address whose own subnet covers its endpoint: the
// kernel routes that subnet into the TUN interface as soon as the address is
// set, and the endpoint must still be reached outside the tunnel.
TEST_F(CliEndToEnd, AssignedSubnetCoveringTheEndpointKeepsTheTunnelUp) {
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string server = var("TESTNET_SERVER");
  ASSERT_TRUE(
      testnet::control({"--network", "172.16.0.0/12", "--peer-allowed-ips", "10.77.0.0/24"}));
  AtScopeEnd control_back{[] { testnet::control({}); }};
  auto& client = start_ostrel(ns, connect_args("wide"));
  const std::string tun = wait_until_pumping(client);
  ASSERT_FALSE(tun.empty());
  const std::string output = own_lines(client.output());
  EXPECT_NE(output.find("[ostrel] kept the server endpoint " + server +
                        " outside the tunnel: route 172.16.0.0/12 from the server covers it\n"),
            std::string::npos)
      << output;
  EXPECT_NE(routes(ns, {"-4", "route", "get", server})
                .find("via " + var("TESTNET_LAN_GATEWAY") + " dev eth0"),
            std::string::npos);
  // Traffic into the tunnel makes the handshake, which needs the endpoint
  // outside it; the server then knows the client at its LAN address.
  testnet::ping(ns, var("TESTNET_SERVER_TUNNEL"), 2);
  const std::string key = line_starting(client.output(), "[ostrel] public key: ").substr(21);
  EXPECT_NE(server_wg({"endpoints"}).find(key + "\t" + var("TESTNET_CLIENT1_ADDRESS") + ":"),
            std::string::npos)
      << server_wg({"endpoints"});
  stop(client, SIGTERM);
  running_.clear();
  EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind";
}

// The client host has IPv6 with a default route; the server offers no IPv6
// network. While the full tunnel is up, no IPv6 packet may leave outside it.
TEST_F(CliEndToEnd, FullTunnelWithoutIpv6OfferSendsNoIpv6Outside) {
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string router = var("TESTNET_ROUTER_NS");
  const std::string outside = "2001:db8:99::1";  // on the router, reached via the IPv6 default
  const std::vector<std::vector<std::string>> scenery{
      {"ip", "-n", router, "addr", "add", "fd99::1/64", "dev", "br0", "nodad"},
      {"ip", "-n", router, "addr", "add", outside + "/128", "dev", "lo"},
      {"ip", "-n", ns, "addr", "add", "fd99::11/64", "dev", "eth0", "nodad"},
      {"ip", "-n", ns, "-6", "route", "add", "default", "via", "fd99::1", "dev", "eth0"},
  };
  for (const auto& step : scenery) ASSERT_EQ(testnet::run(step).status, 0) << step[4];
  AtScopeEnd scenery_back{[&] {
    testnet::run({"ip", "-n", ns, "-6", "route", "del", "default", "via", "fd99::1"});
    testnet::run({"ip", "-n", ns, "addr", "del", "fd99::11/64", "dev", "eth0"});
    testnet::run({"ip", "-n", router, "addr", "del", outside + "/128", "dev", "lo"});
    testnet::run({"ip", "-n", router, "addr", "del", "fd99::1/64", "dev", "br0"});
  }};
  const std::string with_ipv6 = testnet::routing_state(ns);
  ASSERT_TRUE(testnet::ping(ns, outside, 3)) << "the IPv6 path outside does not work";

  ASSERT_TRUE(testnet::control({}));
  auto& client = start_ostrel(ns, connect_args("no-v6-leak", {"--internet"}));
  const std::string tun = wait_until_pumping(client);
  ASSERT_FALSE(tun.empty());
  EXPECT_NE(own_lines(client.output()).find("[ostrel] internet routing enabled (v6=false)\n"),
            std::string::npos)
      << client.output();
  ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_INET_HOST"), 15s));
  const std::string path = routes(ns, {"-6", "route", "get", outside});
  EXPECT_NE(path.find("dev " + tun), std::string::npos) << path;
  EXPECT_FALSE(testnet::ping(ns, outside, 2)) << "IPv6 left outside the tunnel";

  stop(client, SIGTERM);
  running_.clear();
  EXPECT_EQ(testnet::routing_state(ns), with_ipv6) << "left behind";
  EXPECT_TRUE(testnet::ping(ns, outside, 3)) << "IPv6 outside does not work again";
}

// A mesh list whose peer claims every address and the server's tunnel
// address, in full-tunnel mode: the peer gets none of the client's packets
// (its claims are refused, one line says so), while its own address works.
// The same when the join reply also names the whole internet as the VPN's
// network, so that the claims would lie inside it: that network is ignored
// (one line), and neither the name server nor the links' limits come from it.
TEST_F(CliEndToEnd, AHostileMeshListTakesNoneOfTheClientsTraffic) {
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string peer_ns = var("TESTNET_CLIENT2");
  const struct {
    const char* what;
    std::vector<std::string> control;
    std::vector<std::string> lines;  // each somewhere in the client's output
  } cases[] = {
      {"a peer claiming everything",
       {"--mesh", "--mesh-extra-allowed-ips", "0.0.0.0/0," + var("TESTNET_SERVER_TUNNEL") + "/32"},
       {"[ostrel] mesh peer hostile: refused prefix 0.0.0.0/0: it covers every address "
        "(and 1 more refused prefixes in this list)\n"}},
      {"and the reply's network the whole internet",
       {"--mesh", "--claim-network", "0.0.0.0/0", "--mesh-extra-allowed-ips",
        "0.0.0.0/1,128.0.0.0/1," + var("TESTNET_SERVER_TUNNEL") + "/32"},
       {"[ostrel] vpn_network 0.0.0.0/0 ignored: wider than /8\n",
        "[ostrel] mesh peer hostile: refused prefix 0.0.0.0/1: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    AtScopeEnd control_back{[] { testnet::control({}); }};
    auto& hostile = start_ostrel(peer_ns, connect_args("hostile", {"--listen-port", "51900"}));
    ASSERT_FALSE(wait_until_pumping(hostile).empty());
    const std::string assigned = line_starting(hostile.output(), "[ostrel] assigned address: ");
    ASSERT_FALSE(assigned.empty()) << hostile.output();
    const std::string hostile_address = assigned.substr(27, assigned.find('/') - 27);
    // Every datagram from the client's host that reaches the hostile peer's host.
    ASSERT_TRUE(count_udp_from(peer_ns, var("TESTNET_CLIENT1_ADDRESS")));
    AtScopeEnd no_counter{[&] { stop_counting(peer_ns); }};
    const auto datagrams_at_peer = [&] { return udp_counted(peer_ns); };

    auto& client =
        start_ostrel(ns, connect_args("target", {"--internet", "--listen-port", "51900"}));
    ASSERT_FALSE(wait_until_pumping(client).empty());
    ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s))
        << client.output();
    EXPECT_TRUE(testnet::ping(ns, var("TESTNET_SERVER_TUNNEL"), 10));
    ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_INET_HOST"), 15s));
    EXPECT_TRUE(testnet::ping(ns, var("TESTNET_INET_HOST"), 5));
    EXPECT_EQ(datagrams_at_peer(), 0) << "the listed peer was sent the client's packets";
    const std::string lines = own_lines(client.output());
    for (const std::string& line : c.lines) EXPECT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_NE(lines.find("[ostrel] mesh mode over plain HTTP: the peer list is not authenticated"),
              std::string::npos)
        << lines;
    EXPECT_EQ(testnet::routing_state(ns).find("nameserver 0.0.0.1"), std::string::npos);
    // The peer's own address is still its own: the client sends it a
    // handshake directly (the packets go through the server meanwhile).
    EXPECT_TRUE(testnet::ping_until_answered(ns, hostile_address, 15s))
        << client.output() << hostile.output();
    EXPECT_GT(datagrams_at_peer(), 0);
    stop(client, SIGTERM);
    stop(hostile, SIGTERM);
    running_.clear();
  }
}

// Initiations with a valid mac1 for the client's key flood both its sockets
// from another host: the tunnel keeps working, the tunnel socket answers
// none of them (answers there go to the server alone) and the mesh socket
// answers with cookie replies at the per-source rate, not one for one. The
// client's CPU time and the ping loss under floods are bench/flood.sh's.
TEST_F(CliEndToEnd, AnInitiationFloodAtBothSocketsLeavesTheTunnelWorking) {
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string flooder = var("TESTNET_CLIENT2");
  ASSERT_TRUE(testnet::control({"--mesh"}));
  auto& client = start_ostrel(ns, connect_args("flooded", {"--listen-port", "51900"}));
  ASSERT_FALSE(wait_until_pumping(client).empty());
  ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s));
  const std::string key_line = line_starting(client.output(), "[ostrel] public key: ");
  ASSERT_FALSE(key_line.empty()) << client.output();
  const std::string key = key_line.substr(21);
  ASSERT_TRUE(count_udp_from(flooder, var("TESTNET_CLIENT1_ADDRESS")));
  AtScopeEnd no_counter{[&] { stop_counting(flooder); }};

  constexpr int kSeconds = 4;
  std::vector<std::unique_ptr<testnet::Process>> floods;
  for (const char* port : {"51900", "51901"}) {
    auto started =
        testnet::Process::start({"ip", "netns", "exec", flooder, OSTREL_TESTNET_FLOOD, "--to",
                                 var("TESTNET_CLIENT1_ADDRESS") + ":" + port, "--key", key,
                                 "--rate", "50000", "--seconds", std::to_string(kSeconds)});
    ASSERT_TRUE(started) << started.error();
    floods.push_back(std::move(*started));
  }
  const auto pings = testnet::run_in(ns, {"ping", "-n", "-q", "-c", "15", "-i", "0.2", "-W", "1",
                                          var("TESTNET_SERVER_TUNNEL")});
  for (auto& flood : floods) {
    EXPECT_EQ(flood->wait(30s), std::optional<int>(0)) << flood->output();
    figure("flood: " + line_starting(flood->output(), "sent="));
  }
  EXPECT_EQ(pings.status, 0) << "no ping through the server answered during the flood\n"
                             << pings.output;
  figure("ping through the server during the flood: " + line_starting(pings.output, "15 packets"));
  EXPECT_TRUE(testnet::ping(ns, var("TESTNET_SERVER_TUNNEL"), 3)) << client.output();

  const long answers = udp_counted(flooder);
  ASSERT_GE(answers, 0) << "no counter on the flooder's host";
  EXPECT_LE(answers, static_cast<long>(engine::kSourceBurst + engine::kSourceRate * (kSeconds + 2)))
      << "the flood was answered one for one";
}

TEST_F(CliEndToEnd, TunnelFigures) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  auto& client = start_ostrel(ns, connect_args("figures"));
  wait_until_pumping(client);
  ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s));

  const auto pings = testnet::run_in(ns, {"ping", "-n", "-q", "-c", "20", "-i", "0.05",
                                          var("TESTNET_SERVER_TUNNEL")});
  EXPECT_EQ(pings.status, 0) << pings.output;
  figure("20 pings through the tunnel: " + line_starting(pings.output, "20 packets") + "; " +
         line_starting(pings.output, "rtt"));

  auto server = testnet::Process::start({"ip", "netns", "exec", var("TESTNET_SERVER_NS"), "iperf3",
                                         "-s", "-1", "-B", var("TESTNET_SERVER_TUNNEL")});
  ASSERT_TRUE(server) << server.error();
  const auto listening = [&] {
    return !testnet::run({"ss", "-N", var("TESTNET_SERVER_NS"), "-Hltn", "sport = :5201"}).output.empty();
  };
  for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listening()) << (*server)->output();
  const auto sent =
      testnet::run_in(ns, {"iperf3", "-c", var("TESTNET_SERVER_TUNNEL"), "-t", "2", "-f", "m"}, 30s);
  EXPECT_EQ(sent.status, 0) << sent.output;
  figure("iperf3, 2 s, client to server through the tunnel: " +
         line_starting(sent.output.substr(sent.output.find("- - -") + 1), "[  5]"));
  (*server)->wait(10s);

  stop(client, SIGINT);
  figure("server's transfer counters: " + server_wg({"transfer"}));
}

TEST_F(CliEndToEnd, WrongTokenEndsWithStatusOneAndNothingLeft) {
  ASSERT_TRUE(testnet::control({}));
  auto& client = start_ostrel(var("TESTNET_CLIENT1"),
                              {"-s", var("TESTNET_SERVER"), "-t", "not-the-token", "-n", "x"});
  ASSERT_EQ(client.wait(15s), std::optional<int>(1)) << client.output();
  client.wait_for_output_end(5s);
  const std::string output = client.output();
  const std::regex expected(
      "\\[ostrel\\] joining server " + var("TESTNET_SERVER") +
      "\\.\\.\\.\n"
      "\\[ostrel\\] public key: [A-Za-z0-9+/]{43}=\n"
      "\\[ostrel\\] the control server answered the join with HTTP 401 Unauthorized: invalid "
      "token; "
      "check the token\n"
      "\\[ostrel\\] join failed: missing field `address` at line 1 column [0-9]+ "
      "\xe2\x80\x94 \\{\"error\":\"invalid token\"\\}\n");
  EXPECT_TRUE(std::regex_match(output, expected)) << output;
  EXPECT_EQ(server_wg({"peers"}), "");
}

// ---------------------------------------------------------------------------
// Full-tunnel mode

TEST_F(CliEndToEnd, FullTunnelCarriesEverythingAndSigtermRestoresIt) {
  struct Case {
    std::string what;
    std::string server;                // the server setting given to ostrel
    std::vector<std::string> control;  // control server options
    bool ipv6;
  } cases[] = {
      {"IPv4 and IPv6, endpoint from the join reply", var("TESTNET_SERVER"), {"--ipv6"}, true},
      {"IPv4, endpoint from the server's name", var("TESTNET_SERVER_NAME"), {"--no-endpoint"}, false},
  };
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string gateway = var("TESTNET_LAN_GATEWAY");
  const std::string resolver_before = testnet::read_file("/etc/netns/" + ns + "/resolv.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    auto& client =
        start_ostrel(ns, {"-s", c.server, "-t", var("TESTNET_TOKEN"), "-n", "full", "--internet"});
    const std::string tun = wait_until_pumping(client);
    const std::string output = own_lines(client.output());
    EXPECT_EQ(output.find("[ostrel] ipv6 address: fd77::2/64\n") != std::string::npos, c.ipv6)
        << output;
    EXPECT_NE(output.find(std::string("[ostrel] internet routing enabled (v6=") +
                          (c.ipv6 ? "true" : "false") + ")\n"),
              std::string::npos)
        << output;
    // The resolver file names the VPN's name server, and a line says so.
    EXPECT_NE(output.find("[ostrel] DNS through /etc/resolv.conf: 10.77.0.1\n"), std::string::npos)
        << output;

    // The internet host is reachable only through the server, so an answer
    // proves the tunnel carries it.
    const auto start = Clock::now();
    ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_INET_HOST"), 15s)) << client.output();
    figure("full tunnel, " + c.what + ": first answer from the internet host after " +
           std::to_string(millis_since(start)) + " ms");
    EXPECT_EQ(testnet::ping(ns, var("TESTNET_INET_HOST6"), 3), c.ipv6);
    // The server itself stays reachable outside the tunnel, and the LAN too.
    EXPECT_TRUE(testnet::ping(ns, var("TESTNET_SERVER")));
    EXPECT_TRUE(testnet::ping(ns, gateway));

    const std::string v4 = routes(ns, {"-4", "route", "show"});
    for (const std::string& expected : {"0.0.0.0/1 dev " + tun, "128.0.0.0/1 dev " + tun,
                                        var("TESTNET_SERVER") + " via " + gateway + " dev eth0"}) {
      EXPECT_NE(v4.find(expected), std::string::npos) << expected << " in\n" << v4;
    }
    // One host route to the server, however often its address is named.
    EXPECT_EQ(v4.find(var("TESTNET_SERVER") + " via", v4.find(var("TESTNET_SERVER") + " via") + 1),
              std::string::npos)
        << v4;
    const std::string v6 = routes(ns, {"-6", "route", "show"});
    // With or without an IPv6 offer: without one they keep IPv6 from leaving
    // outside the tunnel.
    for (const std::string& expected : {"::/1 dev " + tun, "8000::/1 dev " + tun})
      EXPECT_NE(v6.find(expected), std::string::npos) << expected << " in\n" << v6;
    EXPECT_NE(routes(ns, {"-4", "rule", "show"})
                  .find("from " + var("TESTNET_CLIENT1_ADDRESS") + " lookup 100"),
              std::string::npos);
    EXPECT_NE(routes(ns, {"-4", "route", "show", "table", "100"})
                  .find("default via " + gateway + " dev eth0"),
              std::string::npos);
    // Name resolution points into the VPN; the old file waits in the backup.
    EXPECT_EQ(testnet::run_in(ns, {"cat", "/etc/resolv.conf"}).output, "nameserver 10.77.0.1\n");
    EXPECT_EQ(testnet::read_file("/etc/resolv.conf.vpn-backup"), resolver_before);

    // Further signals during the teardown change nothing.
    client.send_signal(SIGTERM);
    client.send_signal(SIGTERM);
    stop(client, SIGTERM);
    running_.clear();
    EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind";
  }
}

TEST_F(CliEndToEnd, FullTunnelWithoutDefaultRouteStillRunsTheTunnel) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string gateway = var("TESTNET_LAN_GATEWAY");
  // The server stays reachable through a route of its own.
  const std::string server_net = var("TESTNET_SERVER") + "/32";
  ASSERT_EQ(testnet::run({"ip", "-n", ns, "route", "add", server_net, "via", gateway}).status, 0);
  ASSERT_EQ(testnet::run({"ip", "-n", ns, "route", "del", "default"}).status, 0);
  AtScopeEnd default_back{[&] {
    testnet::run({"ip", "-n", ns, "route", "add", "default", "via", gateway, "dev", "eth0"});
    testnet::run({"ip", "-n", ns, "route", "del", server_net, "via", gateway});
  }};
  auto& client = start_ostrel(ns, connect_args("no-gateway", {"--internet"}));
  wait_until_pumping(client);
  EXPECT_NE(client.output().find(
                "[ostrel] internet setup failed: could not detect default gateway\n"),
            std::string::npos)
      << client.output();
  // The tunnel runs with the own subnet routed and nothing else.
  EXPECT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s));
  EXPECT_EQ(routes(ns, {"-4", "route", "show"}).find("0.0.0.0/1"), std::string::npos);
  EXPECT_EQ(testnet::run_in(ns, {"cat", "/etc/resolv.conf"}).output,
            testnet::read_file("/etc/netns/" + ns + "/resolv.conf"));
  EXPECT_EQ(testnet::read_file("/etc/resolv.conf.vpn-backup"), "[missing]");
  stop(client, SIGTERM);
}

TEST_F(CliEndToEnd, BusyListenPortEndsWithStatusOneAfterUndoingFullTunnel) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  auto busy = testnet::udp_socket_bound_in(ns, 51900);
  ASSERT_TRUE(busy) << busy.error();
  auto& client = start_ostrel(ns, connect_args("busy", {"--internet", "--listen-port", "51900"}));
  ASSERT_EQ(client.wait(20s), std::optional<int>(1)) << client.output();
  client.wait_for_output_end(5s);
  const std::string output = own_lines(client.output());
  EXPECT_NE(output.find("[ostrel] internet routing enabled (v6=false)\n"), std::string::npos)
      << output;
  EXPECT_EQ(output.substr(output.rfind("[ostrel] ")),
            "[ostrel] failed to bind UDP: Address already in use (os error 98)\n")
      << output;
  running_.clear();
  // TearDown: the half-size routes, host route, rule, table 100 and the
  // resolver file are back as they were.
}

// ---------------------------------------------------------------------------
// A stop during start-up

TEST_F(CliEndToEnd, SigintDuringStartUpRestoresEverything) {
  const std::string ns = var("TESTNET_CLIENT1");
  // The second half-size route waits two seconds, so that the signal
  // arrives in the middle of the full-tunnel set-up.
  const SlowIp ip("add 128.0.0.0/1", 2);
  ASSERT_TRUE(ip.ready());
  const std::string mark = ip.mark();

  struct Case {
    std::string what;
    std::vector<std::string> control;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    std::function<bool(testnet::Process&)> moment;
  } cases[] = {
      {"while the join waits for the server",
       {"--join-delay-ms", "2000"},
       {},
       {},
       [](testnet::Process& p) { return p.wait_for_output("[ostrel] public key: ", 10s); }},
      {"in the middle of the full-tunnel set-up",
       {},
       {"--internet"},
       {ip.env()},
       [&](testnet::Process&) {
         const auto deadline = Clock::now() + 10s;
         while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
         return fs::exists(mark);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    auto& client = start_ostrel(ns, connect_args("sigint", c.extra_args), c.env);
    ASSERT_TRUE(c.moment(client)) << client.output();
    std::this_thread::sleep_for(200ms);
    client.send_signal(SIGINT);
    const auto status = client.wait(20s);
    ASSERT_TRUE(status) << client.output();
    EXPECT_EQ(*status, 0) << client.output();
    client.wait_for_output_end(5s);
    figure("SIGINT " + c.what + ": output\n" + client.output());
    running_.clear();
    EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind " << c.what;
  }
}

// A stop while the join waits on a control server that never answers, or
// that trickles a byte now and then, ends the program within a second with
// status 0, whichever stop signal it is.
TEST_F(CliEndToEnd, StopDuringAStalledJoinEndsWithinASecond) {
  const std::string ns = var("TESTNET_CLIENT1");
  struct Case {
    const char* what;
    bool trickle;
    int signal;
    bool full_tunnel;
  } cases[] = {
      {"silent server, SIGINT", false, SIGINT, false},
      {"trickling server, SIGTERM, full-tunnel mode", true, SIGTERM, true},
      {"silent server, SIGHUP (terminal closed), full-tunnel mode", false, SIGHUP, true},
      {"trickling server, SIGQUIT", true, SIGQUIT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testnet::StallingServer server(ns, 9190, c.trickle);
    ASSERT_TRUE(server.listening());
    std::vector<std::string> args{"-s", var("TESTNET_CLIENT1_ADDRESS"), "-t", "t", "-n", "stall"};
    if (c.full_tunnel) args.push_back("--internet");
    auto& client = start_ostrel(ns, args);
    const auto deadline = Clock::now() + 10s;
    while (server.accepted() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GT(server.accepted(), 0) << client.output();
    std::this_thread::sleep_for(1500ms);  // the trickle has been going on for a while
    ASSERT_TRUE(client.running()) << client.output();

    const auto signalled = Clock::now();
    client.send_signal(c.signal);
    const auto status = client.wait(1000ms);
    ASSERT_TRUE(status) << "still running a second after the signal\n" << client.output();
    figure(std::string(c.what) + ": ended " + std::to_string(millis_since(signalled)) +
           " ms after the signal");
    EXPECT_EQ(*status, 0) << client.output();
    client.wait_for_output_end(5s);
    EXPECT_EQ(own_lines(client.output()).substr(own_lines(client.output()).rfind("[ostrel] ")),
              "[ostrel] shutdown\n");
    running_.clear();
    EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind";
  }
}

// ---------------------------------------------------------------------------
// Crash recovery

// A client killed in full-tunnel mode leaves its routes, rule, table-100
// route and resolver file behind; the next start puts them back before it
// does anything else, even when that start then fails to join.
TEST_F(CliEndToEnd, SigkillInFullTunnelIsRepairedByTheNextStartEvenIfItFails) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  auto& client = start_ostrel(ns, connect_args("crash", {"--internet"}));
  ASSERT_FALSE(wait_until_pumping(client).empty());
  const pid_t crashed = client.pid();
  client.send_signal(SIGKILL);
  ASSERT_EQ(client.wait(5s), std::optional<int>(128 + SIGKILL));
  running_.clear();
  const std::string left = testnet::routing_state(ns);
  EXPECT_NE(left, before_[ns]);
  EXPECT_NE(left.find("nameserver 10.77.0.1"), std::string::npos) << left;
  EXPECT_NE(left.find("connection-" + std::to_string(crashed) + ".record"), std::string::npos)
      << left;

  auto& next = start_ostrel(ns, {"-s", var("TESTNET_SERVER"), "-t", "not-the-token", "-n", "after"});
  ASSERT_EQ(next.wait(15s), std::optional<int>(1)) << next.output();
  next.wait_for_output_end(5s);
  const std::string output = own_lines(next.output());
  EXPECT_EQ(output.substr(0, output.find('\n') + 1),
            "[ostrel] repaired what an earlier run left behind: restored /etc/resolv.conf, "
            "host route " +
                var("TESTNET_SERVER") + ", rule from " + var("TESTNET_CLIENT1_ADDRESS") +
                ", table-100 route (left by pid " + std::to_string(crashed) + ")\n")
      << output;
  EXPECT_NE(output.find("join failed"), std::string::npos) << output;
  running_.clear();
  // TearDown: everything as before the first start.
}

// Ctrl-C pressed again and again during the teardown reaches the whole
// foreground process group: the program's ip(8) commands, in groups of
// their own, still finish, and nothing stays behind.
TEST_F(CliEndToEnd, SigintBurstToTheProcessGroupDuringTeardownLeavesNothing) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  // The teardown's first route deletion takes a second, so that the signals
  // arrive while it runs.
  const SlowIp ip("del 0.0.0.0/1", 1);
  ASSERT_TRUE(ip.ready());
  const std::string mark = ip.mark();

  // setsid makes the client the leader of its own process group, as a shell
  // does for a foreground job.
  std::vector<std::string> argv{"setsid", "ip", "netns", "exec", ns, OSTREL_BINARY};
  for (const std::string& a : connect_args("burst", {"--internet"})) argv.push_back(a);
  auto started = testnet::Process::start(argv, {ip.env()});
  ASSERT_TRUE(started) << started.error();
  auto& client = **started;
  ASSERT_FALSE(wait_until_pumping(client).empty());
  const pid_t group = client.pid();
  ASSERT_EQ(getpgid(group), group);

  ::kill(-group, SIGINT);
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark)) << client.output();
  for (int i = 0; i < 20; ++i) {
    ::kill(-group, SIGINT);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(client.wait(15s), std::optional<int>(0)) << client.output();
  client.wait_for_output_end(5s);
  EXPECT_EQ(testnet::routing_state(ns), before_[ns]) << "left behind\n" << client.output();
}

// ---------------------------------------------------------------------------
// Mesh mode

TEST_F(CliEndToEnd, MeshClientsTalkDirectlyFollowMovesAndLearnLatePeers) {
  ASSERT_TRUE(testnet::control({"--mesh"}));
  const std::string a_ns = var("TESTNET_CLIENT1");
  const std::string b_ns = var("TESTNET_CLIENT2");
  const std::string a_tunnel = "10.77.0.2";
  const std::string b_tunnel = "10.77.0.3";
  // Without forwarding on the server, packets between clients can only
  // travel directly.
  set_server_forwarding(false);
  AtScopeEnd forwarding_back{[] { set_server_forwarding(true); }};

  auto& a = start_ostrel(a_ns, connect_args("mesh-a", {"--listen-port", "51900"}));
  ASSERT_TRUE(a.wait_for_output("[ostrel] mesh mode enabled, port=51901, peers=0\n", 20s))
      << a.output();
  const auto a_started = Clock::now();
  ASSERT_TRUE(testnet::ping_until_answered(a_ns, var("TESTNET_SERVER_TUNNEL"), 15s));

  // B joins later: its join reply lists A (with A's mesh endpoint, which the
  // server knows from A's tunnel traffic), but A learns of B only with its
  // refresh 30 seconds after it started.
  auto& b = start_ostrel(b_ns, connect_args("mesh-b", {"--listen-port", "51900"}));
  ASSERT_TRUE(b.wait_for_output("[ostrel] mesh mode enabled, port=51901, peers=1\n", 20s))
      << b.output();
  ASSERT_TRUE(testnet::ping_until_answered(b_ns, var("TESTNET_SERVER_TUNNEL"), 15s));
  ASSERT_LT(millis_since(a_started), 25'000) << "too slow to see A before its refresh";
  EXPECT_FALSE(testnet::ping(a_ns, b_tunnel)) << "A reached B before it could know B";
  EXPECT_FALSE(testnet::ping(b_ns, a_tunnel)) << "A answered B before it could know B";

  const auto learned = testnet::ping_until_answered(a_ns, b_tunnel, 45s);
  ASSERT_TRUE(learned) << a.output() << b.output();
  figure("mesh: A first reached B " + std::to_string(millis_since(a_started)) +
         " ms after A started (refresh every 30 s)");
  EXPECT_GE(millis_since(a_started), 25'000);
  EXPECT_TRUE(testnet::ping(b_ns, a_tunnel, 3));
  const auto pings = testnet::run_in(a_ns, {"ping", "-n", "-q", "-c", "10", "-i", "0.1", b_tunnel});
  figure("mesh: 10 pings A to B directly: " + line_starting(pings.output, "10 packets") + "; " +
         line_starting(pings.output, "rtt"));

  // B moves to another LAN address. Its next packets to A come from there;
  // A takes the new endpoint from them and answers there, and later sends
  // there on its own.
  const std::string b_old = var("TESTNET_CLIENT2_ADDRESS");
  const std::string b_new = "192.168.77.42";
  auto move_b = [&](const std::string& from, const std::string& to) {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"addr", "del", from + "/24", "dev", "eth0"},
          std::vector<std::string>{"addr", "add", to + "/24", "dev", "eth0"},
          std::vector<std::string>{"route", "replace", "default", "via", var("TESTNET_LAN_GATEWAY"),
                                   "dev", "eth0"}}) {
      std::vector<std::string> argv{"ip", "-n", b_ns};
      argv.insert(argv.end(), step.begin(), step.end());
      const auto done = testnet::run(argv);
      EXPECT_EQ(done.status, 0) << done.output;
    }
  };
  move_b(b_old, b_new);
  AtScopeEnd b_back{[&] {
    // B's client is stopped first, so that its host is as before when
    // TearDown compares.
    stop(b, SIGTERM);
    move_b(b_new, b_old);
  }};
  EXPECT_FALSE(testnet::ping(a_ns, b_old));
  const auto moved = testnet::ping_until_answered(b_ns, a_tunnel, 10s);
  EXPECT_TRUE(moved) << "A did not answer B at its new address";
  EXPECT_TRUE(testnet::ping(a_ns, b_tunnel, 3)) << "A does not follow B to its new address";
  const std::string a_neighbours = routes(a_ns, {"neigh", "show", "dev", "eth0"});
  EXPECT_NE(a_neighbours.find(b_new), std::string::npos) << a_neighbours;

  stop(a, SIGTERM);
}

// ---------------------------------------------------------------------------
// The server restarting

TEST_F(CliEndToEnd, ServerRestartIsSurvived) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  auto& client = start_ostrel(ns, connect_args("restart"));
  wait_until_pumping(client);
  ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 15s));

  ASSERT_TRUE(testnet::restart_wireguard());
  const auto restarted = Clock::now();
  // The new server process has no session with the client; the client's
  // engine starts a new handshake when its packets get no answer.
  const auto resumed = testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 60s);
  ASSERT_TRUE(resumed) << client.output();
  figure("server restart: traffic resumed " + std::to_string(millis_since(restarted)) +
         " ms after the new wireguard-go came up");
  EXPECT_TRUE(testnet::ping(ns, var("TESTNET_SERVER_TUNNEL"), 3));
  EXPECT_TRUE(client.running());
  stop(client, SIGTERM);
  running_.clear();
}

}  // namespace
}  // namespace ostrel
