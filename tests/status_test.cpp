// The status of a running connection: its JSON form (an interface for
// scripts), the text for people, and the status sockets: their folder and
// modes, answers that never wait for the client, the namespace filter and
// stale sockets.
#include "connection/status.hpp"
#include "connection/status_cleanup.hpp"
#include "connection/status_client.hpp"
#include "connection/status_socket.hpp"
#include "connection/status_stand_in.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "api/json_reader.hpp"
#include "connection/record.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ConnectionStatus sample() {
  ConnectionStatus s;
  s.state = ConnectionStatus::State::Connected;
  s.pid = 4242;
  s.server = "vpn.example.com:443";
  s.endpoint = "203.0.113.5:51820";
  s.interface = "tun0";
  s.address = "10.77.0.2/24";
  s.full_tunnel = false;
  s.started = 1'700'000'000;
  s.latest_handshake = 1'700'000'100;
  s.rx_bytes = 1536;
  s.tx_bytes = 3 * 1048576;
  s.mesh_links = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "192.168.77.12:51821",
       {"10.77.0.3/32"},
       1'700'000'110,
       84,
       168},
      {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=",
       std::nullopt,
       {"10.77.0.4/32", "10.99.0.0/16"},
       std::nullopt,
       0,
       0},
  };
  return s;
}

// The keys, their order and their types are what scripts rely on.
TEST(StatusJson, KeysTypesAndOrder) {
  const nlohmann::ordered_json j = status_json(sample());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "pid", "server", "endpoint", "interface",
                                            "address", "mode", "started", "latest_handshake",
                                            "rx_bytes", "tx_bytes", "mesh_links"}));
  EXPECT_EQ(j["state"], "connected");
  EXPECT_EQ(j["mode"], "split");
  EXPECT_TRUE(j["pid"].is_number_integer());
  EXPECT_TRUE(j["started"].is_number_integer());
  EXPECT_EQ(j["latest_handshake"], 1'700'000'100);
  EXPECT_EQ(j["rx_bytes"], 1536u);
  ASSERT_EQ(j["mesh_links"].size(), 2u);
  std::vector<std::string> link_keys;
  for (const auto& [key, value] : j["mesh_links"][0].items()) link_keys.push_back(key);
  EXPECT_EQ(link_keys, (std::vector<std::string>{"public_key", "endpoint", "allowed_ips",
                                                 "latest_handshake", "rx_bytes", "tx_bytes"}));
  EXPECT_TRUE(j["mesh_links"][1]["endpoint"].is_null());
  EXPECT_TRUE(j["mesh_links"][1]["latest_handshake"].is_null());

  ConnectionStatus fresh = sample();
  fresh.state = ConnectionStatus::State::Connecting;
  fresh.latest_handshake.reset();
  fresh.full_tunnel = true;
  fresh.mesh_links.clear();
  const auto f = status_json(fresh);
  EXPECT_EQ(f["state"], "connecting");
  EXPECT_TRUE(f["latest_handshake"].is_null());
  EXPECT_EQ(f["mode"], "full");
  EXPECT_TRUE(f["mesh_links"].is_array());
  EXPECT_EQ(state_name(ConnectionStatus::State::Reconnecting), "reconnecting");

  // The document the command prints.
  const ConnectionStatus both[] = {sample(), fresh};
  const auto document = parse_json_value(status_document(both));
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(document->size(), 1u);
  EXPECT_EQ((*document)["connections"].size(), 2u);
  EXPECT_EQ(status_document({}), "{\n  \"connections\": []\n}\n");
}

TEST(StatusJson, ReadsBackWhatItWrites) {
  for (ConnectionStatus s : {sample(), ConnectionStatus{}}) {
    const auto back = parse_status(status_json(s).dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// An answer that is not what a connection sends is refused with the reason,
// never half read.
TEST(StatusJson, RefusesMalformedAnswers) {
  const std::string good = status_json(sample()).dump();
  const auto with = [&](const std::string& key, const nlohmann::json& value) {
    nlohmann::json j = nlohmann::json::parse(good);
    if (value.is_discarded())
      j.erase(key);
    else
      j[key] = value;
    return j.dump();
  };
  const auto gone = nlohmann::json(nlohmann::json::value_t::discarded);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unreadable answer"},
      {"[1]", "the answer is not an object"},
      {with("state", "sleeping"), "the answer names an unknown state"},
      {with("state", gone), "the answer has no `state`"},
      {with("pid", "42"), "the answer `pid` is not an integer"},
      {with("mode", "mesh"), "the answer names an unknown mode"},
      {with("rx_bytes", -1), "the answer `rx_bytes` is not a count"},
      {with("latest_handshake", 1.5), "the answer `latest_handshake` is not an integer"},
      {with("mesh_links", "none"), "the answer `mesh_links` is not an array"},
      {with("mesh_links", nlohmann::json::array({1})), "a mesh link is not an object"},
      {with("mesh_links", nlohmann::json::parse(R"([{"public_key":"k","endpoint":null,"allowed_ips":[7],
          "latest_handshake":null,"rx_bytes":0,"tx_bytes":0}])")),
       "a mesh link has an allowed IP that is not a string"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_status(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << parsed.error();
  }
}

TEST(StatusText, SummaryForPeople) {
  ConnectionStatus s = sample();
  s.server = "evil\x1b[2J";
  const std::string text = status_text(s, 1'700'000'112);
  EXPECT_EQ(text,
            "tun0: connected\n"
            "  pid:              4242\n"
            "  server:           evil\\x1b[2J\n"
            "  endpoint:         203.0.113.5:51820\n"
            "  address:          10.77.0.2/24\n"
            "  mode:             split\n"
            "  uptime:           1m52s\n"
            "  latest handshake: 12 s ago\n"
            "  received:         1.5 KB\n"
            "  sent:             3.0 MB\n"
            "  mesh link AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=: direct\n"
            "    endpoint:         192.168.77.12:51821\n"
            "    allowed ips:      10.77.0.3/32\n"
            "    latest handshake: 2 s ago\n"
            "    received:         84 B\n"
            "    sent:             168 B\n"
            "  mesh link BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=: through the server\n"
            "    endpoint:         unknown\n"
            "    allowed ips:      10.77.0.4/32, 10.99.0.0/16\n"
            "    latest handshake: none yet\n"
            "    received:         0 B\n"
            "    sent:             0 B\n");
}

TEST(StatusText, AgesAndDirectLinks) {
  EXPECT_EQ(format_handshake_age(100, 100), "0 s ago");
  EXPECT_EQ(format_handshake_age(100, 159), "59 s ago");
  EXPECT_EQ(format_handshake_age(100, 352), "4 min 12 s ago");
  EXPECT_EQ(format_handshake_age(100, 100 + 3 * 3600 + 4 * 60 + 5), "3 h 4 min ago");
  EXPECT_EQ(format_handshake_age(200, 100), "0 s ago");  // a clock that went back
  EXPECT_EQ(format_handshake_age(std::nullopt, 100), "none yet");
  EXPECT_EQ(format_uptime(59), "59s");
  EXPECT_EQ(format_uptime(3599), "59m59s");
  EXPECT_EQ(format_uptime(90060), "25h1m");

  // Direct: an endpoint and a handshake young enough for a live session.
  MeshLinkStatus link{"k", "192.0.2.1:1", {}, 1000, 0, 0};
  EXPECT_TRUE(link_is_direct(link, 1179));
  EXPECT_FALSE(link_is_direct(link, 1180));
  link.endpoint.reset();
  EXPECT_FALSE(link_is_direct(link, 1001));
}

// A folder of its own under /tmp, removed afterwards.
class StatusSockets : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ostrel-status-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    parent_ = name;
    folder_ = parent_ + "/ostrel";
  }
  void TearDown() override { fs::remove_all(parent_); }

  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // A socket name of this namespace, as another process would have it.
  std::string own_socket(std::uint64_t n) const {
    return folder_ + "/" + status_socket_name(this_process().net_namespace, 1, n);
  }
  // A socket file nobody listens on: what a killed process leaves.
  static void leave_stale_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
  }
  // A client that connects and then neither reads nor closes.
  static int connect_and_hang(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    return fd;
  }

  std::string parent_, folder_;
};

TEST_F(StatusSockets, FolderAndSocketAreRootsAlone) {
  {
    auto socket = StatusSocket::open(folder_);
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(mode_of(folder_), 0700u);
    const std::string name = fs::path(socket->path()).filename();
    EXPECT_TRUE(
        std::regex_match(name, std::regex("status-" + std::to_string(this_process().net_namespace) +
                                          "-" + std::to_string(getpid()) + "-[0-9]+\\.sock")))
        << name;
    EXPECT_EQ(mode_of(socket->path()), 0600u);
    EXPECT_EQ(fs::status(socket->path()).type(), fs::file_type::socket);
    auto second = StatusSocket::open(folder_);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), socket->path()) << "two connections of one process";
  }
  EXPECT_TRUE(fs::is_empty(folder_)) << "a socket stays after its owner went";

  // An existing folder is made private; one of another user's is refused.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_TRUE(StatusSocket::open(folder_));
  EXPECT_EQ(mode_of(folder_), 0700u);
  ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
  const auto refused = StatusSocket::open(folder_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), folder_ + " belongs to another user");
  const std::string link = parent_ + "/link";
  fs::create_directory_symlink(folder_, link);
  EXPECT_FALSE(StatusSocket::open(link));
}

// The command's side: answers of this namespace's sockets in interface order;
// another namespace's socket is not asked; a stale one is removed.
TEST_F(StatusSockets, CommandAsksItsNamespaceAndRemovesStaleSockets) {
  auto empty = read_status_sockets(folder_, 1s);  // no folder at all
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->connections.empty());

  auto a = StatusSocket::open(folder_);
  auto b = StatusSocket::open(folder_);
  ASSERT_TRUE(a && b);
  leave_stale_socket(own_socket(2));
  const std::string elsewhere =
      folder_ + "/" + status_socket_name(this_process().net_namespace + 1, 1, 3);
  auto other = StatusSocket::open(folder_);
  ASSERT_TRUE(other);
  ASSERT_EQ(rename(other->path().c_str(), elsewhere.c_str()), 0);

  std::thread server([&] {
    // Both serve, as two connections' loops would, until each has answered.
    bool answered[2] = {false, false};
    for (int i = 0; i < 500 && !(answered[0] && answered[1]); ++i) {
      for (int k = 0; k < 2; ++k) {
        StatusSocket& s = k == 0 ? *a : *b;
        s.serve([&] {
          answered[k] = true;
          ConnectionStatus status = sample();
          status.interface = k == 0 ? "tun1" : "tun0";
          return status_json(status).dump();
        });
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto report = read_status_sockets(folder_, 5s);
  server.join();
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->connections.size(), 2u);
  EXPECT_EQ(report->connections[0].interface, "tun0");
  EXPECT_EQ(report->connections[1].interface, "tun1");
  EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  EXPECT_FALSE(fs::exists(own_socket(2)));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// Connections that answer nothing hold the command up for the limit once,
// all of them together, and each is named.
TEST_F(StatusSockets, CommandGivesUpOnSilentConnections) {
  std::vector<StatusSocket> silent;
  for (int i = 0; i < 6; ++i) {
    auto opened = StatusSocket::open(folder_);
    ASSERT_TRUE(opened);
    silent.push_back(std::move(*opened));
  }
  const auto start = std::chrono::steady_clock::now();
  auto report = read_status_sockets(folder_, 500ms);
  // Asked one after another, they would take 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->connections.empty());
  ASSERT_EQ(report->problems.size(), silent.size());
  for (const StatusSocket& s : silent) {
    const std::string line = fs::path(s.path()).filename().string() + ": no answer in time";
    EXPECT_NE(std::find(report->problems.begin(), report->problems.end(), line), report->problems.end())
        << line;
    EXPECT_TRUE(fs::exists(s.path()));
  }
}

// A folder someone else could have filled is not asked at all: its sockets
// could answer with connections of anyone's making.
TEST_F(StatusSockets, CommandRefusesAFolderItCannotTrust) {
  auto planted = StatusSocket::open(folder_);
  ASSERT_TRUE(planted);
  const std::string link = parent_ + "/link";
  fs::create_directory_symlink(folder_, link);
  const struct {
    std::string folder;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {link, [] {}, "cannot use " + link + ": it is a symbolic link"},
      {folder_, [&] { ASSERT_EQ(chmod(folder_.c_str(), 0703), 0); },
       "cannot use " + folder_ + ": writable by others"},
      {folder_, [&] { ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0); },
       "cannot use " + folder_ + ": owned by user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
    c.make();
    auto report = read_status_sockets(c.folder, 200ms);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.error);
  }
  ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
}

// Clients that never read, even of a large answer, and a crowd of them:
// serving never waits, takes a bounded number per call, and each client
// still finds the whole answer when it reads at last.
TEST_F(StatusSockets, ServingNeverWaitsForClients) {
  auto socket = StatusSocket::open(folder_);
  ASSERT_TRUE(socket);
  ConnectionStatus big = sample();
  big.mesh_links[0].allowed_ips.assign(8, "100.100.100.100/32");
  big.mesh_links.assign(1024, big.mesh_links[0]);
  const std::string answer = status_json(big).dump();
  ASSERT_GT(answer.size(), 300'000u) << "more than a socket's default send buffer";

  std::vector<int> clients;
  for (int i = 0; i < kStatusAnswersPerWake; ++i)
    clients.push_back(connect_and_hang(socket->path()));
  int made = 0;
  const auto start = std::chrono::steady_clock::now();
  socket->serve([&] {
    ++made;
    return answer;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(made, 1) << "one answer made for all who wait";
  socket->serve([&] { return answer; });  // nobody waits: returns at once

  for (const int fd : clients) {
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, n);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, answer);
    close(fd);
  }
}

// While no data plane runs, a stand-in answers on a thread of its own, also
// after the socket's owner has moved it (as a connection does when it keeps
// it: the stand-in listens on a descriptor of its own); once it is gone,
// nobody answers until the data plane does.
TEST_F(StatusSockets, StandInAnswersWhileNoLoopRuns) {
  auto opened = StatusSocket::open(folder_);
  ASSERT_TRUE(opened);
  ConnectionStatus so_far;
  so_far.pid = getpid();
  so_far.server = "vpn.example.com";
  std::optional<StatusSocket> kept;
  {
    StatusStandIn stand_in(*opened, status_answer(so_far));
    for (int i = 0; i < 3; ++i) {
      if (i == 1) {
        kept.emplace(std::move(*opened));
        opened = fail("moved away");  // the moved-from owner goes, removing nothing
      }
      auto report = read_status_sockets(folder_, 2s);
      ASSERT_TRUE(report);
      ASSERT_EQ(report->connections.size(), 1u);
      EXPECT_EQ(report->connections[0], so_far);
    }
  }
  EXPECT_TRUE(fs::exists(kept->path()));
  auto report = read_status_sockets(folder_, 200ms);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->connections.empty());
  EXPECT_EQ(report->problems.size(), 1u);
}

// The repair at start: sockets nobody listens on, and the temporary names
// of processes that are gone, go; live ones stay.
TEST_F(StatusSockets, RepairRemovesWhatGoneProcessesLeft) {
  auto live = StatusSocket::open(folder_);
  ASSERT_TRUE(live);
  leave_stale_socket(own_socket(1));
  const std::string other_ns = folder_ + "/" + status_socket_name(1, 1, 1);
  leave_stale_socket(other_ns);
  // A pid that is surely gone: a child that has been reaped.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead_temp = folder_ + "/.status-1-tun5.sock." + std::to_string(child) + ".new";
  const std::string live_temp =
      folder_ + "/.status-1-tun6.sock." + std::to_string(getpid()) + ".new";
  leave_stale_socket(dead_temp);
  leave_stale_socket(live_temp);

  EXPECT_EQ(remove_stale_status_sockets(folder_), 3u);
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(live_temp));
  EXPECT_FALSE(fs::exists(own_socket(1)));
  EXPECT_FALSE(fs::exists(other_ns));
  EXPECT_FALSE(fs::exists(dead_temp));
}

}  // namespace
}  // namespace ostrel
