#include "mesh/mesh.hpp"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "tun/tun.hpp"
#include "tunnel/batch_io.hpp"
#include "vpn/keys.hpp"
#include "vpn/prefix.hpp"

namespace ostrel {
namespace {

constexpr std::size_t kMaxDatagram = 65535;
constexpr auto kRefreshInterval = std::chrono::seconds(30);

void send_to(const MeshState& mesh, std::span<const std::uint8_t> datagram, const SocketAddress& to) {
  ::sendto(mesh.socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to.sockaddr_ptr(),
           to.length);
}

std::optional<PublicKey> decode_peer_key(const std::string& text) {
  auto bytes = base64_decode(trim_unicode_space(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

Result<std::shared_ptr<MeshState>> open_mesh(const SecretKey& private_key, std::uint16_t port,
                                             const engine::InstanceConfig& config) {
  // The same kind of socket as the tunnel's; when the port is taken the
  // kernel picks one, and peers learn it from our authenticated traffic.
  auto socket = open_tunnel_socket(port);
  if (!socket) {
    socket = open_tunnel_socket(0);
    if (!socket) return fail("UDP bind failed: " + socket.error());
  }
  auto mesh = std::make_shared<MeshState>();
  mesh->private_key = private_key;
  mesh->config = config;
  mesh->socket = std::move(*socket);
  mesh->receive_buffer.resize(kMaxDatagram);
  mesh->output_buffer.resize(kMaxDatagram + engine::kMaxOverhead);
  return mesh;
}

std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text) {
  const auto prefix = parse_ipv4_prefix(text);
  if (!prefix || prefix->prefix_len > 32) return std::nullopt;
  const std::uint32_t mask = prefix_mask(prefix->prefix_len);
  return AllowedPrefix{ipv4_to_u32(prefix->v4()) & mask, mask};
}

void update_mesh_peers(MeshState& mesh, const std::vector<MeshPeer>& peers,
                       const std::string& own_public_key) {
  std::lock_guard table(mesh.table_lock);
  for (const MeshPeer& peer : peers) {
    if (peer.public_key == own_public_key) continue;
    std::optional<SocketAddress> endpoint;
    if (peer.endpoint) endpoint = parse_socket_address(*peer.endpoint);

    MeshLink* existing = nullptr;
    for (auto& link : mesh.links) {
      if (link->public_key == peer.public_key) {
        existing = link.get();
        break;
      }
    }
    if (existing != nullptr) {
      if (endpoint) {
        std::lock_guard instance(existing->lock);
        existing->endpoint = endpoint;
      }
      continue;
    }

    const auto key = decode_peer_key(peer.public_key);
    if (!key) continue;  // tried again at the next refresh
    std::vector<AllowedPrefix> prefixes;
    for (const auto& text : peer.allowed_ips) {
      if (auto prefix = parse_allowed_prefix(text)) prefixes.push_back(*prefix);
    }
    auto instance = engine::create_instance(mesh.private_key, *key, mesh.config);
    if (!instance) continue;
    mesh.links.push_back(std::make_unique<MeshLink>(std::move(*instance), endpoint,
                                                    std::move(prefixes), peer.public_key));
  }
}

bool route_to_mesh(MeshState& mesh, std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  const std::uint32_t destination = (std::uint32_t{packet[16]} << 24) |
                                    (std::uint32_t{packet[17]} << 16) |
                                    (std::uint32_t{packet[18]} << 8) | packet[19];
  std::lock_guard table(mesh.table_lock);
  MeshLink* selected = nullptr;
  for (auto& link : mesh.links) {
    for (const AllowedPrefix& prefix : link->prefixes) {
      if ((destination & prefix.mask) == prefix.network) {
        selected = link.get();
        break;
      }
    }
    if (selected != nullptr) break;
  }
  if (selected == nullptr) return false;

  std::lock_guard instance(selected->lock);
  if (!selected->endpoint) return false;
  const engine::EngineResult result = selected->instance.encapsulate(packet, mesh.output_buffer);
  if (result.kind != engine::ResultKind::Transmit) return false;
  const ssize_t sent = ::sendto(mesh.socket.get(), result.data.data(), result.data.size(), MSG_NOSIGNAL,
                                selected->endpoint->sockaddr_ptr(), selected->endpoint->length);
  return sent >= 0;
}

void receive_from_mesh(MeshState& mesh, const TunDevice& tun) {
  for (std::size_t taken = 0; taken < kBatchSize; ++taken) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    std::lock_guard table(mesh.table_lock);
    const ssize_t n = ::recvfrom(mesh.socket.get(), mesh.receive_buffer.data(), mesh.receive_buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    const SocketAddress source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_length);
    const std::span<const std::uint8_t> datagram(mesh.receive_buffer.data(), static_cast<std::size_t>(n));

    for (auto& link : mesh.links) {
      std::lock_guard instance(link->lock);
      engine::EngineResult result = link->instance.decapsulate(&source, datagram, mesh.output_buffer);
      if (result.kind == engine::ResultKind::Transmit) {
        // Answer where the datagram came from, then release what was queued.
        while (result.kind == engine::ResultKind::Transmit) {
          send_to(mesh, result.data, source);
          result = link->instance.decapsulate(nullptr, {}, mesh.output_buffer);
        }
        break;
      }
      if (result.kind == engine::ResultKind::DeliverV4 || result.kind == engine::ResultKind::DeliverV6) {
        (void)write_tun_packet(tun, result.data);
        if (!link->endpoint || *link->endpoint != source) link->endpoint = source;
        break;
      }
    }
  }
}

void tick_mesh_timers(MeshState& mesh) {
  std::lock_guard table(mesh.table_lock);
  for (auto& link : mesh.links) {
    std::lock_guard instance(link->lock);
    const engine::EngineResult result = link->instance.update_timers(mesh.output_buffer);
    if (result.kind == engine::ResultKind::Transmit && link->endpoint) {
      send_to(mesh, result.data, *link->endpoint);
    }
  }
}

void run_mesh_refresh(std::string server, std::uint16_t control_port, std::string token,
                      std::string own_public_key, std::shared_ptr<MeshState> mesh,
                      std::shared_ptr<const ShutdownFlag> stop) {
  while (true) {
    if (stop->wait_for(kRefreshInterval)) return;
    const std::vector<MeshPeer> peers = fetch_mesh_peers(server, control_port, token);
    update_mesh_peers(*mesh, peers, own_public_key);
  }
}

}  // namespace ostrel
