// Mesh mode: direct WireGuard sessions with the network's other clients, on
// a second UDP socket beside the server tunnel. The peer list comes in, the
// peer table's links come out; the data plane does the rest (the links send
// on the mesh socket, which it serves like any other).
//
//   UniqueFd mesh_socket = *open_mesh_socket(listen_port + 1);   // or, with no listen port:
//   PairedSockets both = *open_paired_sockets(AF_INET);          // mesh port = tunnel port + 1
//   const MeshBounds bounds = mesh_bounds(reply.vpn_network, reply.address);
//   update_mesh_peers(*peers, parse_mesh_peers(*reply.mesh_peers), own_key_text, bounds, log);
//   auto stop = std::make_shared<ShutdownFlag>();
//   std::thread refresh(run_mesh_refresh, *plan.control, token, own_key_text, peers, stop,
//                       bounds, log);
//   run_pump(tun, {.server = tunnel_socket, .links = mesh_socket.get()}, *peers, stats, *stop);
//
// A link claims only addresses it may: its prefixes must lie inside the VPN
// network, and none may have length 0 or cover the server's tunnel address,
// the name server or this client's own address (the link keeps its other
// prefixes). The refused ones make at most one line per list applied, naming
// the first and counting the rest.
//
// Links are only ever added. A link's endpoint comes from the peer list when
// the link is made, from later lists that name one, and from the source of
// authenticated traffic from the peer that delivers a packet; the last
// writer wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/mesh_peers.hpp"
#include "base/progress_line.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "tunnel/peer_table.hpp"

namespace ostrel {

// Binds the mesh socket to 0.0.0.0:{port}, or to a kernel-chosen port when
// that fails; non-blocking. Error: "UDP bind failed: {error}".
Result<UniqueFd> open_mesh_socket(std::uint16_t port);

// The mesh port is the tunnel port plus 1, also when no listen port is
// given: the tunnel socket (of the server endpoint's family) then takes a
// port the kernel chooses, and the mesh socket the one after it. When that
// one is taken (or the kernel chose 65535) the kernel chooses again, at
// most `attempts` times, the ports given up held meanwhile so that it
// chooses others. After the last attempt, or when the kernel has no port
// left to choose, the last tunnel socket stays and the mesh socket is
// missing (the caller's open_mesh_socket then takes any port). Error: the
// tunnel socket's first bind error, as open_udp_socket gives it.
struct PairedSockets {
  UniqueFd tunnel;
  UniqueFd mesh;  // at the tunnel's port plus 1, or missing
};
inline constexpr int kPairAttempts = 64;
Result<PairedSockets> open_paired_sockets(int tunnel_family, int attempts = kPairAttempts);

// What links may claim.
struct MeshBounds {
  AllowedPrefix network{0, 0};  // every prefix lies inside it
  std::string network_text = "0.0.0.0/0";
  struct Reserved {
    std::uint32_t address;
    std::string what;  // "server's tunnel address", "name server", "own address"
  };
  std::vector<Reserved> reserved;  // no prefix may cover one
};

// The bounds of a connection from its join reply: the reply's VPN network
// (or, without one, the network of the assigned address), the server's
// tunnel address (the network's first address after the network address),
// the name server (the first three numbers of the network, then 1) and the
// assigned address itself.
MeshBounds mesh_bounds(const std::optional<std::string>& vpn_network, const std::string& assigned);

// Adds links for newly listed peers (not the own key; keys that decode to 32
// bytes; up to kMaxLinks), with the prefixes the bounds allow, and takes
// endpoints of known ones. At most one line about refused prefixes.
void update_mesh_peers(PeerTable& peers, const std::vector<MeshPeer>& list,
                       const std::string& own_public_key, const MeshBounds& bounds = {},
                       const LogLine& log = {});

// Why a prefix is refused under the bounds; none when the link may claim it.
std::optional<std::string> refusal(const AllowedPrefix& prefix, const MeshBounds& bounds);

// The prefix rule for a link's allowed IPs: IPv4 "a.b.c.d/len", len 0..32.
std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text);

// The refresh thread: every 30 s until stop is set, fetches the peer list and
// applies it; memory the list took goes back to the system. Returns as soon
// as stop is set, also during a fetch (every wait of the exchange sees it),
// so an owner can join it. A fetch that outlasts its limit (15 s) is given
// up and the next one comes at the next interval.
void run_mesh_refresh(ControlTarget control, std::string token, std::string own_public_key,
                      std::shared_ptr<PeerTable> peers, std::shared_ptr<const ShutdownFlag> stop,
                      MeshBounds bounds, LogLine log);

// Gives memory the allocator keeps free back to the system (after a long
// list, so that the process returns to its size before it).
void release_free_memory();

}  // namespace ostrel
