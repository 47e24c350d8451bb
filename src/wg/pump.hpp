// The data plane: one loop on one thread moving IP packets between the TUN
// interface and the server's WireGuard endpoint through the engine.
//
//   Result<UniqueFd> sock = open_tunnel_socket(0);
//   ServerTunnel server(std::move(instance), endpoint);
//   TunnelStats stats;
//   ShutdownFlag stop{false};
//   run_pump(tun, sock->get(), server, stats, stop, nullptr);  // until stop is set
//
// Each pass: at most one TUN packet out, then at most one server datagram in,
// the mesh socket drained, the engine timers every 250 ms, a traffic line
// every 30 s, and a 100 us sleep when neither the TUN interface nor the
// socket had anything. Every error inside the loop is ignored; only the flag
// ends it.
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
  // Received datagrams whose decryption gave a packet for the TUN interface.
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

// How often the pump ticks the engine timers and writes its traffic line.
// The client always runs with these defaults; tests shorten them.
struct PumpTimings {
  std::chrono::milliseconds timer_interval{250};
  std::chrono::milliseconds traffic_line_interval{30'000};
};

// Runs until stop is seen set (checked before every pass), then writes
// "[ostrel] shutdown". mesh is null when mesh mode is off.
void run_pump(const TunDevice& tun, int tunnel_socket, ServerTunnel& server, TunnelStats& stats,
              const ShutdownFlag& stop, MeshState* mesh, const PumpTimings& timings = {});

}  // namespace ostrel
