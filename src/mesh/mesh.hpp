// Mesh mode: direct WireGuard sessions with the network's other clients on a
// second UDP socket, beside the server tunnel.
//
//   auto mesh = open_mesh(keys.private_key, listen_port + 1);      // shared_ptr
//   update_mesh_peers(**mesh, parse_mesh_peers(reply.mesh_peers), own_key_text);
//   std::thread(run_mesh_refresh, server, port, token, own_key_text, *mesh, stop).detach();
//   run_pump(..., mesh->get());   // route_to_mesh / receive_from_mesh / tick_mesh_timers
//
// Locking: the table lock guards the list of links and every field of every
// link; a link's instance lock is only ever taken inside the table lock. When
// the pump ticks the timers it already holds the server instance's lock, so
// the order everywhere is server instance, table, link instance.
//
// Links are only ever added. A link's endpoint comes from the peer list when
// the link is made, from later lists that name one, and from the source of
// authenticated traffic from the peer; the last writer wins.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/mesh_peers.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"
#include "tunnel/pump.hpp"

namespace ostrel {

struct TunDevice;

// An IPv4 prefix ready for matching: destination & mask == network. Both are
// numbers whose most significant byte is the first octet.
struct AllowedPrefix {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
};

struct MeshLink {
  std::mutex lock;  // the instance's lock
  engine::Instance instance;
  std::optional<SocketAddress> endpoint;
  std::vector<AllowedPrefix> prefixes;  // fixed for the link's life
  std::string public_key;               // as the server listed it

  MeshLink(engine::Instance instance, std::optional<SocketAddress> endpoint,
           std::vector<AllowedPrefix> prefixes, std::string public_key)
      : instance(std::move(instance)),
        endpoint(endpoint),
        prefixes(std::move(prefixes)),
        public_key(std::move(public_key)) {}
};

struct MeshState {
  std::mutex table_lock;
  std::vector<std::unique_ptr<MeshLink>> links;  // in the order first added
  SecretKey private_key;
  engine::InstanceConfig config;  // every link's instance is made with it
  UniqueFd socket;  // non-blocking UDP, 0.0.0.0:{mesh port} or a kernel-chosen port
  // Working buffers of the pump's mesh steps, used under the table lock.
  std::vector<std::uint8_t> receive_buffer;
  std::vector<std::uint8_t> output_buffer;
};

// Binds the mesh socket to 0.0.0.0:{port}, or to a kernel-chosen port when
// that fails. Error: "UDP bind failed: {error}".
Result<std::shared_ptr<MeshState>> open_mesh(const SecretKey& private_key, std::uint16_t port,
                                             const engine::InstanceConfig& config = {});

// Adds links for newly listed peers and takes endpoints of known ones.
void update_mesh_peers(MeshState& mesh, const std::vector<MeshPeer>& peers,
                       const std::string& own_public_key);

// The prefix rule for a link's allowed IPs: IPv4 "a.b.c.d/len", len 0..32.
std::optional<AllowedPrefix> parse_allowed_prefix(std::string_view text);

// Sends an IPv4 packet from the TUN interface to the first link whose prefix
// holds its destination; false when no link took it.
bool route_to_mesh(MeshState& mesh, std::span<const std::uint8_t> packet);

// Handles every datagram waiting on the mesh socket.
void receive_from_mesh(MeshState& mesh, const TunDevice& tun);

// Runs every link's engine timers.
void tick_mesh_timers(MeshState& mesh);

// The refresh thread: every 30 s, unless stopped, fetches the peer list and
// applies it.
void run_mesh_refresh(std::string server, std::uint16_t control_port, std::string token,
                      std::string own_public_key, std::shared_ptr<MeshState> mesh,
                      std::shared_ptr<const ShutdownFlag> stop);

}  // namespace ostrel
