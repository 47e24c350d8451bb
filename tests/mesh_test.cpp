#include "mesh/mesh.hpp"

#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tun/tun.hpp"
#include "vpn/keys.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A minimal well-formed IPv4 packet from src to dst with a few payload bytes.
std::vector<std::uint8_t> ipv4_packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                      std::size_t payload = 12) {
  std::vector<std::uint8_t> p(20 + payload, 0xAB);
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

// A client's mesh side: keys, mesh state, and a datagram socket pair standing
// in for the TUN interface (what the mesh writes to "tun" arrives on `app`).
struct Client {
  KeyPair keys = *generate_key_pair();
  std::string key_text = key_to_text(keys.public_key);
  std::shared_ptr<MeshState> mesh = *open_mesh(keys.private_key, 0);
  TunDevice tun;
  UniqueFd app;

  Client() {
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
    tun.name = "test";
    tun.fd.reset(pair[0]);
    app.reset(pair[1]);
  }
  MeshPeer as_peer(std::vector<std::string> allowed, bool with_endpoint = true) const {
    MeshPeer peer;
    peer.public_key = key_text;
    peer.allowed_ips = std::move(allowed);
    if (with_endpoint) peer.endpoint = loopback(mesh->socket.get());
    return peer;
  }
  std::optional<std::vector<std::uint8_t>> delivered() const {
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t n = ::recv(app.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
};

// Lets two clients' mesh steps run until `done` or a second passes.
void pump_both(Client& a, Client& b, const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    receive_from_mesh(*a.mesh, a.tun);
    receive_from_mesh(*b.mesh, b.tun);
    std::this_thread::sleep_for(1ms);
  }
}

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
      self.as_peer({"10.9.0.1/32"}),                 // own key: never a link
      a.as_peer({"10.9.0.2/32", "fd00::2/128", "x"}),
      MeshPeer{.public_key = "not base64", .allowed_ips = {}, .name = "", .endpoint = std::nullopt},
      MeshPeer{.public_key = base64_encode(std::vector<std::uint8_t>(16, 1)), .allowed_ips = {}, .name = "",
               .endpoint = std::nullopt},
      b.as_peer({"10.9.0.3/32"}, /*with_endpoint=*/false),
  };
  update_mesh_peers(*self.mesh, list, self.key_text);
  ASSERT_EQ(self.mesh->links.size(), 2u);
  EXPECT_EQ(self.mesh->links[0]->public_key, a.key_text);
  EXPECT_EQ(self.mesh->links[0]->prefixes.size(), 1u);
  EXPECT_TRUE(self.mesh->links[0]->endpoint.has_value());
  EXPECT_FALSE(self.mesh->links[1]->endpoint.has_value());

  // A later list: new prefixes are not taken, an endpoint is, a missing
  // endpoint changes nothing, a vanished peer keeps its link.
  MeshPeer b_moved = b.as_peer({"10.9.9.0/24"});
  b_moved.endpoint = "127.0.0.1:4444";
  MeshPeer a_without_endpoint = a.as_peer({"10.9.0.2/32"}, false);
  update_mesh_peers(*self.mesh, {b_moved, a_without_endpoint}, self.key_text);
  ASSERT_EQ(self.mesh->links.size(), 2u);
  EXPECT_EQ(self.mesh->links[1]->endpoint->to_string(), "127.0.0.1:4444");
  EXPECT_EQ(self.mesh->links[1]->prefixes.size(), 1u);
  EXPECT_EQ(self.mesh->links[1]->prefixes[0].network, 0x0A090003u);
  EXPECT_EQ(self.mesh->links[0]->endpoint->to_string(), loopback(a.mesh->socket.get()));

  update_mesh_peers(*self.mesh, {}, self.key_text);
  EXPECT_EQ(self.mesh->links.size(), 2u);
}

TEST(MeshRouting, FirstMatchInTableOrderAndFallbacks) {
  Client self, wide, narrow, silent;
  UniqueFd wide_socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddress any = SocketAddress::ipv4({127, 0, 0, 1}, 0);
  bind(wide_socket.get(), any.sockaddr_ptr(), any.length);
  MeshPeer wide_peer = wide.as_peer({"10.9.0.0/16"});
  wide_peer.endpoint = loopback(wide_socket.get());
  update_mesh_peers(*self.mesh,
                    {wide_peer, narrow.as_peer({"10.9.0.7/32"}), silent.as_peer({"10.8.0.0/24"}, false)},
                    self.key_text);

  const auto to_narrow = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 7});
  EXPECT_TRUE(route_to_mesh(*self.mesh, to_narrow));  // the first link's /16 wins over the /32
  pollfd ready{wide_socket.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  std::uint8_t datagram[2048];
  EXPECT_EQ(recv(wide_socket.get(), datagram, sizeof datagram, 0), 148);  // a handshake initiation
  EXPECT_EQ(datagram[0], 1);

  EXPECT_FALSE(route_to_mesh(*self.mesh, ipv4_packet({10, 9, 0, 1}, {10, 8, 0, 5})));  // no endpoint
  EXPECT_FALSE(route_to_mesh(*self.mesh, ipv4_packet({10, 9, 0, 1}, {192, 0, 2, 1})));  // no prefix
  auto v6 = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 7});
  v6[0] = 0x60;
  EXPECT_FALSE(route_to_mesh(*self.mesh, v6));
  EXPECT_FALSE(route_to_mesh(*self.mesh, std::span(to_narrow).first(19)));
}

TEST(MeshRouting, TwoClientsTalkDirectlyAndLearnEndpoints) {
  Client a, b;
  // a knows b's endpoint; b knows a only by key and prefix.
  update_mesh_peers(*a.mesh, {b.as_peer({"10.9.0.2/32"})}, a.key_text);
  update_mesh_peers(*b.mesh, {a.as_peer({"10.9.0.1/32"}, false)}, b.key_text);

  const auto packet = ipv4_packet({10, 9, 0, 1}, {10, 9, 0, 2});
  ASSERT_TRUE(route_to_mesh(*a.mesh, packet));  // queued behind the handshake
  std::optional<std::vector<std::uint8_t>> got;
  pump_both(a, b, [&] { return (got = b.delivered()).has_value(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);

  // b learned a's address from authenticated traffic and can now answer.
  ASSERT_TRUE(b.mesh->links[0]->endpoint.has_value());
  EXPECT_EQ(b.mesh->links[0]->endpoint->to_string(), loopback(a.mesh->socket.get()));
  const auto reply = ipv4_packet({10, 9, 0, 2}, {10, 9, 0, 1});
  ASSERT_TRUE(route_to_mesh(*b.mesh, reply));
  pump_both(a, b, [&] { return (got = a.delivered()).has_value(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, reply);

  // A datagram that belongs to nobody is dropped without delivering anything.
  UniqueFd stranger(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto to_b = *parse_socket_address(loopback(b.mesh->socket.get()));
  std::vector<std::uint8_t> junk(148, 0x01);
  sendto(stranger.get(), junk.data(), junk.size(), 0, to_b.sockaddr_ptr(), to_b.length);
  std::this_thread::sleep_for(20ms);
  receive_from_mesh(*b.mesh, b.tun);
  EXPECT_FALSE(b.delivered().has_value());
  EXPECT_EQ(b.mesh->links[0]->endpoint->to_string(), loopback(a.mesh->socket.get()));
}

TEST(MeshSocket, FallsBackToAKernelChosenPort) {
  Client first;
  const std::uint16_t taken = local_port(first.mesh->socket.get());
  auto second = open_mesh(first.keys.private_key, taken);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(local_port((*second)->socket.get()), taken);
}

}  // namespace
}  // namespace ostrel
