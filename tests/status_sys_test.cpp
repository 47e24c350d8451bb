// `ostrel --status` end to end, on the local test network (scripts/testnet.sh)
// with wireguard-go as the server: real connections in the client hosts,
// the command asked in the same hosts, every host's /run/ostrel on one
// private tmpfs (so the namespace filter is really put to work). Each case
// checks that the hosts' routing state is as before.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testnet.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kFolder = "/run/ostrel";

std::string line_value(const std::string& output, const std::string& start) {
  const auto at = output.find(start);
  if (at == std::string::npos) return "";
  const auto from = at + start.size();
  return output.substr(from, output.find('\n', from) - from);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> socket_files() {
  std::vector<std::string> names;
  if (!fs::exists(kFolder)) return names;
  for (const auto& e : fs::directory_iterator(kFolder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class StatusCommand : public testnet::SharedNetworkTest {
 protected:
  void SetUp() override {
    SharedNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(testnet::control({}));
    for (const auto& ns : {client1(), client2()}) before_[ns] = testnet::routing_state(ns);
  }

  void TearDown() override {
    if (net_ == nullptr) return;
    stop_running();
    for (const auto& [ns, state] : before_)
      EXPECT_EQ(testnet::routing_state(ns), state) << "left behind in " << ns;
    EXPECT_EQ(socket_files(), std::vector<std::string>{}) << "status sockets left behind";
  }

  void stop_running() {
    for (auto& c : running_) {
      if (!c.process->running()) continue;
      c.process->send_signal(SIGTERM);
      if (!c.process->wait(15s)) ADD_FAILURE() << "a client did not stop:\n" << c.process->output();
    }
    running_.clear();
  }

  static std::string client1() { return var("TESTNET_CLIENT1"); }
  static std::string client2() { return var("TESTNET_CLIENT2"); }

  struct Client {
    std::unique_ptr<testnet::Process> process;
    std::string ns;
    std::string tun;
    std::string key;      // its public key
    std::string address;  // as assigned
  };

  // Starts ostrel in a host and (unless told not to) waits until it moves
  // packets.
  Client& start(const std::string& ns, const std::string& name,
                const std::vector<std::string>& more = {}, bool wait = true) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  ns,
                                  OSTREL_BINARY,
                                  "-s",
                                  var("TESTNET_SERVER"),
                                  "-t",
                                  var("TESTNET_TOKEN"),
                                  "-n",
                                  name};
    argv.insert(argv.end(), more.begin(), more.end());
    auto started = testnet::Process::start(argv);
    EXPECT_TRUE(started) << started.error();
    running_.push_back({std::move(*started), ns, "", "", ""});
    Client& c = running_.back();
    if (wait) until_pumping(c);
    return c;
  }

  void until_pumping(Client& c) {
    EXPECT_TRUE(c.process->wait_for_output(", udp=:", 20s)) << c.process->output();
    const std::string output = c.process->output();
    const std::string line = line_value(output, "[ostrel] tun=");
    c.tun = line.substr(0, line.find(','));
    c.key = line_value(output, "[ostrel] public key: ");
    c.address = line_value(output, "[ostrel] assigned address: ");
    // The data plane answers from now on.
    wait_for(
        c.ns, c.tun, [](const Json&) { return true; }, 5s);
  }

  // `ostrel --status [--json]` in a host, as root or as another user.
  static testnet::Finished status(const std::string& ns, bool json,
                                  const std::string& as_user = "") {
    std::vector<std::string> argv{"ip", "netns", "exec", ns};
    if (!as_user.empty()) {
      for (const char* a :
           {"setpriv", "--reuid", as_user.c_str(), "--regid", as_user.c_str(), "--clear-groups"})
        argv.push_back(a);
    }
    argv.push_back(OSTREL_BINARY);
    argv.push_back("--status");
    if (json) argv.push_back("--json");
    return testnet::run(argv, 20s);
  }

  // The JSON form's connections (a failure when the command failed, unless
  // quiet).
  static Json connections(const std::string& ns, bool quiet = false) {
    const auto done = status(ns, true);
    if (quiet && done.status != 0) return Json::array();
    EXPECT_EQ(done.status, 0) << done.output;
    const Json document = Json::parse(done.output, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << done.output;
    if (document.is_discarded() || !document.contains("connections")) return Json::array();
    return document["connections"];
  }

  // Asks until the connection on `tun` satisfies `ok`; its last object.
  static Json wait_for(const std::string& ns, const std::string& tun,
                       const std::function<bool(const Json&)>& ok, std::chrono::seconds limit = 20s) {
    Json last;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const Json& c : connections(ns, true)) {
        if (c["interface"] == tun) last = c;
      }
      if (!last.is_null() && ok(last)) return last;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "status of " << tun << " never came: " << last.dump();
    return last;
  }

  // The common facts of one connection's object.
  void expect_connection(const Json& c, const Client& client, const std::string& mode,
                         std::int64_t since) {
    EXPECT_EQ(c["pid"], client.process->pid());
    EXPECT_EQ(c["server"], var("TESTNET_SERVER"));
    EXPECT_EQ(c["endpoint"], var("TESTNET_ENDPOINT"));
    EXPECT_EQ(c["interface"], client.tun);
    EXPECT_EQ(c["address"], client.address);
    EXPECT_EQ(c["mode"], mode);
    EXPECT_TRUE(c["started"].is_number_integer());
    EXPECT_GE(c["started"].get<std::int64_t>(), since);
    EXPECT_LE(c["started"].get<std::int64_t>(), unix_now());
    EXPECT_TRUE(c["rx_bytes"].is_number_unsigned());
    EXPECT_TRUE(c["tx_bytes"].is_number_unsigned());
    EXPECT_TRUE(c["mesh_links"].is_array());
    // Nothing secret: exactly the documented keys.
    EXPECT_EQ(c.size(), 12u) << c.dump();
    EXPECT_EQ(c.dump().find(client.key), std::string::npos) << "its own key is not shown either";
  }

  std::map<std::string, std::string> before_;
  std::deque<Client> running_;  // references stay valid as clients are added
};

TEST_F(StatusCommand, NothingRunning) {
  const auto text = status(client1(), false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.output, "no running ostrel connection\n");
  const auto json = status(client1(), true);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.output, "{\n  \"connections\": []\n}\nno running ostrel connection\n");
}

// Split and full mode, two connections in one host at once: each host lists
// its own connections only, in interface order, each with its traffic.
TEST_F(StatusCommand, SplitFullAndTwoAtOnce) {
  const std::int64_t since = unix_now();
  Client& a = start(client1(), "split-a");
  Client& b = start(client1(), "split-b");
  Client& full = start(client2(), "full", {"--internet"});
  ASSERT_TRUE(testnet::ping_until_answered(client1(), var("TESTNET_SERVER_TUNNEL"), 15s));
  ASSERT_TRUE(testnet::ping_until_answered(client2(), var("TESTNET_INET_HOST"), 15s));

  const Json one = connections(client1());
  ASSERT_EQ(one.size(), 2u) << one.dump();
  EXPECT_EQ(one[0]["interface"], std::min(a.tun, b.tun));
  EXPECT_EQ(one[1]["interface"], std::max(a.tun, b.tun));
  const bool a_first = one[0]["interface"] == a.tun;
  expect_connection(one[a_first ? 0 : 1], a, "split", since);
  expect_connection(one[a_first ? 1 : 0], b, "split", since);
  // The pings went through one of the two (its route came first).
  bool carried = false;
  for (const Json& c : one) {
    if (c["state"] == "connected" && c["rx_bytes"] > 0u && c["tx_bytes"] > 0u &&
        c["latest_handshake"].is_number_integer()) {
      carried = true;
      EXPECT_GE(c["latest_handshake"].get<std::int64_t>(), since);
    }
  }
  EXPECT_TRUE(carried) << one.dump(2);

  const Json two = connections(client2());
  ASSERT_EQ(two.size(), 1u) << two.dump();
  expect_connection(two[0], full, "full", since);
  EXPECT_EQ(two[0]["state"], "connected");
  EXPECT_GT(two[0]["rx_bytes"], 0u);

  // The text for people says the same.
  const auto text = status(client2(), false);
  EXPECT_EQ(text.status, 0);
  for (const std::string& line :
       {full.tun + ": connected\n",
        "  pid:              " + std::to_string(full.process->pid()) + "\n",
        "  server:           " + var("TESTNET_SERVER") + "\n",
        "  endpoint:         " + var("TESTNET_ENDPOINT") + "\n",
        "  address:          " + full.address + "\n", std::string("  mode:             full\n")}) {
    EXPECT_NE(text.output.find(line), std::string::npos) << line << " in\n" << text.output;
  }
  EXPECT_TRUE(std::regex_search(text.output, std::regex("\n  latest handshake: [0-9]+ s ago\n")))
      << text.output;
  EXPECT_TRUE(std::regex_search(text.output, std::regex("\n  received:         [0-9.]+ (B|KB)\n")))
      << text.output;
  const auto listed = status(client1(), false);
  EXPECT_NE(listed.output.find(a.tun + ": "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(b.tun + ": "), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("mode:             full"), std::string::npos) << listed.output;
}

// While the join is under way the connection is already listed, as
// "connecting" with what it knows so far; once its tunnel is up but no
// handshake with the server has completed, still "connecting", with its
// interface; once traffic flows, "connected".
TEST_F(StatusCommand, ConnectingThenConnected) {
  const std::string ns = client1();
  const auto nft = [&](const std::string& rules) { return testnet::run_in(ns, {"nft", rules}); };
  ASSERT_EQ(nft("add table inet status_test").status, 0);
  ASSERT_EQ(nft("add chain inet status_test out { type filter hook output priority 0; }").status, 0);
  ASSERT_EQ(nft("add rule inet status_test out udp dport 51820 drop").status, 0);
  struct DropTable {
    std::function<void()> run;
    ~DropTable() { run(); }
  } drop{[&] { nft("delete table inet status_test"); }};
  ASSERT_TRUE(testnet::control({"--join-delay-ms", "4000"}));

  const std::int64_t since = unix_now();
  Client& c = start(ns, "waiting", {}, false);
  Json s = wait_for(
      ns, "", [](const Json&) { return true; }, 3s);
  EXPECT_EQ(s["state"], "connecting");
  EXPECT_EQ(s["pid"], c.process->pid());
  EXPECT_EQ(s["server"], var("TESTNET_SERVER"));
  EXPECT_EQ(s["mode"], "split");
  EXPECT_GE(s["started"].get<std::int64_t>(), since);
  for (const char* key : {"endpoint", "interface", "address"}) EXPECT_EQ(s[key], "") << key;
  EXPECT_TRUE(s["latest_handshake"].is_null());
  EXPECT_EQ(s.size(), 12u) << s.dump();
  auto text = status(ns, false);
  EXPECT_NE(text.output.find("(no interface yet): connecting\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("  endpoint:         not yet\n"), std::string::npos) << text.output;
  EXPECT_FALSE(c.process->output().find(", udp=:") != std::string::npos)
      << "the join was too quick to be seen";

  until_pumping(c);
  EXPECT_FALSE(testnet::ping(ns, var("TESTNET_SERVER_TUNNEL")));
  s = wait_for(ns, c.tun, [](const Json&) { return true; });
  EXPECT_EQ(s["state"], "connecting");
  EXPECT_TRUE(s["latest_handshake"].is_null()) << s.dump();
  EXPECT_EQ(s["rx_bytes"], 0u);
  EXPECT_EQ(s["address"], c.address);
  text = status(ns, false);
  EXPECT_NE(text.output.find(c.tun + ": connecting\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("  latest handshake: none yet\n"), std::string::npos) << text.output;

  drop.run();
  drop.run = [] {};
  ASSERT_TRUE(testnet::ping_until_answered(ns, var("TESTNET_SERVER_TUNNEL"), 20s))
      << c.process->output();
  s = wait_for(ns, c.tun, [](const Json& j) { return j["state"] == "connected"; });
  EXPECT_TRUE(s["latest_handshake"].is_number_integer()) << s.dump();
  EXPECT_GT(s["rx_bytes"], 0u);
}

// Mesh mode: a link that carried pings directly shows its peer's key, its
// endpoint on the LAN, a handshake and bytes; the text calls it direct.
// The mesh port is the tunnel port plus 1: the listen port's when one is
// given, else the kernel's choice for the tunnel socket, which the server
// sees and lists plus 1 (never port 1); the mesh line names it.
TEST_F(StatusCommand, MeshWithADirectLink) {
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::string port;  // the mesh port; "": the kernel's choice plus 1
  } cases[] = {
      {"listen port 51900", {"--listen-port", "51900"}, "51901"},
      {"default settings", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_running();
    ASSERT_TRUE(testnet::control({"--mesh"}));
    // The server lists a client's mesh endpoint once it has seen its tunnel
    // traffic; the later client learns the earlier one from its join reply.
    Client& one = start(client1(), "mesh-one", c.options);
    ASSERT_TRUE(testnet::ping_until_answered(client1(), var("TESTNET_SERVER_TUNNEL"), 15s));
    Client& two = start(client2(), "mesh-two", c.options);
    ASSERT_TRUE(testnet::ping_until_answered(client2(), var("TESTNET_SERVER_TUNNEL"), 15s));
    const std::string mesh_line = "[ostrel] mesh mode enabled, port=";
    ASSERT_TRUE(one.process->wait_for_output(mesh_line, 5s)) << one.process->output();
    const std::string port_text = line_value(one.process->output(), mesh_line);
    const std::string port = port_text.substr(0, port_text.find(','));
    if (!c.port.empty()) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_GT(std::stoi(port), 1) << one.process->output();
    }
    const std::string peer = one.address.substr(0, one.address.find('/'));
    // Until the first client's refresh (30 s after it started) lists the
    // second, it refuses the second's handshakes: the pings go through the
    // server meanwhile, and directly once both know each other.
    const auto direct = [](const Json& j) {
      return j.contains("mesh_links") && j["mesh_links"].size() == 1 &&
             j["mesh_links"][0]["latest_handshake"].is_number_integer() &&
             j["mesh_links"][0]["rx_bytes"] > 0u;
    };
    Json s;
    const auto end = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < end && !direct(s)) {
      testnet::ping(client2(), peer);
      const Json listed = connections(client2());
      if (listed.size() == 1) s = listed[0];
    }
    ASSERT_TRUE(direct(s)) << s.dump() << one.process->output() << two.process->output();
    const Json link = s["mesh_links"][0];
    const std::string endpoint = var("TESTNET_CLIENT1_ADDRESS") + ":" + port;
    EXPECT_EQ(link["public_key"], one.key);
    EXPECT_EQ(link["endpoint"], endpoint) << link.dump();
    EXPECT_EQ(link["allowed_ips"], Json::array({peer + "/32"})) << link.dump();
    EXPECT_GT(link["tx_bytes"], 0u);
    EXPECT_EQ(link.size(), 6u) << link.dump();
    const auto text = status(client2(), false);
    EXPECT_NE(text.output.find(two.tun + ": connected\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("  mesh link " + one.key + ": direct\n"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("    endpoint:         " + endpoint + "\n"), std::string::npos)
        << text.output;
  }
}

// A user who may not read the sockets learns nothing, not even whether a
// connection runs.
TEST_F(StatusCommand, NonRootCallerRefused) {
  start(client1(), "private");
  for (const bool json : {false, true}) {
    const auto refused = status(client1(), json, "65534");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "ostrel --status: permission denied: run as root\n");
  }
  for (const std::string& name : socket_files()) {
    struct stat st {};
    ASSERT_EQ(lstat((std::string(kFolder) + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, 0u);
  }
  struct stat folder {};
  ASSERT_EQ(stat(kFolder, &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// A killed connection leaves its socket: the command skips it, says nothing
// runs, and removes it; the next start repairs the rest.
TEST_F(StatusCommand, StaleSocketOfAKilledProcess) {
  Client& c = start(client1(), "killed");
  ASSERT_EQ(socket_files().size(), 1u);
  c.process->send_signal(SIGKILL);
  ASSERT_TRUE(c.process->wait(10s));
  ASSERT_EQ(socket_files().size(), 1u) << "a killed process removes nothing";
  const auto text = status(client1(), false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.output, "no running ostrel connection\n");
  EXPECT_EQ(socket_files(), std::vector<std::string>{});

  // Whatever else the kill left, the next connection's start repairs.
  Client& next = start(client1(), "after");
  next.process->send_signal(SIGTERM);
  EXPECT_EQ(next.process->wait(15s), std::optional<int>(0)) << next.process->output();
}

// Clients that connect to the socket and never read, never close, or send
// rubbish: packets keep flowing, and the command still answers.
TEST_F(StatusCommand, ClientsThatNeverReadCannotStallPackets) {
  Client& c = start(client1(), "busy");
  const auto files = socket_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = std::string(kFolder) + "/" + files[0];
  std::vector<int> hung;
  const auto connect_one = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    hung.push_back(fd);
    return fd;
  };
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_one();
    if (i % 2 == 0) (void)send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const auto pinged = testnet::run_in(client1(), {"ping", "-c", "20", "-i", "0.05", "-W", "1", "-q",
                                                  var("TESTNET_SERVER_TUNNEL")});
  EXPECT_NE(pinged.output.find(" 0% packet loss"), std::string::npos) << pinged.output;
  // More hung clients while the command asks.
  for (int i = 0; i < 50; ++i) connect_one();
  const Json s = wait_for(client1(), c.tun, [](const Json& j) { return j["state"] == "connected"; });
  EXPECT_GT(s["rx_bytes"], 0u);
  for (const int fd : hung) close(fd);
  EXPECT_TRUE(c.process->running());
}

}  // namespace
}  // namespace ostrel
