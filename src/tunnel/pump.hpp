// The data plane: one loop on one thread moving IP packets between the TUN
// interface, the sockets and the peer table.
//
//   Result<UniqueFd> sock = open_tunnel_socket(0);
//   auto peers = *make_peer_table(private_key, std::move(server_instance), endpoint, config);
//   TunnelStats stats;
//   ShutdownFlag stop;
//   run_pump(tun, {sock->get(), -1}, *peers, stats, stop);  // until stop is set
//
// A packet from the TUN interface goes to the mesh link that routes its
// destination when that link has an endpoint and a session (the link starts
// a handshake otherwise), else to the server; whatever cannot go directly
// goes through the server, and nothing goes both ways. Datagrams on the
// tunnel socket go to the server's instance, answers to its fixed endpoint;
// datagrams on the mesh socket go to the link their receiver index or (for an
// initiation) their sender's key names, answers to where they came from, and
// a link's packet is delivered only from a source inside its prefixes.
// `tx` and `rx` count the server's datagrams only.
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
#include <functional>
#include <span>
#include <string>
#include <sys/socket.h>

#include "base/byte_count.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"

namespace ostrel {

struct TunDevice;
struct PeerTable;

// WireGuard datagram bytes (headers and tag included) of one connection.
struct TunnelStats {
  // Datagrams made from TUN packets for the server, counted when the send is
  // attempted. Handshake, timer and released queued datagrams are not counted.
  std::atomic<std::uint64_t> tx{0};
  // Received server datagrams whose decryption gave a packet for the TUN
  // interface.
  std::atomic<std::uint64_t> rx{0};
};

// The sockets the pump moves datagrams on.
struct PumpSockets {
  int tunnel = -1;  // the server's
  int mesh = -1;    // the mesh links'; -1 when mesh mode is off
};

// A non-blocking UDP socket bound to 0.0.0.0:{listen_port} (0: the kernel
// picks), or [::]:{listen_port} for an IPv6 server endpoint (family
// AF_INET6). The error is the system's description of the failure.
Result<UniqueFd> open_tunnel_socket(std::uint16_t listen_port, int family = AF_INET);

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
  bool udp_segmentation = true;  // UDP_SEGMENT on both sockets
  bool udp_coalescing = true;    // UDP_GRO on both sockets
  bool tun_coalescing = true;    // merged TCP segments to a TUN device with TCP offload
};

// One more descriptor for the loop to wait on, and what to do on the loop
// thread when it turns readable (after that wake-up's packets). The handler
// must never block: it runs between two batches of packets.
struct LoopWatch {
  int fd = -1;
  std::function<void()> on_ready;
};

// What the connection asks of the loop beyond moving packets.
struct PumpControl {
  // Asked after every wake-up's work, on the loop thread: true ends the loop
  // (PumpEnd::Left) without the shutdown line. The loop wakes at least at
  // every engine timer deadline, so a condition on the handshake's
  // retransmissions (every REKEY_TIMEOUT) is seen in time without polling.
  std::function<bool()> leave;
  // Sends a handshake initiation to the server at once, before the first
  // wait (a fresh key pair after a rejoin, or a new path).
  bool handshake_at_start = false;
};

enum class PumpEnd { Stopped, Left };

// Sends a handshake initiation to the server on the tunnel socket now (from
// a LoopWatch handler, on the loop's thread): after a change of path, so
// that the server learns the new source address at once. Nothing when one
// went out less than REKEY_TIMEOUT ago.
void initiate_server_handshake(int tunnel_socket, PeerTable& peers);

// Runs until stop is seen set (checked before every wake-up's work), then
// writes "[ostrel] shutdown"; or until control.leave says so.
PumpEnd run_pump(const TunDevice& tun, PumpSockets sockets, PeerTable& peers, TunnelStats& stats,
                 const ShutdownFlag& stop, const PumpTimings& timings = {},
                 const PumpOffloads& offloads = {}, std::span<const LoopWatch> watches = {},
                 const PumpControl& control = {});

}  // namespace ostrel
