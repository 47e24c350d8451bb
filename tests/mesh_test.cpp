// Mesh mode end to end on loopback: clients, each with its own pump on a
// thread, a datagram socket pair standing in for its TUN interface (what the
// test writes to `app` is a packet read from the interface; what the pump
// writes to the interface arrives on `app`) and a stand-in server socket that
// shows what goes through the server. And the peer table's parts on their own.
#include "mesh/mesh.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "base/base64.hpp"
#include "engine/engine.hpp"
#include "engine/keys.hpp"
#include "engine/testing.hpp"
#include "tun/tun.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A minimal well-formed IPv4 packet from src to dst with a few payload bytes.
Bytes ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                  std::size_t payload = 12) {
  Bytes p(20 + payload, 0xAB);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length).port();
}

std::string loopback(int fd) { return "127.0.0.1:" + std::to_string(local_port(fd)); }

UniqueFd loopback_socket() {
  UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddress any = SocketAddress::ipv4({127, 0, 0, 1}, 0);
  bind(s.get(), any.sockaddr_ptr(), any.length);
  return s;
}

// The next datagram on fd within timeout, or nothing.
std::optional<Bytes> next_on(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Bytes buffer(65536);
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Everything waiting on fd now.
std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> all;
  while (auto d = next_on(fd, 0ms)) all.push_back(std::move(*d));
  return all;
}

// One client's data plane: keys, peer table (its server instance talks to a
// key nobody holds), sockets, fake TUN interface, and a pump on its thread
// while running.
struct Client {
  KeyPair keys = *generate_key_pair();
  std::string key_text = key_to_text(keys.public_key);
  UniqueFd server = loopback_socket();  // the stand-in server: receives what goes through it
  UniqueFd tunnel_socket = *open_udp_socket(0);
  UniqueFd mesh_socket = *open_mesh_socket(0);
  std::shared_ptr<PeerTable> peers;
  TunDevice tun;
  UniqueFd app;
  TunnelStats stats;
  std::unique_ptr<ShutdownFlag> stop;
  std::future<void> pump;

  Client() {
    const KeyPair server_keys = *generate_key_pair();
    auto instance = engine::create_instance(keys.private_key, server_keys.public_key);
    peers = *make_peer_table(keys.private_key, std::move(*instance),
                             *parse_socket_address(loopback(server.get())), {});
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
    tun.name = "test";
    tun.fd.reset(pair[0]);
    app.reset(pair[1]);
  }
  ~Client() { halt(); }

  void start() {
    stop = std::make_unique<ShutdownFlag>();
    pump = std::async(std::launch::async, [this] {
      run_pump(tun, {tunnel_socket.get(), mesh_socket.get()}, *peers, stats, *stop);
    });
  }
  void halt() {
    if (!pump.valid()) return;
    stop->store(true);
    pump.get();
  }

  MeshPeer as_peer(std::vector<std::string> allowed, bool with_endpoint = true) const {
    MeshPeer peer;
    peer.public_key = key_text;
    peer.allowed_ips = std::move(allowed);
    if (with_endpoint) peer.endpoint = loopback(mesh_socket.get());
    return peer;
  }
  void send(const Bytes& packet) const { ::send(app.get(), packet.data(), packet.size(), 0); }
  std::optional<Bytes> delivered(std::chrono::milliseconds timeout = 2000ms) const {
    return next_on(app.get(), timeout);
  }
  Peer& link(std::size_t i) const { return *peers->links.at(i); }
  std::optional<SocketAddress> endpoint_of(std::size_t i) const {
    std::lock_guard guard(peers->lock);
    return link(i).endpoint;
  }
};

// ---- Peer list in, links out ------------------------------------------------

TEST(AllowedPrefix, KeepsOnlyIpv4PrefixesUpTo32) {
  const std::tuple<const char*, bool, std::uint32_t, std::uint32_t> cases[] = {
      {"10.0.0.0/8", true, 0x0A000000, 0xFF000000},
      {"10.1.2.3/24", true, 0x0A010200, 0xFFFFFF00},
      {"10.1.2.3/+32", true, 0x0A010203, 0xFFFFFFFF},
      {"0.0.0.0/0", true, 0, 0},
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.0/-8", false, 0, 0},
      {"10.0.0.0/8x", false, 0, 0},
      {"10.0.0.1", false, 0, 0},
      {"fd00::2/128", false, 0, 0},
      {"010.0.0.1/32", false, 0, 0},
  };
  for (const auto& [text, ok, network, mask] : cases) {
    SCOPED_TRACE(text);
    const auto prefix = parse_allowed_prefix(text);
    ASSERT_EQ(prefix.has_value(), ok);
    if (ok) {
      EXPECT_EQ(prefix->network, network);
      EXPECT_EQ(prefix->mask, mask);
    }
  }
}

TEST(MeshPeers, UpdateRules) {
  Client self, a, b;
  std::vector<MeshPeer> list{
      self.as_peer({"10.9.0.1/32"}),  // own key: never a link
      a.as_peer({"10.9.0.2/32", "fd00::2/128", "x"}),
      MeshPeer{.public_key = "not base64", .allowed_ips = {}, .name = "", .endpoint = std::nullopt},
      MeshPeer{.public_key = base64_encode(std::vector<std::uint8_t>(16, 1)),
               .allowed_ips = {},
               .name = "",
               .endpoint = std::nullopt},
      b.as_peer({"10.9.0.3/32"}, /*with_endpoint=*/false),
  };
  update_mesh_peers(*self.peers, list, self.key_text);
  ASSERT_EQ(self.peers->links.size(), 2u);
  EXPECT_EQ(self.link(0).key_text, a.key_text);
  EXPECT_EQ(self.link(0).prefixes.size(), 1u);
  EXPECT_TRUE(self.link(0).endpoint.has_value());
  EXPECT_FALSE(self.link(1).endpoint.has_value());

  // A later list: new prefixes are not taken, an endpoint is, a missing
  // endpoint changes nothing, a vanished peer keeps its link.
  MeshPeer b_moved = b.as_peer({"10.9.9.0/24"});
  b_moved.endpoint = "127.0.0.1:4444";
  MeshPeer a_without_endpoint = a.as_peer({"10.9.0.2/32"}, false);
  update_mesh_peers(*self.peers, {b_moved, a_without_endpoint}, self.key_text);
  ASSERT_EQ(self.peers->links.size(), 2u);
  EXPECT_EQ(self.link(1).endpoint->to_string(), "127.0.0.1:4444");
  EXPECT_EQ(self.link(1).prefixes.size(), 1u);
  EXPECT_EQ(self.link(1).prefixes[0].network, 0x0A090003u);
  EXPECT_EQ(self.link(0).endpoint->to_string(), loopback(a.mesh_socket.get()));
  EXPECT_EQ(route_ipv4(*self.peers, 0x0A090903), nullptr) << "a later list's prefix was routed";

  update_mesh_peers(*self.peers, {}, self.key_text);
  EXPECT_EQ(self.peers->links.size(), 2u);
}

// A link claims only prefixes inside the VPN network that cover none of the
// server's tunnel address, the name server and this client's address.
TEST(MeshBoundsTest, PrefixesALinkMayClaim) {
  const MeshBounds bounds = mesh_bounds("10.8.0.0/16", "10.8.3.7/16");
  const std::pair<const char*, const char*> cases[] = {
      {"10.8.3.9/32", nullptr},
      {"10.8.200.0/24", nullptr},
      {"0.0.0.0/0", "it covers every address"},
      {"10.9.0.2/32", "it is not inside the VPN network 10.8.0.0/16"},
      {"10.0.0.0/8", "it is not inside the VPN network 10.8.0.0/16"},
      {"10.8.0.0/16", "it covers the server's tunnel address 10.8.0.1"},
      {"10.8.0.1/32", "it covers the server's tunnel address 10.8.0.1"},
      {"10.8.3.0/24", "it covers the own address 10.8.3.7"},
      {"192.168.1.0/24", "it is not inside the VPN network 10.8.0.0/16"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    const auto refused = refusal(*parse_allowed_prefix(text), bounds);
    EXPECT_EQ(refused.value_or("allowed"), why ? why : "allowed");
  }
  // The name server of a network whose third number is not 0.
  const MeshBounds odd = mesh_bounds("10.8.4.0/22", "10.8.4.9/22");
  EXPECT_EQ(refusal(*parse_allowed_prefix("10.8.7.1/32"), odd).value_or("allowed"), "allowed");
  EXPECT_EQ(refusal(*parse_allowed_prefix("10.8.4.1/32"), odd).value_or("allowed"),
            "it covers the server's tunnel address 10.8.4.1");
  // Without a VPN network, the assigned address's own network bounds links.
  EXPECT_EQ(refusal(*parse_allowed_prefix("10.8.9.0/24"), mesh_bounds(std::nullopt, "10.8.0.5/24"))
                .value_or("allowed"),
            "it is not inside the VPN network 10.8.0.0/24");
}

// Refused prefixes leave the link its others, and a list makes one line at
// most; a list for links that exist already makes none.
TEST(MeshBoundsTest, OneLinePerListAndTheLinkKeepsItsOtherPrefixes) {
  Client self, hostile, quiet;
  const MeshBounds bounds = mesh_bounds("10.9.0.0/24", "10.9.0.5/24");
  MeshPeer claiming = hostile.as_peer({"0.0.0.0/0", "10.9.0.1/32", "10.9.0.7/32", "10.9.0.0/24"});
  claiming.name = "evil\x1b[2J";
  MeshPeer many = quiet.as_peer({});
  for (int i = 0; i < 70; ++i)
    many.allowed_ips.push_back("10.9.0." + std::to_string(100 + i) + "/32");
  // The cap is the parser's: what it leaves out is counted, not kept.
  many.prefixes_left_out = many.allowed_ips.size() - kMaxPeerPrefixes;
  many.allowed_ips.resize(kMaxPeerPrefixes);
  std::vector<std::string> lines;
  const LogLine log = [&](const std::string& line) { lines.push_back(line); };
  update_mesh_peers(*self.peers, {claiming, many}, self.key_text, bounds, log);
  ASSERT_EQ(self.peers->links.size(), 2u);
  ASSERT_EQ(self.link(0).prefixes.size(), 1u);
  EXPECT_EQ(self.link(0).prefixes[0].network, 0x0A090007u);
  EXPECT_EQ(self.link(1).prefixes.size(), kMaxPeerPrefixes);
  EXPECT_EQ(route_ipv4(*self.peers, 0x0A090001), nullptr);
  EXPECT_EQ(route_ipv4(*self.peers, 0x08080808), nullptr);
  EXPECT_EQ(route_ipv4(*self.peers, 0x0A090007), &self.link(0));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "mesh peer evil\\x1b[2J: refused prefix 0.0.0.0/0: it covers every address "
                       "(and 8 more refused prefixes in this list)"});
  lines.clear();
  update_mesh_peers(*self.peers, {claiming, many}, self.key_text, bounds, log);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST(MeshPeersList, KeepsTheFirstDistinctKeysAndPrefixes) {
  nlohmann::json peers = nlohmann::json::array();
  for (std::size_t i = 0; i < kMaxListedPeers + 10; ++i) {
    peers.push_back({{"public_key", "key" + std::to_string(i)}, {"allowed_ips", {"10.0.0.1/32"}}});
  }
  peers.push_back({{"public_key", "key3"}, {"endpoint", "192.0.2.1:5"}});  // listed again: kept
  nlohmann::json wide = {{"public_key", "key0"}, {"allowed_ips", nlohmann::json::array()}};
  for (std::size_t i = 0; i < kMaxPeerPrefixes + 5; ++i)
    wide["allowed_ips"].push_back("10.0.0.2/32");
  peers.push_back(wide);
  const std::vector<MeshPeer> parsed = parse_mesh_peers(peers);
  ASSERT_EQ(parsed.size(), kMaxListedPeers + 2);
  EXPECT_EQ(parsed[kMaxListedPeers - 1].public_key, "key" + std::to_string(kMaxListedPeers - 1));
  EXPECT_EQ(parsed[kMaxListedPeers].public_key, "key3");
  EXPECT_EQ(parsed.back().allowed_ips.size(), kMaxPeerPrefixes);
  EXPECT_EQ(parsed.back().prefixes_left_out, 5u);
}

// Lists as long as the reply bound allows, through the reply's decoder:
// 50,000 peers give 1,024 links, and one peer with 500,000 prefixes gets a
// link with 64 of them (the memory this takes is bench/mesh_lists.sh's).
TEST(MeshPeersList, LongListsKeepTheirBounds) {
  const MeshBounds bounds = mesh_bounds("10.0.0.0/8", "10.0.0.5/8");
  std::vector<std::string> lines;
  const LogLine log = [&](const std::string& line) { lines.push_back(line); };
  {
    Client self;
    std::string body = R"({"peers":[)";
    for (int i = 0; i < 50'000; ++i) {
      std::vector<std::uint8_t> key(32);
      randombytes_buf(key.data(), key.size());
      if (i > 0) body += ",";
      body += R"({"public_key":")" + base64_encode(key) + R"(","allowed_ips":["10.1.)" +
              std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + R"(/32"]})";
    }
    body += "]}";
    ASSERT_LT(body.size(), kMaxReplySize);
    const auto resp = decode_resp(body);
    ASSERT_TRUE(resp) << resp.error();
    const auto peers = parse_mesh_peers(resp->peers);
    EXPECT_EQ(peers.size(), kMaxListedPeers);
    update_mesh_peers(*self.peers, peers, self.key_text, bounds, log);
    EXPECT_EQ(self.peers->links.size(), kMaxLinks);
    EXPECT_EQ(route_ipv4(*self.peers, 0x0A010001), &self.link(0));
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  {
    Client self, wide;
    std::string body = R"({"peers":[{"public_key":")" + wide.key_text + R"(","allowed_ips":[)";
    for (int i = 0; i < 500'000; ++i) {
      if (i > 0) body += ",";
      body += "\"10." + std::to_string(2 + i / 62'500) + "." + std::to_string(i / 250 % 250) + "." +
              std::to_string(i % 250 + 1) + "/32\"";
    }
    body += "]}]}";
    ASSERT_LT(body.size(), kMaxReplySize);
    const auto resp = decode_resp(body);
    ASSERT_TRUE(resp) << resp.error();
    update_mesh_peers(*self.peers, parse_mesh_peers(resp->peers), self.key_text, bounds, log);
    ASSERT_EQ(self.peers->links.size(), 1u);
    EXPECT_EQ(self.link(0).prefixes.size(), kMaxPeerPrefixes);
    EXPECT_EQ(lines, std::vector<std::string>{"mesh peer " + wide.key_text +
                                              ": refused 499936 prefixes beyond the first 64"});
  }
}

TEST(SourceRangesTest, HoldsExactlyThePrefixesAddresses) {
  const std::vector<AllowedPrefix> prefixes{*parse_allowed_prefix("10.0.0.0/24"),
                                            *parse_allowed_prefix("10.0.1.0/24"),
                                            *parse_allowed_prefix("10.0.0.128/25"),
                                            *parse_allowed_prefix("192.168.5.5/32"),
                                            *parse_allowed_prefix("255.255.255.0/24")};
  const SourceRanges sources(prefixes);
  const std::pair<std::uint32_t, bool> cases[] = {
      {0x0A000000, true},  {0x0A0001FF, true},  {0x0A000200, false}, {0x09FFFFFF, false},
      {0xC0A80505, true},  {0xC0A80504, false}, {0xC0A80506, false}, {0xFFFFFFFF, true},
      {0xFFFFFEFF, false}, {0x00000000, false},
  };
  for (const auto& [address, held] : cases)
    EXPECT_EQ(sources.holds(address), held) << std::hex << address;
  EXPECT_FALSE(SourceRanges().holds(0));
}

// The table holds kMaxLinks links; later peers get none at this or any later
// refresh, while the endpoints of listed links still follow the list.
TEST(MeshPeers, TheTableIsCapped) {
  Client self;
  std::vector<MeshPeer> list;
  for (std::size_t i = 0; i < kMaxLinks + 50; ++i) {
    std::vector<std::uint8_t> key(32);
    randombytes_buf(key.data(), key.size());
    list.push_back(MeshPeer{.public_key = base64_encode(key),
                            .allowed_ips = {"10.200.0.1/32"},
                            .name = "",
                            .endpoint = std::nullopt});
  }
  update_mesh_peers(*self.peers, list, self.key_text);
  ASSERT_EQ(self.peers->links.size(), kMaxLinks);
  EXPECT_EQ(self.link(kMaxLinks - 1).key_text, list[kMaxLinks - 1].public_key);

  list[3].endpoint = "127.0.0.1:5000";
  update_mesh_peers(*self.peers, list, self.key_text);
  EXPECT_EQ(self.peers->links.size(), kMaxLinks);
  EXPECT_EQ(self.link(3).endpoint->to_string(), "127.0.0.1:5000");
  EXPECT_EQ(link_by_key(
                *self.peers,
                *[&] {
                  PublicKey k{};
                  auto bytes = *base64_decode(list.back().public_key);
                  std::copy(bytes.begin(), bytes.end(), k.begin());
                  return std::optional<PublicKey>(k);
                }()),
            nullptr);
}

// ---- Routing ----------------------------------------------------------------

// The trie answers what a walk over the links in table order and their
// prefixes in order answers, on a table of overlapping prefixes.
TEST(PeerTableRouting, TrieGivesTheFirstMatchInTableOrder) {
  std::mt19937 random(7);
  const std::vector<std::vector<std::pair<std::uint32_t, int>>> tables = {
      // link 0: 10.9.0.0/16; link 1: 10.9.0.7/32 (inside, longer, later: never wins);
      // link 2: 10.8.0.0/24, 0.0.0.0/1; link 3: 10.0.0.0/8 (later than link 2's /1)
      {{0x0A090000, 16}},
      {{0x0A090007, 32}},
      {{0x0A080000, 24}, {0x00000000, 1}},
      {{0x0A000000, 8}},
      {{0xC0A80100, 24}, {0xC0A80180, 25}},
      {{0xC0A80180, 25}},
      {{0x00000000, 0}},
      {{0xC0A80101, 32}},
  };
  // And a random table of many short, long and nested prefixes.
  std::vector<std::vector<std::pair<std::uint32_t, int>>> random_table;
  for (int link = 0; link < 300; ++link) {
    std::vector<std::pair<std::uint32_t, int>> prefixes;
    for (int k = 0; k < 1 + link % 3; ++k) {
      const int length = std::uniform_int_distribution<int>(4, 32)(random);
      prefixes.emplace_back(0x0A000000u | (random() & 0x00FFFFFFu), length);
    }
    random_table.push_back(prefixes);
  }
  for (const auto& table : {tables, random_table}) {
    PrefixTrie trie;
    std::vector<std::vector<AllowedPrefix>> links;
    for (std::size_t link = 0; link < table.size(); ++link) {
      auto& prefixes = links.emplace_back();
      for (const auto& [address, length] : table[link]) {
        const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
        prefixes.push_back({address & mask, mask});
        trie.insert(prefixes.back(), static_cast<std::uint32_t>(link));
      }
    }
    auto first_match = [&](std::uint32_t address) {
      for (std::size_t link = 0; link < links.size(); ++link) {
        for (const AllowedPrefix& p : links[link]) {
          if (p.holds(address)) return static_cast<std::uint32_t>(link);
        }
      }
      return PrefixTrie::kNone;
    };
    // Every prefix's edges and neighbours, and random addresses.
    std::vector<std::uint32_t> addresses;
    for (const auto& prefixes : links) {
      for (const AllowedPrefix& p : prefixes) {
        for (const std::uint32_t a : {p.network, p.network | ~p.mask}) {
          addresses.insert(addresses.end(), {a, a - 1, a + 1});
        }
      }
    }
    for (int i = 0; i < 20000; ++i) addresses.push_back(0x0A000000u | (random() & 0x00FFFFFFu));
    for (int i = 0; i < 2000; ++i) addresses.push_back(static_cast<std::uint32_t>(random()));
    for (const std::uint32_t address : addresses) {
      ASSERT_EQ(trie.lookup(address), first_match(address)) << std::hex << address;
    }
  }
}

TEST(PeerTableRouting, IndexMapKeepsEveryEntryFindableThroughRemovals) {
  IndexMap map;
  std::map<std::uint32_t, Peer*> model;
  std::mt19937 random(11);
  std::vector<Peer*> owners{reinterpret_cast<Peer*>(0x1000), reinterpret_cast<Peer*>(0x2000)};
  for (int step = 0; step < 20000; ++step) {
    // Few distinct homes, so that runs and wrap-arounds are long.
    const std::uint32_t index =
        1 + (random() % 64) * 8192 + (random() % 3 == 0 ? 8191 : random() % 4);
    Peer* owner = owners[random() % 2];
    if (random() % 3 == 0 || model.size() > 60) {
      map.erase(index, owner);
      if (model.contains(index) && model[index] == owner) model.erase(index);
    } else {
      map.insert(index, owner);
      model[index] = owner;
    }
    if (step % 97 == 0) {
      for (std::uint32_t probe = 1; probe < 64 * 8192 + 8192; probe += 8191) {
        const auto it = model.find(probe);
        ASSERT_EQ(map.find(probe), it == model.end() ? nullptr : it->second) << probe;
      }
      for (const auto& [i, p] : model) ASSERT_EQ(map.find(i), p) << i;
    }
  }
}

// ---- Dispatch ---------------------------------------------------------------

// With many links, an initiation reaches the link of its sender's key (mac1
// and the key opened once for the table), data and the response by receiver
// index; nothing touches any other link, and what names no link finds none.
TEST(PeerTableDispatch, ByInitiatorKeyAndByReceiverIndex) {
  Client self;
  constexpr int kPeers = 40;
  std::vector<KeyPair> remote_keys;
  std::vector<MeshPeer> list;
  for (int i = 0; i < kPeers; ++i) {
    remote_keys.push_back(*generate_key_pair());
    list.push_back(MeshPeer{.public_key = key_to_text(remote_keys.back().public_key),
                            .allowed_ips = {"10.9.1." + std::to_string(i) + "/32"},
                            .name = "",
                            .endpoint = std::nullopt});
  }
  update_mesh_peers(*self.peers, list, self.key_text);
  ASSERT_EQ(self.peers->links.size(), std::size_t{kPeers});
  PeerTable& table = *self.peers;
  std::vector<std::uint8_t> out(65536), back(65536);

  auto snapshots = [&] {
    std::vector<engine::InstanceSnapshot> all;
    for (auto& link : table.links) all.push_back(snapshot_of(link->instance));
    return all;
  };
  auto expect_only_changed = [&](const std::vector<engine::InstanceSnapshot>& before, int changed) {
    const auto after = snapshots();
    for (int i = 0; i < kPeers; ++i) {
      if (i == changed) continue;
      EXPECT_EQ(after[i], before[i]) << "link " << i << " was touched";
    }
    EXPECT_NE(after[changed], before[changed]);
  };

  for (const int i : {0, 17, kPeers - 1}) {
    SCOPED_TRACE(i);
    auto remote = *engine::create_instance(remote_keys[i].private_key, self.keys.public_key);
    const Bytes packet = ipv4_packet({10, 9, 1, static_cast<std::uint8_t>(i)}, {10, 9, 0, 1});
    auto r = remote.encapsulate(packet, out);
    ASSERT_EQ(r.kind, engine::ResultKind::Transmit);
    const Bytes initiation(r.data.begin(), r.data.end());

    std::optional<engine::OpenedInitiation> opened;
    auto before = snapshots();
    Peer* link = link_for_datagram(table, initiation, opened);
    ASSERT_EQ(link, &self.link(i));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->sender, remote_keys[i].public_key);
    const SocketAddress from = SocketAddress::ipv4({127, 0, 0, 1}, 40000);
    r = EngineCall(table, *link)->decapsulate_initiation(&from, initiation, *opened, back);
    ASSERT_EQ(r.kind, engine::ResultKind::Transmit);
    expect_only_changed(before, i);
    const Bytes response(r.data.begin(), r.data.end());

    // The initiator's keepalive and then data come back by receiver index.
    r = remote.decapsulate(nullptr, response, out);
    ASSERT_EQ(r.kind, engine::ResultKind::Transmit);  // the queued packet
    const Bytes data(r.data.begin(), r.data.end());
    opened.reset();
    before = snapshots();
    ASSERT_EQ(link_for_datagram(table, data, opened), &self.link(i));
    EXPECT_FALSE(opened.has_value());
    r = EngineCall(table, *link)->decapsulate(&from, data, back);
    ASSERT_EQ(r.kind, engine::ResultKind::DeliverV4);
    EXPECT_TRUE(may_deliver(*link, r));
    expect_only_changed(before, i);

    // Our own initiation's response comes back by its index too.
    r = EngineCall(table, *link)->initiate(back);
    ASSERT_EQ(r.kind, engine::ResultKind::Transmit);
    const Bytes ours(r.data.begin(), r.data.end());
    r = remote.decapsulate(nullptr, ours, out);
    ASSERT_EQ(r.kind, engine::ResultKind::Transmit);
    const Bytes their_response(r.data.begin(), r.data.end());
    ASSERT_EQ(link_for_datagram(table, their_response, opened), &self.link(i));
  }

  // Nobody's: an initiation from an unlisted key, one with a broken mac1, data
  // and a response for an unknown index, a cookie reply for one, junk.
  const KeyPair stranger = *generate_key_pair();
  auto unlisted = *engine::create_instance(stranger.private_key, self.keys.public_key);
  auto r = unlisted.encapsulate(ipv4_packet({10, 9, 1, 1}, {10, 9, 0, 1}), out);
  Bytes from_stranger(r.data.begin(), r.data.end());
  Bytes broken_mac = from_stranger;
  broken_mac[120] ^= 1;
  Bytes data(80, 0);
  data[0] = 4;
  Bytes response(92, 0);
  response[0] = 2;
  Bytes cookie(64, 0);
  cookie[0] = 3;
  for (const Bytes& d : {from_stranger, broken_mac, data, response, cookie, Bytes{1, 0, 0}, Bytes{}}) {
    std::optional<engine::OpenedInitiation> opened;
    EXPECT_EQ(link_for_datagram(table, d, opened), nullptr);
  }
}

// ---- Two clients through their pumps -----------------------------------------

// The first link in table order whose prefix holds the destination gets the
// packet, even when a later link's prefix is longer. A link without a session
// gets a handshake initiation and the packet goes through the server (queued
// in neither, so it arrives once); without an endpoint, without a matching
// prefix, or for IPv6 or runts, the packet goes through the server only.
TEST(MeshRouting, FirstMatchInTableOrderAndFallbacks) {
  Client self, wide, narrow, silent;
  UniqueFd wide_socket = loopback_socket();
  MeshPeer wide_peer = wide.as_peer({"10.9.0.0/16"});
  wide_peer.endpoint = loopback(wide_socket.get());
  update_mesh_peers(*self.peers,
                    {wide_peer, narrow.as_peer({"10.9.0.7/32"}),
                     silent.as_peer({"10.8.0.0/24"}, false)},
                    self.key_text);
  EXPECT_EQ(route_ipv4(*self.peers, 0x0A090007), &self.link(0));
  self.start();

  const auto to_narrow = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 7});
  self.send(to_narrow);
  const auto initiation =
      next_on(wide_socket.get(), 2000ms);  // the first link's /16 wins over the /32
  ASSERT_TRUE(initiation.has_value());
  EXPECT_EQ(initiation->size(), 148u);
  EXPECT_EQ((*initiation)[0], 1);
  auto at_server = next_on(self.server.get(), 2000ms);
  ASSERT_TRUE(at_server.has_value()) << "the packet did not go through the server meanwhile";
  EXPECT_EQ(at_server->size(), 148u);  // the server's own handshake: its packet waits behind it
  EXPECT_EQ(self.stats.tx.load(), 148u);
  self.halt();
  EXPECT_EQ(snapshot_of(self.link(0).instance).queued, 0u)
      << "the packet was queued for the link as well";
  EXPECT_EQ(snapshot_of(self.peers->server->instance).queued, 1u);

  Client other;  // a fresh client for each fallback: its server handshake shows the packet
  update_mesh_peers(*other.peers, {wide_peer, silent.as_peer({"10.8.0.0/24"}, false)},
                    other.key_text);
  other.start();
  auto v6 = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 7});
  v6[0] = 0x60;
  const std::vector<Bytes> to_server = {
      ipv4_packet({10, 9, 0, 1}, {10, 8, 0, 5}),   // no endpoint
      ipv4_packet({10, 9, 0, 1}, {192, 0, 2, 1}),  // no prefix
      v6,
      Bytes(to_narrow.begin(), to_narrow.begin() + 19),
  };
  for (const Bytes& packet : to_server) other.send(packet);
  std::this_thread::sleep_for(200ms);
  other.halt();
  EXPECT_EQ(snapshot_of(other.peers->server->instance).queued, to_server.size());
  EXPECT_TRUE(drain(wide_socket.get()).empty()) << "a packet went to the link";
}

// Two clients talk directly once the handshake is done; the side that was
// not listed with an endpoint learns it from the first packet it delivers.
// A link may only send from its own prefixes: a spoofed inner source is
// dropped, teaches no endpoint, and is not counted. Junk delivers nothing.
TEST(MeshRouting, TwoClientsTalkDirectlyLearnEndpointsAndDropSpoofedSources) {
  Client a, b;
  // a knows b's endpoint; b knows a only by key and prefix.
  update_mesh_peers(*a.peers, {b.as_peer({"10.9.0.2/32"})}, a.key_text);
  update_mesh_peers(*b.peers, {a.as_peer({"10.9.0.1/32"}, false)}, b.key_text);
  a.start();
  b.start();

  const auto packet = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 2});
  std::optional<Bytes> got;
  for (int i = 0; i < 50 && !got; ++i) {  // the first ones go through the (silent) server
    a.send(packet);
    got = b.delivered(100ms);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);

  // b learned a's address from the delivered packet and can now answer.
  ASSERT_TRUE(b.endpoint_of(0).has_value());
  EXPECT_EQ(b.endpoint_of(0)->to_string(), loopback(a.mesh_socket.get()));
  const auto reply = ipv4_packet({10, 9, 0, 2}, {10, 9, 0, 1});
  for (int i = 0; i < 50 && !(got = a.delivered(100ms)); ++i) b.send(reply);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, reply);
  drain(a.app.get());
  drain(b.app.get());

  // a's packets from a source outside its prefixes: b drops them.
  const auto spoofed = ipv4_packet({10, 9, 0, 99}, {10, 9, 0, 2});
  const auto name_server = ipv4_packet({10, 9, 0, 53}, {10, 9, 0, 2}, 40);
  auto v6 = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 2});
  {
    std::lock_guard guard(b.peers->lock);
    b.link(0).endpoint = SocketAddress::ipv4({127, 0, 0, 1}, 9);  // must not be corrected by them
  }
  a.send(spoofed);
  a.send(name_server);
  EXPECT_FALSE(b.delivered(300ms).has_value()) << "a spoofed source was delivered";
  EXPECT_EQ(b.endpoint_of(0)->to_string(), "127.0.0.1:9");
  a.send(packet);
  got = b.delivered();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);
  EXPECT_EQ(b.endpoint_of(0)->to_string(), loopback(a.mesh_socket.get()));
  EXPECT_EQ(b.stats.rx.load(), 0u) << "mesh traffic was counted";
  EXPECT_EQ(b.stats.tx.load() % 148, 0u) << "mesh traffic was counted";

  // A datagram that belongs to nobody is dropped without delivering anything.
  UniqueFd stranger = loopback_socket();
  const auto to_b = *parse_socket_address(loopback(b.mesh_socket.get()));
  std::vector<std::uint8_t> junk(148, 0x01);
  sendto(stranger.get(), junk.data(), junk.size(), 0, to_b.sockaddr_ptr(), to_b.length);
  EXPECT_FALSE(b.delivered(200ms).has_value());
  EXPECT_EQ(b.endpoint_of(0)->to_string(), loopback(a.mesh_socket.get()));
}

// A refused send on the mesh socket (an IPv6 endpoint on the IPv4 socket)
// sends the packet through the server instead.
TEST(MeshRouting, RefusedDirectSendsGoThroughTheServer) {
  Client a, b;
  update_mesh_peers(*a.peers, {b.as_peer({"10.9.0.2/32"})}, a.key_text);
  update_mesh_peers(*b.peers, {a.as_peer({"10.9.0.1/32"})}, b.key_text);
  a.start();
  b.start();
  const auto packet = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 2});
  std::optional<Bytes> got;
  for (int i = 0; i < 50 && !got; ++i) {
    a.send(packet);
    got = b.delivered(100ms);
  }
  ASSERT_TRUE(got.has_value());
  a.halt();
  // The silent server never answers: what goes to it queues behind its handshake.
  const std::size_t queued = snapshot_of(a.peers->server->instance).queued;
  {
    std::lock_guard guard(a.peers->lock);
    a.link(0).endpoint = SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
  }
  a.start();
  a.send(packet);
  std::this_thread::sleep_for(200ms);
  a.halt();
  EXPECT_EQ(snapshot_of(a.peers->server->instance).queued, queued + 1)
      << "the refused packet did not go to the server";
}

// The pump hands every datagram's source to the engine: a link under load
// (more than eight initiations within a second) answers one without mac2
// with a cookie reply, sent where the initiation came from.
TEST(MeshRouting, CookieRepliesUnderLoadGoToTheSource) {
  Client self;
  const KeyPair peer_keys = *generate_key_pair();
  update_mesh_peers(*self.peers,
                    {MeshPeer{.public_key = key_to_text(peer_keys.public_key),
                              .allowed_ips = {"10.9.0.2/32"},
                              .name = "",
                              .endpoint = std::nullopt}},
                    self.key_text);
  auto peer = *engine::create_instance(peer_keys.private_key, self.keys.public_key);
  std::vector<std::uint8_t> out(65536);
  const auto r = peer.initiate(out);
  const Bytes initiation(r.data.begin(), r.data.end());
  self.start();
  UniqueFd from = loopback_socket();
  const auto to = *parse_socket_address(loopback(self.mesh_socket.get()));
  std::vector<Bytes> answers;
  for (int i = 0; i < 12; ++i) {
    sendto(from.get(), initiation.data(), initiation.size(), 0, to.sockaddr_ptr(), to.length);
  }
  while (auto answer = next_on(from.get(), 300ms)) answers.push_back(*answer);
  self.halt();
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.front().size(), 92u) << "the first initiation gets a response";
  EXPECT_EQ(answers.back().size(), 64u) << "no cookie reply under load";
  EXPECT_EQ(answers.back()[0], 3);
}

// A flood on the mesh socket (initiations with a valid mac1 from a key no
// link has: each costs a Diffie-Hellman) neither stalls the pump nor delays
// a stop: each wake-up takes one bounded batch.
TEST(MeshRouting, AFloodOfInitiationsDoesNotDelayAStop) {
  Client self;
  std::vector<MeshPeer> list;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> key(32);
    randombytes_buf(key.data(), key.size());
    list.push_back(MeshPeer{.public_key = base64_encode(key),
                            .allowed_ips = {"10.200.0.1/32"},
                            .name = "",
                            .endpoint = "127.0.0.1:9"});
  }
  update_mesh_peers(*self.peers, list, self.key_text);
  const KeyPair stranger = *generate_key_pair();
  auto unlisted = *engine::create_instance(stranger.private_key, self.keys.public_key);
  std::vector<std::uint8_t> out(65536);
  const auto r = unlisted.initiate(out);
  const Bytes initiation(r.data.begin(), r.data.end());
  self.start();

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    UniqueFd s = loopback_socket();
    const auto to = *parse_socket_address(loopback(self.mesh_socket.get()));
    while (flooding.load()) {
      sendto(s.get(), initiation.data(), initiation.size(), 0, to.sockaddr_ptr(), to.length);
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  self.halt();
  const auto took = std::chrono::steady_clock::now() - asked;
  flooding.store(false);
  flood.join();
  EXPECT_LT(took, 100ms) << "a flood delayed the stop";
}

TEST(MeshSocket, FallsBackToAKernelChosenPort) {
  Client first;
  const std::uint16_t taken = local_port(first.mesh_socket.get());
  auto second = open_mesh_socket(taken);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(local_port(second->get()), taken);
}

}  // namespace
}  // namespace ostrel
