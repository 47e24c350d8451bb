// The data plane: one loop on one thread moving IP packets between the TUN
// interface and the WireGuard peers through the engine.
//
//   Result<UniqueFd> sock = open_tunnel_socket(0);
//   ServerTunnel server(std::move(instance), endpoint);
//   TunnelStats stats;
//   ShutdownFlag stop;
//   run_pump(tun, sock->get(), server, stats, stop, nullptr);  // until stop is set
//
// The loop sleeps in one epoll wait on the TUN interface, the sockets and the
// stop flag's wake-up descriptor, until the next engine timer deadline or
// traffic line at the latest; it never polls. Each wake-up takes at most one
// batch (kBatchSize) from each ready source, so a flood on one of them
// neither starves the others nor delays a stop. Every error inside the loop
// is ignored; only the flag ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"
#include "tunnel/stop.hpp"
#include "vpn/byte_count.hpp"

namespace ostrel {

struct TunDevice;
struct MeshState;

// WireGuard datagram bytes (headers and tag included) of one connection.
struct TunnelStats {
  // Datagrams made from TUN packets for the server, counted when the send is
  // attempted. Handshake, timer and released queued datagrams are not counted.
  std::atomic<std::uint64_t> tx{0};
  // Received server datagrams whose decryption gave a packet for the TUN
  // interface.
  std::atomic<std::uint64_t> rx{0};
};

struct ServerTunnel {
  ServerTunnel(engine::Instance instance, SocketAddress endpoint)
      : instance(std::move(instance)), endpoint(endpoint) {}

  // Held around every engine call on the instance and the sends that follow.
  std::mutex lock;
  engine::Instance instance;
  SocketAddress endpoint;  // where every datagram for the server goes
};

// A non-blocking UDP socket bound to 0.0.0.0:{listen_port} (0: the kernel
// picks). The error is the system's description of the failure.
Result<UniqueFd> open_tunnel_socket(std::uint16_t listen_port);

// How often the pump writes its traffic line. The client always runs with
// the default; tests shorten it.
struct PumpTimings {
  std::chrono::milliseconds traffic_line_interval{30'000};
};

// Which offloads the pump may use; each is still probed at start-up and
// left off, silently, when the kernel refuses it. The TUN device's own
// offloads are chosen when it is opened (open_tun_with_offloads). The
// client always runs with the defaults; tests and benchmarks switch them
// off to compare.
struct PumpOffloads {
  bool udp_segmentation = true;  // UDP_SEGMENT on the tunnel socket
  bool udp_coalescing = true;    // UDP_GRO on the tunnel socket
  bool tun_coalescing = true;    // merged TCP segments to a TUN device with TCP offload
};

// Runs until stop is seen set (checked before every wake-up's work), then
// writes "[ostrel] shutdown". mesh is null when mesh mode is off.
void run_pump(const TunDevice& tun, int tunnel_socket, ServerTunnel& server, TunnelStats& stats,
              const ShutdownFlag& stop, MeshState* mesh, const PumpTimings& timings = {},
              const PumpOffloads& offloads = {});

}  // namespace ostrel
