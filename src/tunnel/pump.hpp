// The data plane put together: the event loop (tunnel/event_loop) serving
// the TUN interface, a list of UDP sockets (tunnel/udp_socket) and the
// caller's watches; the send path (tunnel/send_path), the receive path
// (tunnel/receive_path) and the timers (tunnel/timers) moving packets
// between them and the peer table's peers.
//
//   Result<UniqueFd> sock = open_udp_socket(0);
//   auto peers = *make_peer_table(private_key, std::move(server_instance), endpoint, config);
//   TunnelStats stats;
//   ShutdownFlag stop;
//   run_pump(tun, {.server = sock->get(), .links = -1}, *peers, stats, stop);  // until stop
//
// The run sets everything the peers need from it before the loop starts:
// which socket the server and the links send on (both served alike), and
// that `stats` counts the server's datagrams for the run (each link counts
// its own).
//
// The loop sleeps in one epoll wait until the next engine timer deadline or
// traffic line at the latest; it never polls. Each wake-up takes at most one
// batch (kBatchSize) from each ready source. Every error inside the loop is
// ignored; only the flag ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "base/byte_count.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/stop.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"
#include "tunnel/event_loop.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/traffic_line.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {

struct TunDevice;

// How often the pump writes its traffic line. The client always runs with
// the default; tests shorten it.
struct PumpTimings {
  std::chrono::milliseconds traffic_line_interval{kTrafficLineInterval};
};

// Which offloads the pump may use; each is still probed at start-up and
// left off, silently, when the kernel refuses it. The TUN device's own
// offloads are chosen when it is opened (open_tun_with_offloads). The
// client always runs with the defaults; tests and benchmarks switch them
// off to compare.
struct PumpOffloads {
  bool udp_segmentation = true;  // UDP_SEGMENT on every socket
  bool udp_coalescing = true;    // UDP_GRO on every socket
  bool tun_coalescing = true;    // merged TCP segments to a TUN device with TCP offload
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
  // The next traffic line's time, kept by the caller across runs (and by a
  // TrafficLineStandIn between them, tunnel/traffic_line.hpp); LoopTime{}:
  // one interval from the start. Unset: each run starts its own rhythm.
  LoopTime* traffic_line_due = nullptr;
  // Where the loop's own lines go (the traffic line, "shutdown"); empty:
  // standard error as progress lines (base/progress_line.hpp).
  std::function<void(std::string_view)> line;
};

enum class PumpEnd { Stopped, Left };

// The sockets a run serves: the server sends on one, every link on the
// other (-1: none).
struct PumpSockets {
  int server = -1;
  int links = -1;
};

// Sends a handshake initiation to the server now, on the server's socket
// (from a LoopWatch handler, on the loop's thread; takes the lock): after a
// change of path, so that the server learns the new source address at once.
// Nothing when one went out less than REKEY_TIMEOUT ago. The one way to
// start a handshake out of turn: PumpControl::handshake_at_start uses it too.
void initiate_server_handshake(PeerTable& peers);

// Serves the TUN interface and the sockets for the peers until stop is seen
// set (checked before every wake-up's work), then writes "[ostrel]
// shutdown"; or until control.leave says so.
PumpEnd run_pump(const TunDevice& tun, PumpSockets sockets, PeerTable& peers, TunnelStats& stats,
                 const ShutdownFlag& stop, const PumpTimings& timings = {},
                 const PumpOffloads& offloads = {}, std::span<const LoopWatch> watches = {},
                 const PumpControl& control = {});

}  // namespace ostrel
