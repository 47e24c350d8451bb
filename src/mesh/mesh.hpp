// Mesh mode: direct WireGuard sessions with the network's other clients, on
// a second UDP socket beside the server tunnel. The peer list comes in, the
// peer table's links come out; the pump does the rest.
//
//   UniqueFd mesh_socket = *open_mesh_socket(listen_port + 1);
//   update_mesh_peers(*peers, parse_mesh_peers(reply.mesh_peers), own_key_text);
//   std::thread refresh(run_mesh_refresh, server, port, token, own_key_text, peers, stop);
//   run_pump(tun, {tunnel_socket, mesh_socket.get()}, *peers, stats, *stop);
//
// Links are only ever added. A link's endpoint comes from the peer list when
// the link is made, from later lists that name one, and from the source of
// authenticated traffic from the peer that delivers a packet; the last
// writer wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/mesh_peers.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "tunnel/peer_table.hpp"
#include "base/stop.hpp"

namespace ostrel {

// Binds the mesh socket to 0.0.0.0:{port}, or to a kernel-chosen port when
// that fails; non-blocking. Error: "UDP bind failed: {error}".
Result<UniqueFd> open_mesh_socket(std::uint16_t port);

// Adds links for newly listed peers (not the own key; keys that decode to 32
// bytes; up to kMaxLinks) and takes endpoints of known ones.
void update_mesh_peers(PeerTable& peers, const std::vector<MeshPeer>& list, const std::string& own_public_key);

// The prefix rule for a link's allowed IPs: IPv4 "a.b.c.d/len", len 0..32.
std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text);

// The refresh thread: every 30 s until stop is set, fetches the peer list and
// applies it. Returns as soon as stop is set, also during a fetch (every wait
// of the exchange sees it), so an owner can join it.
void run_mesh_refresh(std::string server, std::uint16_t control_port, std::string token,
                      std::string own_public_key, std::shared_ptr<PeerTable> peers,
                      std::shared_ptr<const ShutdownFlag> stop);

}  // namespace ostrel
