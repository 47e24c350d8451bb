// The local test network itself: it comes up with the shape the end-to-end
// tests rely on, its control server speaks the control API (checked with raw
// HTTP), a reference WireGuard client gets through it, and every way of
// ending it leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/keys.hpp"
#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Holds the pid files and other state of the running network. The tests take its disappearance as
// the sign that the network has been taken down.
constexpr const char* kState = "/etc/ostrel-testnet";

std::string fresh_public_key() {
  auto keys = generate_key_pair();
  // An EXPECT, because ASSERT needs a function that returns void. On failure the caller gets an
  // empty key.
  EXPECT_TRUE(keys.has_value());
  return keys ? key_to_text(keys->public_key) : "";
}

// A status of 0 means that no HTTP/1.1 status line was found, so it matches none of the codes the
// tests expect.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Splits a raw HTTP reply into its status code and body.
HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  // rfind from position 0 matches only at the start of the text. The prefix is nine characters
  // long, and atoi stops at the blank after the number, so "HTTP/1.1 401 Unauthorized" gives 401.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(raw.c_str() + 9);
  const auto end = raw.find("\r\n\r\n");
  // Without a blank line the body stays empty, and parsing it as JSON later records a failure.
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

std::string join_request(const std::string& control, const std::string& authorization,
                         const std::string& body) {
  std::string request = "POST /api/v1/join HTTP/1.1\r\nHost: " + control + "\r\n";
  // An empty authorization leaves the header out altogether, which is a different case from a
  // header with an empty token.
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  return request;
}

std::string join_body(const std::string& key, const std::string& name) {
  return json{{"public_key", key}, {"name", name}}.dump();
}

// A zombie counts as ended: it has stopped running and only waits for its parent to collect it. A
// missing /proc entry counts as ended too.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // blanks and parentheses. Searching from the end finds the right one: "42 (a) b) S 1" gives S.
  const auto paren = text.rfind(") ");
  return paren != std::string::npos && text[paren + 2] != 'Z';
}

pid_t pid_from(const std::string& file) {
  std::ifstream in(file);
  // Stays -1 when the file cannot be opened, and becomes 0 when it holds no number. Callers that
  // test for a positive pid catch both.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// ---------------------------------------------------------------------------
// Starting and stopping

struct Leftovers {
  // Has to be collected while the network is up, because the pid files go away with the state
  // directory.
  std::vector<pid_t> daemons;
};

// What the running network consists of beyond its namespaces.
Leftovers daemons_of_running_network() {
  Leftovers running;
  for (const char* name : {"wireguard-go.pid", "control.pid"}) {
    const pid_t pid = pid_from(std::string(kState) + "/" + name);
    EXPECT_GT(pid, 0) << name;
    if (pid > 0) running.daemons.push_back(pid);
  }
  return running;
}

// Nothing of a network may be left: no namespace, no daemon, no state, no
// per-namespace /etc entry, no WireGuard control socket.
void expect_nothing_left(const Leftovers& before, const std::string& context) {
  SCOPED_TRACE(context);
  // A pid file that is gone does not prove that its process is, so the pids noted earlier are
  // checked themselves.
  for (pid_t pid : before.daemons) EXPECT_FALSE(process_alive(pid)) << "pid " << pid;
  EXPECT_EQ(testnet::run({"ip", "netns", "list"}).output, "");
  EXPECT_FALSE(fs::exists(kState));
  // The directory may remain after the network is gone, but only empty.
  if (fs::exists("/etc/netns")) {
    EXPECT_TRUE(fs::is_empty("/etc/netns"));
  }
  EXPECT_FALSE(fs::exists("/run/wireguard/wg0.sock"));
}

// The condition is tested before the deadline, so it is tried at least once even with a timeout of
// zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(TestnetLifecycle, EveryWayOfEndingLeavesNothing) {
  // Each case brings a one-client network up and ends it in its own way.
  {
    auto net = testnet::up({"--clients", "1"});
    ASSERT_TRUE(net) << net.error();
    const Leftovers running = daemons_of_running_network();
    testnet::down();
    expect_nothing_left(running, "taken down");
  }
  {
    // The owner of the network dies without taking it down.
    auto owner = testnet::Process::start({"sleep", "600"});
    ASSERT_TRUE(owner) << owner.error();
    // The network is tied to the pid of the sleeping process, which stands in for a test program
    // that gets killed.
    const auto started =
        testnet::script({"up", "--clients", "1", "--owner", std::to_string((*owner)->pid())});
    ASSERT_EQ(started.status, 0) << started.output;
    const Leftovers running = daemons_of_running_network();
    (*owner)->send_signal(SIGKILL);
    (*owner)->wait(5s);
    // Nobody calls down() here, so the clean-up runs on its own some time after the owner's death.
    // The checks that follow look only once and so count on the state directory being removed
    // last.
    EXPECT_TRUE(wait_until([] { return !fs::exists(kState); }, 10s));
    expect_nothing_left(running, "owner died");
  }
  {
    // Start-up fails half-way: the namespaces and wireguard-go exist already
    // when the control server cannot be started.
    const auto failed = testnet::script({"up", "--clients", "1"}, 60s,
                                        {"OSTREL_TESTNET_CONTROL=/nonexistent/control"});
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.output.find("control server not built"), std::string::npos) << failed.output;
    // The failed start gave no chance to note any pids, so only namespaces, files and sockets are
    // checked here.
    expect_nothing_left({}, "start-up failed");
  }
}

// The variables in the command are expanded by the inner shell, so `run` has to put them into its
// environment. The exit follows a semicolon and gives status 3 whether or not the ping succeeds;
// the word "reached" is what shows that it did.
TEST(TestnetLifecycle, RunPassesTheCommandsStatusAndTearsDown) {
  const auto done = testnet::script(
      {"run", "--clients", "1", "--", "sh", "-c",
       "ip netns exec $TESTNET_CLIENT1 ping -n -c1 -W1 $TESTNET_SERVER && echo reached; exit 3"});
  EXPECT_EQ(done.status, 3) << done.output;
  EXPECT_NE(done.output.find("reached"), std::string::npos) << done.output;
  // `run` works in namespaces of its own: nothing reached this process's.
  EXPECT_EQ(testnet::run({"ip", "netns", "list"}).output, "");
}

// ---------------------------------------------------------------------------
// A running network

class TestnetTest : public testnet::SharedNetworkTest {
 protected:
  static HttpReply exchange(const std::string& request) {
    // Connects from inside the first client's namespace, so each request crosses the test network
    // as a real client's would.
    auto raw = testnet::tcp_exchange_in(var("TESTNET_CLIENT1"), var("TESTNET_SERVER"), 9190, request);
    EXPECT_TRUE(raw) << raw.error();
    // A failed exchange is recorded above and yields status 0 with an empty body, so the calling
    // test can go on to its own checks.
    return raw ? parse_reply(*raw) : HttpReply{};
  }

  // Joins with the valid token; the tests about refusals build their requests themselves.
  static HttpReply join(const std::string& key, const std::string& name = "tester") {
    return exchange(join_request(var("TESTNET_CONTROL"), "Bearer " + var("TESTNET_TOKEN"),
                                 join_body(key, name)));
  }

  static json body_of(const HttpReply& reply) {
    // The parse does not throw. Broken JSON is recorded as a failure, and the discarded value that
    // comes back is neither an object nor equal to an expected value.
    json body = json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << reply.body;
    return body;
  }

  // Asks the server's WireGuard interface itself, so that a test can compare what the control
  // server replied with what was really configured.
  static std::string server_wg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"wg", "show", "wg0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testnet::run_in(var("TESTNET_SERVER_NS"), argv).output;
  }
};

// The pairs that must not reach each other matter as much as the others: the tunnel tests take a
// ping to the internet host as proof of a working tunnel, which holds only if no other way leads
// there.
TEST_F(TestnetTest, HostsReachOnlyWhatTheyShould) {
  struct Case {
    std::string from, to;
    bool reached;
  } cases[] = {
      {var("TESTNET_CLIENT1"), var("TESTNET_LAN_GATEWAY"), true},
      {var("TESTNET_CLIENT1"), var("TESTNET_CLIENT2_ADDRESS"), true},
      {var("TESTNET_CLIENT1"), var("TESTNET_SERVER"), true},
      {var("TESTNET_CLIENT2"), var("TESTNET_SERVER"), true},
      // The internet host is behind the server, and only the tunnel leads there.
      {var("TESTNET_CLIENT1"), var("TESTNET_INET_HOST"), false},
      {var("TESTNET_ROUTER_NS"), var("TESTNET_INET_HOST"), false},
      {var("TESTNET_SERVER_NS"), var("TESTNET_INET_HOST"), true},
      {var("TESTNET_SERVER_NS"), var("TESTNET_INET_HOST6"), true},
      {var("TESTNET_INET_NS"), var("TESTNET_CLIENT1_ADDRESS"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testnet::ping(c.from, c.to), c.reached) << c.from << " -> " << c.to;
  }
  // Clients have the default route full-tunnel mode needs.
  EXPECT_NE(testnet::run_in(var("TESTNET_CLIENT1"), {"ip", "route", "show", "default"})
                .output.find("default via " + var("TESTNET_LAN_GATEWAY") + " dev eth0"),
            std::string::npos);
}

TEST_F(TestnetTest, EtcIsAPrivateCopy) {
  // /etc here is a tmpfs of this process's own mount namespace.
  const std::string mounts = testnet::read_file("/proc/self/mountinfo");
  std::istringstream lines(mounts);
  std::string line;
  bool private_etc = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // The mount point is the fifth field of a mountinfo line, and the file system type follows a
    // lone dash. For "36 35 0:40 / /etc rw - tmpfs tmpfs rw" both conditions below hold.
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == "/etc" && line.find(" - tmpfs ") != std::string::npos) private_etc = true;
  }
  EXPECT_TRUE(private_etc) << mounts;
  EXPECT_EQ(testnet::run_in(var("TESTNET_CLIENT1"), {"cat", "/etc/resolv.conf"}).output,
            "nameserver " + var("TESTNET_LAN_GATEWAY") + "\n");

  // The machine's /etc, as the process that started this test sees it, has
  // none of it.
  const std::string outside = "/proc/" + std::to_string(getppid()) + "/root/etc";
  std::error_code error;
  // Shows that the parent's /etc can be read at all. Otherwise the absence checks below would pass
  // just because nothing is visible.
  ASSERT_TRUE(fs::exists(outside + "/passwd", error))
      << "cannot look at the parent's /etc: " << error.message();
  // The marker has to exist in here for its absence outside to mean anything.
  EXPECT_TRUE(fs::exists("/etc/ostrel-testnet-private"));
  EXPECT_FALSE(fs::exists(outside + "/ostrel-testnet-private"));
  EXPECT_FALSE(fs::exists(outside + "/ostrel-testnet"));
  EXPECT_FALSE(fs::exists(outside + "/netns/" + var("TESTNET_CLIENT1")));
}

// The header must match exactly: one character too many, an empty token, a lower-case scheme and a
// missing header are all refused. A refused request must also leave the WireGuard server as it
// was.
TEST_F(TestnetTest, JoinNeedsTheToken) {
  ASSERT_TRUE(testnet::control({}));
  const std::string token = var("TESTNET_TOKEN");
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"Bearer " + token, 200},
      {"Bearer " + token + "x", 401},
      {"Bearer ", 401},
      {"bearer " + token, 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Authorization: " + c.authorization);
    // A new key for each case, so that finding it among the server's peers can only be due to this
    // request.
    const std::string key = fresh_public_key();
    const HttpReply reply = exchange(
        join_request(var("TESTNET_CONTROL"), c.authorization, join_body(key, "token-test")));
    EXPECT_EQ(reply.status, c.status);
    const json body = body_of(reply);
    ASSERT_TRUE(body.is_object()) << reply.body;
    // A refusal is a JSON body a client cannot take for a join record.
    EXPECT_EQ(body.contains("address"), c.status == 200) << reply.body;
    EXPECT_EQ(server_wg({"allowed-ips"}).find(key) != std::string::npos, c.status == 200);
  }
}

TEST_F(TestnetTest, JoinHandsOutAddressesAndRegistersThePeer) {
  ASSERT_TRUE(testnet::control({}));
  const std::string first = fresh_public_key();
  const HttpReply reply = join(first, "first \"client\"");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = body_of(reply);
  EXPECT_EQ(body.value("address", ""), "10.77.0.2/24");
  EXPECT_EQ(body.value("server_public_key", ""), var("TESTNET_SERVER_PUBLIC_KEY"));
  EXPECT_EQ(server_wg({"public-key"}), var("TESTNET_SERVER_PUBLIC_KEY") + "\n");
  EXPECT_EQ(body["peers"], json::parse(R"([{"allowed_ips":["10.77.0.0/24"],"public_key":")" +
                                       var("TESTNET_SERVER_PUBLIC_KEY") + "\"}]"));
  EXPECT_EQ(body.value("vpn_network", ""), var("TESTNET_VPN_NETWORK"));
  EXPECT_EQ(body.value("server_endpoint", ""), var("TESTNET_ENDPOINT"));
  // The fallback is the opposite of the expected value, so a reply without the member fails as
  // well. The next check works the same way.
  EXPECT_EQ(body.value("exit_node", true), false);
  EXPECT_EQ(body.value("mesh", true), false);
  for (const char* absent : {"address_v6", "vpn_network_v6", "mesh_peers"})
    EXPECT_FALSE(body.contains(absent)) << absent;
  // The client is told /24, the size of the whole VPN network, while the server routes only the
  // client's single address to it as /32. The tool separates key and addresses with a tab.
  EXPECT_NE(server_wg({"allowed-ips"}).find(first + "\t10.77.0.2/32"), std::string::npos);

  // The same key again keeps its address; the next key gets the next one.
  EXPECT_EQ(body_of(join(first)).value("address", ""), "10.77.0.2/24");
  EXPECT_EQ(body_of(join(fresh_public_key())).value("address", ""), "10.77.0.3/24");

  // Requests the API does not know, or cannot read, are refused with a JSON
  // error and the server goes on serving.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/v1/join HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {join_request(var("TESTNET_CONTROL"), "Bearer " + var("TESTNET_TOKEN"), "{\"name\":1"), 400},
      {join_request(var("TESTNET_CONTROL"), "Bearer " + var("TESTNET_TOKEN"),
                    join_body("not a key", "x")),
       400},
      {"no http at all\r\n\r\n", 400},
  };
  // The first two requests carry no token and still expect 405 and 404, so method and path are
  // judged before authorization. The two bad join bodies come with the valid token, so their 400
  // can only be about the body.
  for (const auto& c : cases) {
    const HttpReply refused = exchange(c.request);
    EXPECT_EQ(refused.status, c.status) << c.request;
    EXPECT_TRUE(body_of(refused).contains("error")) << refused.body;
  }
  // A valid join after the refusals shows that none of them stopped the server.
  EXPECT_EQ(join(fresh_public_key()).status, 200);
}

// Turns several switches on at once and checks each one's mark on a single join reply, then the
// peer entry on the WireGuard server.
TEST_F(TestnetTest, ControlSwitchesShapeTheJoinReply) {
  ASSERT_TRUE(testnet::control({"--no-endpoint", "--exit-node", "--ipv6", "--mesh",
                                "--peer-allowed-ips", "10.77.0.0/24,10.99.0.0/16"}));
  const std::string key = fresh_public_key();
  const json body = body_of(join(key));
  struct Case {
    std::string member;
    json expected;  // null: the member is absent
  } cases[] = {
      {"server_endpoint", nullptr},
      {"exit_node", true},
      {"address", "10.77.0.2/24"},
      {"address_v6", "fd77::2/64"},
      {"vpn_network_v6", "fd77::/64"},
      {"mesh", true},
      {"mesh_peers", json::array()},
      {"peers", json::parse(R"([{"allowed_ips":["10.77.0.0/24","10.99.0.0/16"],"public_key":")" +
                            var("TESTNET_SERVER_PUBLIC_KEY") + "\"}]")},
  };
  for (const auto& c : cases) {
    // Absence is tested with contains(), because value() with its null fallback could not tell a
    // missing member from one that is null.
    if (c.expected.is_null()) {
      EXPECT_FALSE(body.contains(c.member)) << body.dump();
    } else {
      EXPECT_EQ(body.value(c.member, json()), c.expected) << c.member << " in " << body.dump();
    }
  }
  // With IPv6 on, the server routes the client's IPv6 address to it as well.
  EXPECT_NE(server_wg({"allowed-ips"}).find(key + "\t10.77.0.2/32 fd77::2/128"), std::string::npos)
      << server_wg({"allowed-ips"});
  // Puts the control server of the shared network back to its plain settings.
  ASSERT_TRUE(testnet::control({}));
}

// A join reply lists the other clients but not the one that is joining, while the list request
// names no client and so gets all of them. Endpoints appear only once the WireGuard server knows
// one.
TEST_F(TestnetTest, MeshPeerListNamesTheOtherClientsAndTheirMeshEndpoints) {
  ASSERT_TRUE(testnet::control({"--mesh", "--ipv6"}));
  const std::string first = fresh_public_key();
  const std::string second = fresh_public_key();
  // An empty array and not a missing member: mesh is on, but nobody else has joined yet.
  EXPECT_EQ(body_of(join(first, "one")).value("mesh_peers", json()), json::array());
  const json second_reply = body_of(join(second, "two"));
  EXPECT_EQ(second_reply.value("mesh", false), true);
  EXPECT_EQ(second_reply.value("mesh_peers", json()),
            json::parse(R"([{"public_key":")" + first +
                        R"(","allowed_ips":["10.77.0.2/32","fd77::2/128"],"name":"one"}])"));

  const std::string list_request =
      "GET /api/v1/mesh/peers HTTP/1.1\r\nHost: " + var("TESTNET_CONTROL") +
      "\r\nAuthorization: Bearer " + var("TESTNET_TOKEN") + "\r\nConnection: close\r\n\r\n";
  json listed = body_of(exchange(list_request));
  ASSERT_TRUE(listed.contains("peers")) << listed.dump();
  // Guards the indexing below. The entries are expected in the order of joining, so 0 is the first
  // client and 1 the second.
  ASSERT_EQ(listed["peers"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["peers"][1]["public_key"], second);
  EXPECT_FALSE(listed["peers"][0].contains("endpoint"));

  // Once the WireGuard server has an endpoint for a client, its mesh
  // endpoint is that address with the next port.
  const auto set =
      testnet::run_in(var("TESTNET_SERVER_NS"), {"wg", "set", "wg0", "peer", first, "endpoint",
                                                 var("TESTNET_CLIENT1_ADDRESS") + ":51900"});
  ASSERT_EQ(set.status, 0) << set.output;
  // The same request again has to show the change without any new join: port 51900 set above is
  // listed as 51901, and the other client still has no endpoint.
  listed = body_of(exchange(list_request));
  EXPECT_EQ(listed["peers"][0].value("endpoint", ""), var("TESTNET_CLIENT1_ADDRESS") + ":51901");
  EXPECT_FALSE(listed["peers"][1].contains("endpoint"));

  std::string wrong = list_request;
  // Only the token differs from the request that was answered before, so the 401 can have no other
  // cause. The request has no body, and changing its size breaks no Content-Length.
  wrong.replace(wrong.find(var("TESTNET_TOKEN")), var("TESTNET_TOKEN").size(), "wrong");
  const HttpReply refused = exchange(wrong);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(body_of(refused).contains("peers"));
  ASSERT_TRUE(testnet::control({}));
}

// wireguard-go as the client: the network carries a tunnel without any help
// from ostrel, in split and full-tunnel routing alike.
TEST_F(TestnetTest, ReferenceClientGetsThroughTheTunnel) {
  ASSERT_TRUE(testnet::control({}));
  const std::string ns = var("TESTNET_CLIENT1");
  const std::string key_file = std::string(kState) + "/reference.key";
  // The umask makes the private key file readable by its owner only. Just the public key is
  // printed, since genkey writes to the file.
  const auto keys =
      testnet::run({"sh", "-c", "umask 077; wg genkey >" + key_file + " && wg pubkey <" + key_file});
  ASSERT_EQ(keys.status, 0) << keys.output;
  // A WireGuard key is 32 bytes, which makes 44 characters of Base64; the cut drops the line break
  // after it.
  const std::string key = keys.output.substr(0, 44);
  const json reply = body_of(join(key, "reference"));
  const std::string address = reply.value("address", "");
  ASSERT_EQ(address, "10.77.0.2/24") << reply.dump();

  // In the foreground wireguard-go does not detach, so the handle stays on the process that owns
  // the interface and the signal at the end reaches it.
  auto wireguard = testnet::Process::start({"ip", "netns", "exec", ns, "wireguard-go", "wgref"},
                                           {"WG_PROCESS_FOREGROUND=1"});
  ASSERT_TRUE(wireguard) << wireguard.error();
  // The wg command talks to wireguard-go through this socket, so the first step below would fail
  // before it exists.
  ASSERT_TRUE(wait_until([] { return fs::exists("/run/wireguard/wgref.sock"); }, 5s));
  // The order matters: the kernel accepts a route through the interface only once it is up. The
  // peer may carry any IPv4 address, but only the internet host is routed into the tunnel, so the
  // encrypted packets to the server's endpoint keep going out through the LAN.
  struct Step {
    std::vector<std::string> argv;
  } steps[] = {
      {{"wg", "set", "wgref", "private-key", key_file, "peer", reply.value("server_public_key", ""),
        "endpoint", reply.value("server_endpoint", ""), "allowed-ips", "0.0.0.0/0"}},
      {{"ip", "addr", "add", address, "dev", "wgref"}},
      {{"ip", "link", "set", "wgref", "up"}},
      {{"ip", "route", "add", var("TESTNET_INET_HOST") + "/32", "dev", "wgref"}},
  };
  for (const auto& step : steps) {
    const auto done = testnet::run_in(ns, step.argv);
    ASSERT_EQ(done.status, 0) << step.argv[0] << " " << step.argv[1] << ": " << done.output;
  }
  EXPECT_TRUE(testnet::ping(ns, var("TESTNET_SERVER_TUNNEL"), 3));
  // Without the tunnel this host is out of the client's reach, so an answer shows that the server
  // forwards what comes out of the tunnel.
  EXPECT_TRUE(testnet::ping(ns, var("TESTNET_INET_HOST"), 3));
  // The server must see the client under its own LAN address. The text ends at the colon because
  // the port is not fixed here.
  EXPECT_NE(server_wg({"endpoints"}).find(key + "\t" + var("TESTNET_CLIENT1_ADDRESS") + ":"),
            std::string::npos);

  (*wireguard)->send_signal(SIGTERM);
  EXPECT_TRUE((*wireguard)->wait(5s));
  fs::remove(key_file);
  // The interface goes away with its process and takes the route along, so the host has to be out
  // of reach again.
  EXPECT_FALSE(testnet::ping(ns, var("TESTNET_INET_HOST")));
}

// Replaces the server's wireguard-go process under a joined client. What lived in the old process,
// namely the private key, the port and the peers, has to be present in the new one without another
// join.
TEST_F(TestnetTest, WireguardRestartKeepsKeyAndPeers) {
  ASSERT_TRUE(testnet::control({}));
  const std::string key = fresh_public_key();
  ASSERT_EQ(join(key).status, 200);
  const pid_t before = pid_from(std::string(kState) + "/wireguard-go.pid");
  const std::string peers_before = server_wg({"allowed-ips"});

  ASSERT_TRUE(testnet::restart_wireguard());
  const pid_t after = pid_from(std::string(kState) + "/wireguard-go.pid");
  // A new pid together with the old process gone shows a real restart and not a second daemon
  // beside the first.
  EXPECT_NE(before, after);
  EXPECT_FALSE(process_alive(before));
  EXPECT_TRUE(process_alive(after));
  EXPECT_EQ(server_wg({"public-key"}), var("TESTNET_SERVER_PUBLIC_KEY") + "\n");
  EXPECT_EQ(server_wg({"listen-port"}), "51820\n");
  // Compares the whole peer table as text, so a lost, added or changed peer fails the test.
  EXPECT_EQ(server_wg({"allowed-ips"}), peers_before);
  // Pinging the server's own tunnel address from its namespace shows that the new interface has
  // its address again, which the wg output does not tell.
  EXPECT_TRUE(testnet::ping(var("TESTNET_SERVER_NS"), var("TESTNET_SERVER_TUNNEL")));
}

}  // namespace
}  // namespace ostrel
