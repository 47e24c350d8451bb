#include "mesh/mesh.hpp"

#include <chrono>
#include <malloc.h>

#include "base/ip_prefix.hpp"
#include "base/shown_text.hpp"
#include "base/socket_address.hpp"
#include "engine/keys.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(30);

}  // namespace

Result<UniqueFd> open_mesh_socket(std::uint16_t port) {
  // The same kind of socket as the tunnel's; when the port is taken the
  // kernel picks one, and peers learn it from our authenticated traffic.
  auto socket = open_udp_socket(port);
  if (!socket) {
    socket = open_udp_socket(0);
    if (!socket) return fail("UDP bind failed: " + socket.error());
  }
  return std::move(*socket);
}

Result<PairedSockets> open_paired_sockets(int tunnel_family, int attempts) {
  PairedSockets sockets;
  // Ports given up stay taken until the end, so that the kernel chooses
  // another one each time; one that is the successor wanted goes first.
  struct GivenUp {
    std::uint16_t port;
    UniqueFd socket;
  };
  std::vector<GivenUp> given_up;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto tunnel = open_udp_socket(0, tunnel_family);
    if (!tunnel) {
      // The kernel's range is used up by the ports given up: the last one.
      if (sockets.tunnel) break;
      return fail(tunnel.error());
    }
    if (sockets.tunnel) given_up.push_back({port, std::move(sockets.tunnel)});
    sockets.tunnel = std::move(*tunnel);
    port = bound_port(sockets.tunnel.get()).value_or(0);
    if (port == 0 || port == 65535) continue;
    const auto successor = static_cast<std::uint16_t>(port + 1);
    std::erase_if(given_up, [&](const GivenUp& g) { return g.port == successor; });
    if (auto mesh = open_udp_socket(successor)) {
      sockets.mesh = std::move(*mesh);
      return sockets;
    }
  }
  return sockets;
}

std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text) {
  const auto prefix = parse_ipv4_prefix(text);
  if (!prefix || prefix->prefix_len > 32) return std::nullopt;
  const std::uint32_t mask = prefix_mask(prefix->prefix_len);
  return AllowedPrefix{ipv4_to_u32(prefix->v4()) & mask, mask};
}

MeshBounds mesh_bounds(const std::optional<std::string>& vpn_network, const std::string& assigned) {
  MeshBounds bounds;
  const auto own = parse_ipv4_prefix(assigned);
  std::optional<IpPrefix> network;
  if (vpn_network) {
    if (auto given = parse_ipv4_prefix(*vpn_network); given && given->prefix_len <= 32)
      network = *given;
  }
  if (!network && own) network = *own;
  if (!network) {
    // Nothing to bound links by: they may claim nothing.
    bounds.network = {0, 0xFFFFFFFF};
    bounds.network_text = "none";
    return bounds;
  }
  const std::uint32_t mask = prefix_mask(network->prefix_len);
  const std::uint32_t base = ipv4_to_u32(network->v4()) & mask;
  bounds.network = {base, mask};
  bounds.network_text = ipv4_prefix_text(u32_to_ipv4(base), network->prefix_len);
  const auto reserve = [&](std::uint32_t address, const char* what) {
    for (const auto& known : bounds.reserved)
      if (known.address == address) return;
    bounds.reserved.push_back({address, what});
  };
  reserve(base + 1, "server's tunnel address");
  reserve((ipv4_to_u32(network->v4()) & 0xFFFFFF00u) | 1u, "name server");
  if (own) reserve(ipv4_to_u32(own->v4()), "own address");
  return bounds;
}

std::optional<std::string> refusal(const AllowedPrefix& prefix, const MeshBounds& bounds) {
  if (prefix.mask == 0) return "it covers every address";
  const bool inside = (prefix.mask & bounds.network.mask) == bounds.network.mask &&
                      (prefix.network & bounds.network.mask) == bounds.network.network;
  if (!inside) return "it is not inside the VPN network " + bounds.network_text;
  for (const auto& reserved : bounds.reserved) {
    if (prefix.holds(reserved.address)) {
      return "it covers the " + reserved.what + " " + ipv4_to_string(u32_to_ipv4(reserved.address));
    }
  }
  return std::nullopt;
}

void update_mesh_peers(PeerTable& peers, const std::vector<MeshPeer>& list,
                       const std::string& own_public_key, const MeshBounds& bounds,
                       const LogLine& log) {
  std::vector<LinkUpdate> updates;
  updates.reserve(list.size());
  // The first refusal among the peers that get a link now (its text and how
  // many prefixes it speaks of), and how many prefixes were refused in all.
  std::optional<std::string> first;
  std::size_t first_counts = 0;
  std::size_t refused = 0;
  const auto refuse = [&](std::string text, std::size_t count) {
    if (!first) {
      first = std::move(text);
      first_counts = count;
    }
    refused += count;
  };
  for (const MeshPeer& peer : list) {
    if (peer.public_key == own_public_key) continue;
    LinkUpdate& update = updates.emplace_back();
    update.key_text = peer.public_key;
    // A key that does not decode is tried again at the next refresh.
    if (auto key = decode_public_key(peer.public_key, KeyText::Exact)) update.key = *key;
    if (peer.endpoint) update.endpoint = parse_socket_address(*peer.endpoint);
    // Known links keep the prefixes they have: only new ones are judged.
    if (!update.key || has_link(peers, peer.public_key)) continue;
    const std::string who =
        "mesh peer " + shown_body(peer.name.empty() ? peer.public_key : peer.name, 64);
    for (const auto& text : peer.allowed_ips) {
      const auto prefix = parse_allowed_prefix(text);
      if (!prefix) continue;
      if (const auto why = refusal(*prefix, bounds)) {
        refuse(who + ": refused prefix " + shown_body(text, 64) + ": " + *why, 1);
        continue;
      }
      update.prefixes.push_back(*prefix);
    }
    if (peer.prefixes_left_out > 0) {
      refuse(who + ": refused " + std::to_string(peer.prefixes_left_out) +
                 " prefixes beyond the first " + std::to_string(kMaxPeerPrefixes),
             peer.prefixes_left_out);
    }
  }
  update_links(peers, updates);
  if (first) {
    const std::size_t more = refused - first_counts;
    log(more == 0
            ? *first
            : *first + " (and " + std::to_string(more) + " more refused prefixes in this list)");
  }
}

void run_mesh_refresh(ControlTarget control, std::string token, std::string own_public_key,
                      std::shared_ptr<PeerTable> peers, std::shared_ptr<const ShutdownFlag> stop,
                      MeshBounds bounds, LogLine log) {
  while (!stop->wait_for(kRefreshInterval)) {
    {
      const std::vector<MeshPeer> list = fetch_mesh_peers(control, token, stop.get());
      if (stop->load()) return;
      update_mesh_peers(*peers, list, own_public_key, bounds, log);
    }
    release_free_memory();
  }
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace ostrel
