// Staying joined, end to end on the local test network (scripts/testnet.sh):
// a running ostrel whose server forgets it, or comes back with a new key,
// joins again with a fresh key pair and its traffic flows again; a stop
// during a back-off wait or during a rejoin's join is prompt. Every case
// checks the client host's routing state before and after: anything left
// behind is a failure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Prints a figure for the record (not an assertion).
void figure(const std::string& text) { std::fprintf(stderr, "[ figure ] %s\n", text.c_str()); }

// Every value of the lines of `output` that start with `start`, in order.
std::vector<std::string> values_after(const std::string& output, const std::string& start) {
  std::vector<std::string> values;
  for (std::size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    const std::size_t from = at + start.size();
    values.push_back(output.substr(from, output.find('\n', from) - from));
  }
  return values;
}

struct AtScopeEnd {
  std::function<void()> run;
  ~AtScopeEnd() { run(); }
};

class Rejoin : public testnet::SharedNetworkTest {
 protected:
  void SetUp() override {
    SharedNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns_ = var("TESTNET_CLIENT1");
    // A network that forgets every earlier client, as each case starts.
    ASSERT_TRUE(testnet::control({}));
    before_ = testnet::routing_state(ns_);
  }

  void TearDown() override {
    if (net_ == nullptr) return;
    pinger_.reset();
    if (client_) {
      client_->send_signal(SIGTERM);
      if (!client_->wait(15s)) ADD_FAILURE() << "the client did not stop:\n" << client_->output();
      client_.reset();
    }
    EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind in " << ns_;
  }

  // Starts ostrel in client 1 and waits until traffic flows through the
  // tunnel; returns the first public key.
  std::string start_connected(const std::vector<std::string>& more) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  ns_,
                                  OSTREL_BINARY,
                                  "-s",
                                  var("TESTNET_SERVER"),
                                  "-t",
                                  var("TESTNET_TOKEN"),
                                  "-n",
                                  "rejoin"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto started = testnet::Process::start(argv);
    EXPECT_TRUE(started) << started.error();
    if (!started) return "";
    client_ = std::move(*started);
    EXPECT_TRUE(client_->wait_for_output(", udp=:", 20s)) << client_->output();
    EXPECT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 20s))
        << client_->output();
    const auto keys = values_after(client_->output(), "[ostrel] public key: ");
    EXPECT_EQ(keys.size(), 1u) << client_->output();
    return keys.empty() ? "" : keys.front();
  }

  // Traffic that asks for a handshake once the session is gone.
  void keep_pinging() {
    auto started = testnet::Process::start(
        {"ip", "netns", "exec", ns_, "ping", "-i", "0.5", "-W", "1", var("TESTNET_SERVER_TUNNEL")});
    ASSERT_TRUE(started) << started.error();
    pinger_ = std::move(*started);
  }

  // Stops the client and checks that it went within the time limit with
  // status 0 and its last line.
  void stop_promptly(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    client_->send_signal(SIGTERM);
    const auto status = client_->wait(15s);
    const long long took = millis_since(start);
    EXPECT_EQ(status, std::optional<int>(0)) << client_->output();
    EXPECT_LE(took, limit.count()) << client_->output();
    EXPECT_TRUE(client_->wait_for_output("[ostrel] shutdown\n", 5s)) << client_->output();
    figure("stop to exit " + std::to_string(took) + " ms");
    client_.reset();
  }

  std::string status_json() {
    return testnet::run({"ip", "netns", "exec", ns_, OSTREL_BINARY, "--status", "--json"}, 20s).output;
  }

  static std::string server_peers() {
    return testnet::run_in(var("TESTNET_SERVER_NS"), {"wg", "show", "wg0", "peers"}).output;
  }

  std::string ns_;
  std::string before_;
  std::unique_ptr<testnet::Process> client_;
  std::unique_ptr<testnet::Process> pinger_;
};

// The server loses the client's peer (full-tunnel mode: the routes and the
// resolver stay while the rejoin runs), or restarts with a new key pair
// (split mode): traffic comes back through a new join with a new key.
TEST_F(Rejoin, TrafficComesBackWithANewKey) {
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::vector<std::string> control;  // control server options
    bool new_server_key;               // else: the server's peer for our key is removed
  } cases[] = {
      {"the server forgets the client, full tunnel", {"--internet"}, {}, false},
      {"the server restarts with a new key, split mode", {}, {}, true},
      {"the server forgets the client, mesh mode", {}, {"--mesh"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    const std::string first_key = start_connected(c.options);
    ASSERT_FALSE(first_key.empty());
    const auto event = Clock::now();
    if (c.new_server_key) {
      ASSERT_TRUE(testnet::restart_wireguard(true));
    } else {
      const auto removed = testnet::run_in(var("TESTNET_SERVER_NS"),
                                           {"wg", "set", "wg0", "peer", first_key, "remove"});
      ASSERT_EQ(removed.status, 0) << removed.output;
    }
    const auto back = testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 120s);
    ASSERT_TRUE(back) << client_->output();
    figure(c.what + ": event to traffic back " + std::to_string(millis_since(event)) + " ms");

    const std::string output = client_->output();
    EXPECT_NE(output.find("[ostrel] server session lost: no answer for 25 s; joining again\n"),
              std::string::npos)
        << output;
    const auto rejoined = values_after(output, "[ostrel] rejoined: public key ");
    ASSERT_EQ(rejoined.size(), 1u) << output;
    const std::string new_key = rejoined.front().substr(0, 44);
    EXPECT_NE(new_key, first_key);
    EXPECT_NE(server_peers().find(new_key), std::string::npos) << server_peers();
    EXPECT_NE(status_json().find("\"connected\""), std::string::npos) << status_json();
    // Routes the kernel made (the own subnet, at the start and after the
    // address changed) are not added again.
    EXPECT_EQ(output.find("RTNETLINK answers"), std::string::npos) << output;
    if (!c.control.empty()) {
      // Mesh mode comes back for the new key: its peer list applied again.
      EXPECT_EQ(values_after(output, "[ostrel] mesh mode enabled, port=").size(), 2u) << output;
    }
    if (c.options.empty()) {
      client_->send_signal(SIGTERM);
      EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
      client_.reset();
      EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
      continue;
    }
    // Full tunnel stayed up throughout and still carries everything.
    const std::string table = testnet::run({"ip", "-n", ns_, "-4", "route", "show"}).output;
    EXPECT_NE(table.find("0.0.0.0/1 dev"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev"), std::string::npos) << table;
    EXPECT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 10s)) << output;

    client_->send_signal(SIGTERM);
    EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
    client_.reset();
    EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
  }
}

// Joins that fail are retried with growing waits, one line each, while the
// status says "reconnecting"; a stop during such a wait ends the client
// within a second with status 0.
TEST_F(Rejoin, StopDuringBackOffWaitIsPrompt) {
  const std::string key = start_connected({});
  ASSERT_FALSE(key.empty());
  // The control API refuses connections from now on.
  const std::string server_ns = var("TESTNET_SERVER_NS");
  const auto blocked =
      testnet::run_in(server_ns,
                      {"nft",
                       "add table inet rejoin_test; add chain inet rejoin_test input "
                       "{ type filter hook input priority 0; policy accept; }; "
                       "add rule inet rejoin_test input tcp dport 9190 reject with tcp reset"});
  ASSERT_EQ(blocked.status, 0) << blocked.output;
  AtScopeEnd unblock{[&] { testnet::run_in(server_ns, {"nft", "delete table inet rejoin_test"}); }};
  ASSERT_EQ(testnet::run_in(server_ns, {"wg", "set", "wg0", "peer", key, "remove"}).status, 0);
  keep_pinging();

  ASSERT_TRUE(client_->wait_for_output("[ostrel] rejoin attempt 3 failed: ", 120s))
      << client_->output();
  const std::string output = client_->output();
  // One line per attempt, with waits of about 1 s, 2 s and 4 s.
  const auto failures = values_after(output, "[ostrel] rejoin attempt ");
  ASSERT_GE(failures.size(), 3u) << output;
  const double expected[] = {1.0, 2.0, 4.0};
  for (int i = 0; i < 3; ++i) {
    const auto at = failures[i].rfind("; next attempt in ");
    ASSERT_NE(at, std::string::npos) << failures[i];
    const double wait = std::stod(failures[i].substr(at + 18));
    EXPECT_GE(wait, expected[i] * 0.8 - 0.05) << failures[i];
    EXPECT_LE(wait, expected[i] * 1.2 + 0.05) << failures[i];
  }
  EXPECT_NE(status_json().find("\"reconnecting\""), std::string::npos) << status_json();
  // Mid-wait: the fourth attempt is about 8 s away.
  std::this_thread::sleep_for(1s);
  stop_promptly(1500ms);
}

// A stop while a rejoin's join waits for the control server's answer.
TEST_F(Rejoin, StopDuringRejoinJoinIsPrompt) {
  start_connected({});
  // Restarting the control server forgets our peer; its joins now take 30 s.
  ASSERT_TRUE(testnet::control({"--join-delay-ms", "30000"}));
  keep_pinging();
  ASSERT_TRUE(client_->wait_for_output("[ostrel] server session lost: ", 90s)) << client_->output();
  std::this_thread::sleep_for(2s);  // well inside the join
  EXPECT_NE(status_json().find("\"reconnecting\""), std::string::npos) << status_json();
  EXPECT_EQ(client_->output().find("[ostrel] rejoin"), std::string::npos) << client_->output();
  stop_promptly(1500ms);
}

// A client killed (SIGKILL) while it joins again in full-tunnel mode leaves
// its routes and resolver file; the next start repairs them, and its own stop
// leaves nothing.
TEST_F(Rejoin, KilledDuringARejoinTheNextStartRepairs) {
  start_connected({"--internet"});
  ASSERT_TRUE(testnet::control({"--join-delay-ms", "30000"}));
  keep_pinging();
  ASSERT_TRUE(client_->wait_for_output("[ostrel] server session lost: ", 90s)) << client_->output();
  std::this_thread::sleep_for(1s);
  client_->send_signal(SIGKILL);
  EXPECT_EQ(client_->wait(15s), std::optional<int>(128 + SIGKILL));
  client_.reset();
  pinger_.reset();
  EXPECT_NE(testnet::routing_state(ns_), before_) << "the killed client changed nothing?";

  ASSERT_TRUE(testnet::control({}));
  start_connected({"--internet"});
  EXPECT_NE(client_->output().find("[ostrel] repaired what an earlier run left behind: "),
            std::string::npos)
      << client_->output();
  client_->send_signal(SIGTERM);
  EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
  client_.reset();
}

// A second uplink for client 1: eth1 to the router, which forwards it like
// the LAN; with IPv4 (192.168.78.11/24, gateway 192.168.78.1), IPv6
// (fd79::11/64, gateway fd79::1) or both. switch_over() takes eth0 down (the
// kernel drops every route through it) and makes eth1 the default of its
// families; the owner puts everything back as it was.
struct UplinkFamilies {
  bool v4 = true;
  bool v6 = false;
};
class SecondUplink {
 public:
  using Families = UplinkFamilies;
  SecondUplink(const std::string& client_ns, const std::string& router_ns, std::string lan_gateway,
               Families families = {})
      : client_(client_ns),
        router_(router_ns),
        lan_gateway_(std::move(lan_gateway)),
        families_(families) {
    std::vector<std::vector<std::string>> steps{
        {"ip", "-n", client_, "link", "add", "eth1", "type", "veth", "peer", "name", "uplink2",
         "netns", router_},
        {"ip", "-n", client_, "link", "set", "eth1", "up"},
        {"ip", "-n", router_, "link", "set", "uplink2", "up"}};
    if (families_.v4) {
      steps.push_back({"ip", "-n", client_, "addr", "add", "192.168.78.11/24", "dev", "eth1"});
      steps.push_back({"ip", "-n", router_, "addr", "add", "192.168.78.1/24", "dev", "uplink2"});
    }
    if (families_.v6) {
      steps.push_back(
          {"ip", "-n", client_, "-6", "addr", "add", "fd79::11/64", "dev", "eth1", "nodad"});
      steps.push_back(
          {"ip", "-n", router_, "-6", "addr", "add", "fd79::1/64", "dev", "uplink2", "nodad"});
    }
    for (const auto& step : steps) {
      const auto done = testnet::run(step);
      EXPECT_EQ(done.status, 0) << done.output;
      if (done.status != 0) return;
    }
    ready_ = true;
  }
  ~SecondUplink() {
    testnet::run({"ip", "-n", client_, "link", "del", "eth1"});
    testnet::run({"ip", "-n", client_, "link", "set", "eth0", "up"});
    testnet::run(
        {"ip", "-n", client_, "route", "replace", "default", "via", lan_gateway_, "dev", "eth0"});
  }
  bool ready() const { return ready_; }
  // Without a gap: the new default routes first (preferred), then the old
  // link down, as a laptop that found a better network. With one: the old
  // link down, offline for the gap, then the new default routes.
  void switch_over(std::chrono::milliseconds gap) {
    std::vector<std::vector<std::string>> routes;
    if (families_.v4) {
      routes.push_back({"ip", "-n", client_, "route", "add", "default", "via", "192.168.78.1",
                        "dev", "eth1", "metric", "10"});
    }
    if (families_.v6) {
      routes.push_back({"ip", "-n", client_, "-6", "route", "add", "default", "via", "fd79::1",
                        "dev", "eth1", "metric", "10"});
    }
    const auto add_routes = [&] {
      for (const auto& route : routes) EXPECT_EQ(testnet::run(route).status, 0);
    };
    if (gap == std::chrono::milliseconds::zero()) add_routes();
    EXPECT_EQ(testnet::run({"ip", "-n", client_, "link", "set", "eth0", "down"}).status, 0);
    if (gap == std::chrono::milliseconds::zero()) return;
    std::this_thread::sleep_for(gap);
    add_routes();
  }

 private:
  std::string client_, router_, lan_gateway_;
  Families families_;
  bool ready_ = false;
};

// IPv6 on the test network for client 1: the LAN (client fd76::11, router
// fd76::1 on br0) and the router's link to the server (router fd75::1,
// server fd75::2), each side with its IPv6 default route, so that the
// WireGuard server answers at [fd75::2]:51820. The owner takes it away
// again (the client's part may have gone with eth0 already).
class LanIpv6 {
 public:
  LanIpv6(const std::string& client_ns, const std::string& router_ns, const std::string& server_ns)
      : client_(client_ns), router_(router_ns), server_(server_ns) {
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", router_, "-6", "addr", "add", "fd76::1/64", "dev", "br0", "nodad"},
             {"ip", "-n", router_, "-6", "addr", "add", "fd75::1/64", "dev", "wan0", "nodad"},
             {"ip", "netns", "exec", router_, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"},
             {"ip", "-n", server_, "-6", "addr", "add", "fd75::2/64", "dev", "eth0", "nodad"},
             {"ip", "-n", server_, "-6", "route", "add", "default", "via", "fd75::1"},
             {"ip", "-n", client_, "-6", "addr", "add", "fd76::11/64", "dev", "eth0", "nodad"},
             {"ip", "-n", client_, "-6", "route", "add", "default", "via", "fd76::1"}}) {
      const auto done = testnet::run(step);
      EXPECT_EQ(done.status, 0) << done.output;
      if (done.status != 0) return;
    }
    ready_ = true;
  }
  ~LanIpv6() {
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", client_, "-6", "route", "del", "default", "via", "fd76::1"},
             {"ip", "-n", client_, "-6", "addr", "del", "fd76::11/64", "dev", "eth0"},
             {"ip", "-n", server_, "-6", "route", "del", "default", "via", "fd75::1"},
             {"ip", "-n", server_, "-6", "addr", "del", "fd75::2/64", "dev", "eth0"},
             {"ip", "netns", "exec", router_, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=0"},
             {"ip", "-n", router_, "-6", "addr", "del", "fd75::1/64", "dev", "wan0"},
             {"ip", "-n", router_, "-6", "addr", "del", "fd76::1/64", "dev", "br0"}}) {
      testnet::run(step);
    }
  }
  bool ready() const { return ready_; }

 private:
  std::string client_, router_, server_;
  bool ready_ = false;
};

// The uplink changes under a running connection: the host routes that keep
// the server outside the tunnel (full tunnel; split mode when a server
// prefix covers the server), table 100's default and the LAN-source rule
// follow to the new path, nothing stays on the old one, and traffic comes
// back; also after a while with no path at all. At the stop nothing is left
// and ip(8) complains about nothing.
TEST_F(Rejoin, UplinkChangesAreFollowed) {
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::vector<std::string> control;
    std::chrono::milliseconds offline;
  } cases[] = {
      {"full tunnel", {"--internet"}, {}, 0ms},
      {"split mode, the server's prefix covers it",
       {},
       {"--peer-allowed-ips", "10.77.0.0/24,172.30.0.0/16"},
       0ms},
      {"full tunnel, offline for a while", {"--internet"}, {}, 8000ms},
  };
  const std::string server = var("TESTNET_SERVER");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control(c.control));
    {
      SecondUplink uplink(ns_, var("TESTNET_ROUTER_NS"), var("TESTNET_LAN_GATEWAY"));
      ASSERT_TRUE(uplink.ready());
      ASSERT_FALSE(start_connected(c.options).empty());
      const std::string kept = testnet::run({"ip", "-n", ns_, "route", "show", server}).output;
      EXPECT_NE(kept.find("via " + var("TESTNET_LAN_GATEWAY") + " dev eth0"), std::string::npos)
          << kept;

      const auto event = Clock::now();
      uplink.switch_over(c.offline);
      const auto back = testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 30s);
      ASSERT_TRUE(back) << client_->output();
      figure("uplink change, " + c.what + ": path back to traffic back " +
             std::to_string(millis_since(event) - c.offline.count()) + " ms");
      const std::string output = client_->output();
      if (c.offline > 0ms) {
        EXPECT_NE(output.find("[ostrel] no network path: waiting for one\n"
                              "[ostrel] network path back: via 192.168.78.1 dev eth1\n"),
                  std::string::npos)
            << output;
      } else {
        EXPECT_NE(output.find("[ostrel] network path changed: via 192.168.78.1 dev eth1\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("[ostrel] no network path"), std::string::npos) << output;
      }
      // The server's host route is on the new path, none on the old.
      const std::string table = testnet::run({"ip", "-n", ns_, "route", "show", server}).output;
      EXPECT_NE(table.find(server + " via 192.168.78.1 dev eth1"), std::string::npos) << table;
      EXPECT_EQ(table.find("eth0"), std::string::npos) << table;
      if (!c.options.empty()) {
        const std::string table100 =
            testnet::run({"ip", "-n", ns_, "route", "show", "table", "100"}).output;
        EXPECT_NE(table100.find("default via 192.168.78.1 dev eth1"), std::string::npos) << table100;
        EXPECT_EQ(table100.find("192.168.77."), std::string::npos) << table100;
        const std::string rules = testnet::run({"ip", "-n", ns_, "rule", "show"}).output;
        EXPECT_NE(rules.find("from 192.168.78.11 lookup 100"), std::string::npos) << rules;
        EXPECT_EQ(rules.find("from 192.168.77."), std::string::npos) << rules;
        EXPECT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 10s)) << output;
      }
      EXPECT_EQ(output.find("server session lost"), std::string::npos) << output;

      client_->send_signal(SIGTERM);
      EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
      EXPECT_EQ(client_->output().find("RTNETLINK answers"), std::string::npos) << client_->output();
      client_.reset();
    }
    EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
  }
}

// An IPv6 server endpoint: its path is IPv6's default route. When the
// uplink changes, the kept host route to the endpoint follows to the new
// IPv6 gateway (none stays on the old link), and an uplink with IPv6 alone
// is a path, not "offline": traffic comes back without a rejoin.
TEST_F(Rejoin, UplinkChangesAreFollowedForAnIpv6Endpoint) {
  struct Case {
    std::string what;
    std::vector<std::string> options;
    SecondUplink::Families uplink;
  } cases[] = {
      {"full tunnel, an uplink with both families", {"--internet"}, {.v4 = true, .v6 = true}},
      {"full tunnel, an uplink with IPv6 alone", {"--internet"}, {.v4 = false, .v6 = true}},
      {"split mode, an uplink with IPv6 alone", {}, {.v4 = false, .v6 = true}},
  };
  const std::string endpoint = "fd75::2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control({"--endpoint", "[" + endpoint + "]:51820"}));
    {
      LanIpv6 lan(ns_, var("TESTNET_ROUTER_NS"), var("TESTNET_SERVER_NS"));
      ASSERT_TRUE(lan.ready());
      SecondUplink uplink(ns_, var("TESTNET_ROUTER_NS"), var("TESTNET_LAN_GATEWAY"), c.uplink);
      ASSERT_TRUE(uplink.ready());
      ASSERT_FALSE(start_connected(c.options).empty());
      ASSERT_NE(client_->output().find("endpoint=[" + endpoint + "]:51820"), std::string::npos)
          << client_->output();
      const bool full = !c.options.empty();
      const auto kept = [&] {
        return testnet::run({"ip", "-n", ns_, "-6", "route", "show", endpoint}).output;
      };
      if (full) {
        EXPECT_NE(kept().find("via fd76::1 dev eth0"), std::string::npos) << kept();
      }

      const auto event = Clock::now();
      uplink.switch_over(0ms);
      const auto back = testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 30s);
      ASSERT_TRUE(back) << client_->output();
      figure("uplink change, IPv6 endpoint, " + c.what + ": event to traffic back " +
             std::to_string(millis_since(event)) + " ms");
      const std::string output = client_->output();
      EXPECT_NE(output.find("[ostrel] network path changed: via fd79::1 dev eth1\n"), std::string::npos)
          << output;
      EXPECT_EQ(output.find("[ostrel] no network path"), std::string::npos) << output;
      EXPECT_EQ(output.find("server session lost"), std::string::npos) << output;
      if (full) {
        EXPECT_NE(kept().find(endpoint + " via fd79::1 dev eth1"), std::string::npos) << kept();
        EXPECT_EQ(kept().find("eth0"), std::string::npos) << kept();
        // Nothing of ours stays on the old link, in either family.
        for (const char* family : {"-4", "-6"}) {
          const std::string all =
              testnet::run({"ip", "-n", ns_, family, "route", "show", "table", "main"}).output;
          EXPECT_EQ(all.find("eth0"), std::string::npos) << all;
        }
        const std::string table100 =
            testnet::run({"ip", "-n", ns_, "route", "show", "table", "100"}).output;
        const std::string rules = testnet::run({"ip", "-n", ns_, "rule", "show"}).output;
        if (c.uplink.v4) {
          EXPECT_NE(table100.find("default via 192.168.78.1 dev eth1"), std::string::npos)
              << table100;
          EXPECT_NE(rules.find("from 192.168.78.11 lookup 100"), std::string::npos) << rules;
        } else {
          // No IPv4 path: nothing to keep on it.
          EXPECT_EQ(table100, "") << table100;
          EXPECT_EQ(rules.find("lookup 100"), std::string::npos) << rules;
        }
        EXPECT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_INET_HOST"), 10s)) << output;
      }

      client_->send_signal(SIGTERM);
      EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
      EXPECT_EQ(client_->output().find("RTNETLINK answers"), std::string::npos) << client_->output();
      client_.reset();
    }
    EXPECT_EQ(testnet::routing_state(ns_), before_) << "left behind";
  }
}

// A client without a default route: the server is reached through a
// static route via the LAN's router, or on the LAN itself (an on-link
// route, the router answering ARP for the server's address). That is a
// path: no "no network path" line while traffic flows, and when the server
// forgets the client it joins again and traffic comes back.
TEST_F(Rejoin, WithoutADefaultRouteTheServersRouteIsThePath) {
  struct Case {
    std::string what;
    std::vector<std::string> route;  // after "ip -n {client} route add {server}/32"
  } cases[] = {
      {"a static route to the server", {"via", var("TESTNET_LAN_GATEWAY"), "dev", "eth0"}},
      {"the server on the LAN", {"dev", "eth0"}},
  };
  const std::string server = var("TESTNET_SERVER");
  const std::string router = var("TESTNET_ROUTER_NS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testnet::control({}));
    std::vector<std::string> add{"ip", "-n", ns_, "route", "add", server + "/32"};
    add.insert(add.end(), c.route.begin(), c.route.end());
    AtScopeEnd restore{[&] {
      testnet::run({"ip", "-n", ns_, "route", "del", server + "/32"});
      testnet::run(
          {"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.conf.br0.proxy_arp=0"});
      testnet::run({"ip", "-n", ns_, "route", "replace", "default", "via",
                    var("TESTNET_LAN_GATEWAY"), "dev", "eth0"});
    }};
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.conf.br0.proxy_arp=1"},
             {"ip", "-n", ns_, "route", "del", "default"},
             add}) {
      const auto done = testnet::run(step);
      ASSERT_EQ(done.status, 0) << done.output;
    }
    const std::string first_key = start_connected({});
    ASSERT_FALSE(first_key.empty());
    const auto removed =
        testnet::run_in(var("TESTNET_SERVER_NS"), {"wg", "set", "wg0", "peer", first_key, "remove"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    const auto event = Clock::now();
    keep_pinging();
    ASSERT_TRUE(client_->wait_for_output("[ostrel] rejoined: public key ", 120s))
        << client_->output();
    pinger_.reset();
    ASSERT_TRUE(testnet::ping_until_answered(ns_, var("TESTNET_SERVER_TUNNEL"), 30s))
        << client_->output();
    figure(c.what + ": event to traffic back " + std::to_string(millis_since(event)) + " ms");
    const std::string output = client_->output();
    EXPECT_EQ(output.find("[ostrel] no network path"), std::string::npos) << output;
    EXPECT_NE(output.find("[ostrel] server session lost: no answer for 25 s; joining again\n"),
              std::string::npos)
        << output;
    client_->send_signal(SIGTERM);
    EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
    client_.reset();
  }
}

// A path that carries no packet over 1280 bytes and sends no ICMP about it
// (the router drops them; its TCP SYNs get their MSS clamped, as such
// routers do, so that the join itself gets through; the client and the
// server hand their packets to the wire one by one, as a network card
// does, not as the kernel's large UDP segmentation batches that a veth
// passes on whole, which no real router would see): the client finds the
// largest size that reaches the server and back, lowers the interface's MTU
// with a line saying why, and a 20 MB TCP transfer goes through the tunnel
// both ways. A clean path keeps 1420, quietly.
TEST_F(Rejoin, PathMtuWithoutIcmp) {
  struct Case {
    std::string what;
    bool small_path;
    std::string mtu;
  } cases[] = {
      {"a clean path", false, "1420"},
      {"a path that drops every packet over 1280 bytes", true, "1216"},
  };
  const std::string router = var("TESTNET_ROUTER_NS");
  const std::string server_ns = var("TESTNET_SERVER_NS");
  const std::string lowered = "[ostrel] path MTU: interface MTU lowered from 1420 to ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto batches = [&](const char* segments) {
      for (const std::string& ns : {ns_, server_ns}) {
        const auto set =
            testnet::run({"ip", "-n", ns, "link", "set", "dev", "eth0", "gso_max_segs", segments});
        EXPECT_EQ(set.status, 0) << set.output;
      }
    };
    AtScopeEnd restore{[&] {
      testnet::run_in(router, {"nft", "delete", "table", "inet", "pmtu"});
      batches("65535");
    }};
    if (c.small_path) {
      batches("1");
      const auto dropped = testnet::run_in(
          router, {"nft",
                   "add table inet pmtu\n"
                   "add chain inet pmtu forward { type filter hook forward priority 0; }\n"
                   "add rule inet pmtu forward tcp flags syn tcp option maxseg size set 1200\n"
                   "add rule inet pmtu forward meta length > 1280 drop\n"});
      ASSERT_EQ(dropped.status, 0) << dropped.output;
    }
    const auto start = Clock::now();
    ASSERT_FALSE(start_connected({}).empty());
    const std::string tun_line = values_after(client_->output(), "[ostrel] tun=").front();
    const std::string tun = tun_line.substr(0, tun_line.find(','));
    if (c.small_path) {
      ASSERT_TRUE(client_->wait_for_output(lowered, 60s)) << client_->output();
      figure(c.what + ": start to the MTU line " + std::to_string(millis_since(start)) + " ms");
      const auto line = values_after(client_->output(), lowered);
      ASSERT_EQ(line.size(), 1u) << client_->output();
      EXPECT_EQ(line.front().substr(0, line.front().find(':')), c.mtu) << client_->output();
    } else {
      // The first probe, at the ceiling, is answered at once.
      std::this_thread::sleep_for(5s);
      EXPECT_EQ(client_->output().find("[ostrel] path MTU"), std::string::npos) << client_->output();
    }
    const std::string link = testnet::run({"ip", "-n", ns_, "link", "show", tun}).output;
    EXPECT_NE(link.find(" mtu " + c.mtu + " "), std::string::npos) << link;

    for (const bool download : {false, true}) {
      SCOPED_TRACE(download ? "server to client" : "client to server");
      auto iperf = testnet::Process::start({"ip", "netns", "exec", server_ns, "iperf3", "-s", "-1",
                                            "-B", var("TESTNET_SERVER_TUNNEL")});
      ASSERT_TRUE(iperf) << iperf.error();
      const auto listening = [&] {
        return !testnet::run({"ss", "-N", server_ns, "-Hltn", "sport = :5201"}).output.empty();
      };
      for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(listening()) << (*iperf)->output();
      std::vector<std::string> argv{"iperf3", "-c", var("TESTNET_SERVER_TUNNEL"), "-n", "20M"};
      if (download) argv.push_back("-R");
      const auto moved = testnet::run_in(ns_, argv, 60s);
      EXPECT_EQ(moved.status, 0) << moved.output << client_->output();
      (*iperf)->wait(10s);
    }
    client_->send_signal(SIGTERM);
    EXPECT_EQ(client_->wait(15s), std::optional<int>(0)) << client_->output();
    client_.reset();
  }
}

// Mesh mode: after client 1 joined again (the server forgot it), its direct
// link to client 2 comes back: each reaches the other's tunnel address with
// the server's forwarding switched off, so that only the direct path can
// carry the packets.
TEST_F(Rejoin, MeshLinksComeBackAfterARejoin) {
  ASSERT_TRUE(testnet::control({"--mesh"}));
  const std::string ns2 = var("TESTNET_CLIENT2");
  const std::string before2 = testnet::routing_state(ns2);
  // Client 2 first: client 1's join reply then lists it with its endpoint.
  auto started2 = testnet::Process::start({"ip", "netns", "exec", ns2, OSTREL_BINARY, "-s",
                                           var("TESTNET_SERVER"), "-t", var("TESTNET_TOKEN"), "-n",
                                           "mesh-other", "--listen-port", "51900"});
  ASSERT_TRUE(started2) << started2.error();
  std::unique_ptr<testnet::Process> client2 = std::move(*started2);
  AtScopeEnd stop2{[&] {
    client2->send_signal(SIGTERM);
    EXPECT_EQ(client2->wait(15s), std::optional<int>(0)) << client2->output();
    EXPECT_EQ(testnet::routing_state(ns2), before2) << "left behind in " << ns2;
  }};
  ASSERT_TRUE(client2->wait_for_output(", udp=:", 20s)) << client2->output();
  ASSERT_TRUE(testnet::ping_until_answered(ns2, var("TESTNET_SERVER_TUNNEL"), 20s))
      << client2->output();
  const auto address_of = [](const std::string& text) { return text.substr(0, text.find('/')); };
  const auto assigned2 = values_after(client2->output(), "[ostrel] assigned address: ");
  ASSERT_EQ(assigned2.size(), 1u) << client2->output();
  const std::string tunnel2 = address_of(assigned2.front());

  // The mesh socket is the listening port's next one.
  const std::string first_key = start_connected({"--listen-port", "51900"});
  ASSERT_FALSE(first_key.empty());
  const auto forwarding = [&](bool on) {
    const auto done =
        testnet::run_in(var("TESTNET_SERVER_NS"),
                        {"sysctl", "-qw", std::string("net.ipv4.ip_forward=") + (on ? "1" : "0")});
    EXPECT_EQ(done.status, 0) << done.output;
  };
  forwarding(false);
  AtScopeEnd forwarding_back{[&] { forwarding(true); }};
  // Client 2 learns client 1 with its next refresh (every 30 s).
  ASSERT_TRUE(testnet::ping_until_answered(ns_, tunnel2, 45s))
      << client_->output() << client2->output();

  ASSERT_EQ(
      testnet::run_in(var("TESTNET_SERVER_NS"), {"wg", "set", "wg0", "peer", first_key, "remove"}).status,
      0);
  const auto event = Clock::now();
  keep_pinging();
  ASSERT_TRUE(client_->wait_for_output("[ostrel] rejoined: public key ", 120s)) << client_->output();
  pinger_.reset();
  const auto rejoined = values_after(client_->output(), "[ostrel] rejoined: public key ");
  ASSERT_EQ(rejoined.size(), 1u) << client_->output();
  const std::string tunnel1 = address_of(rejoined.front().substr(rejoined.front().rfind(' ') + 1));

  // Directly again, both ways.
  const auto direct = testnet::ping_until_answered(ns_, tunnel2, 60s);
  ASSERT_TRUE(direct) << client_->output() << client2->output();
  figure("mesh: rejoin to direct traffic " + std::to_string(millis_since(event)) + " ms");
  EXPECT_TRUE(testnet::ping_until_answered(ns2, tunnel1, 10s))
      << client_->output() << client2->output();
}

}  // namespace
}  // namespace ostrel
