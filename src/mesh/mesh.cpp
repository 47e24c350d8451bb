#include "mesh/mesh.hpp"

#include <chrono>

#include "base/ip_prefix.hpp"
#include "engine/keys.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(30);

}  // namespace

Result<UniqueFd> open_mesh_socket(std::uint16_t port) {
  // The same kind of socket as the tunnel's; when the port is taken the
  // kernel picks one, and peers learn it from our authenticated traffic.
  auto socket = open_tunnel_socket(port);
  if (!socket) {
    socket = open_tunnel_socket(0);
    if (!socket) return fail("UDP bind failed: " + socket.error());
  }
  return std::move(*socket);
}

std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text) {
  const auto prefix = parse_ipv4_prefix(text);
  if (!prefix || prefix->prefix_len > 32) return std::nullopt;
  const std::uint32_t mask = prefix_mask(prefix->prefix_len);
  return AllowedPrefix{ipv4_to_u32(prefix->v4()) & mask, mask};
}

void update_mesh_peers(PeerTable& peers, const std::vector<MeshPeer>& list, const std::string& own_public_key) {
  std::vector<LinkUpdate> updates;
  updates.reserve(list.size());
  for (const MeshPeer& peer : list) {
    if (peer.public_key == own_public_key) continue;
    LinkUpdate& update = updates.emplace_back();
    update.key_text = peer.public_key;
    // A key that does not decode is tried again at the next refresh.
    if (auto key = decode_public_key(peer.public_key, KeyText::Exact)) update.key = *key;
    if (peer.endpoint) update.endpoint = parse_socket_address(*peer.endpoint);
    for (const auto& text : peer.allowed_ips) {
      if (auto prefix = parse_allowed_prefix(text)) update.prefixes.push_back(*prefix);
    }
  }
  update_links(peers, updates);
}

void run_mesh_refresh(std::string server, std::uint16_t control_port, std::string token,
                      std::string own_public_key, std::shared_ptr<PeerTable> peers,
                      std::shared_ptr<const ShutdownFlag> stop) {
  while (!stop->wait_for(kRefreshInterval)) {
    const std::vector<MeshPeer> list = fetch_mesh_peers(server, control_port, token, stop.get());
    if (stop->load()) return;
    update_mesh_peers(*peers, list, own_public_key);
  }
}

}  // namespace ostrel
