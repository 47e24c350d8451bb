/*
 * Wires the TUN device, the UDP sockets and the peer table into one event loop and runs it until
 * the stop flag or control.leave ends it. Packets enter through the send path and datagrams
 * through the receive path; what both leave batched goes out at the end of the wake-up. The peer
 * table is shared under its lock, which the steps take for themselves, so run_pump must not hold
 * it when calling them.
 */
#include "tunnel/pump.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/progress_line.hpp"
#include "tun/tun.hpp"
#include "tunnel/receive_path.hpp"
#include "tunnel/send_path.hpp"
#include "tunnel/timers.hpp"
#include "tunnel/traffic_line.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;

// The loop's own lines go to the caller's sink, or to standard error.
void write_line(const PumpControl& control, std::string_view text) {
  if (control.line) {
    control.line(text);
  } else {
    write_progress_line(text);
  }
}

}  // namespace

void initiate_server_handshake(PeerTable& peers) {
  std::array<std::uint8_t, kHandshakeRoom> room{};
  std::lock_guard guard(peers.lock);
  Peer& server = *peers.server;
  if (server.socket < 0) return;
  // The message bypasses the send path's batches. MSG_DONTWAIT keeps a full socket buffer from
  // blocking while the lock is held; the datagram is then dropped.
  const EngineResult r = EngineCall(peers, server)->initiate(room);
  if (r.kind != ResultKind::Transmit || !server.endpoint) return;
  (void)::sendto(server.socket, r.data.data(), r.data.size(), MSG_DONTWAIT,
                 server.endpoint->sockaddr_ptr(), server.endpoint->length);
}

PumpEnd run_pump(const TunDevice& tun, PumpSockets socket_fds, PeerTable& peers, TunnelStats& stats,
                 const ShutdownFlag& stop, const PumpTimings& timings, const PumpOffloads& offloads,
                 std::span<const LoopWatch> watches, const PumpControl& control) {
  if (stop.load()) {
    write_line(control, "shutdown");
    return PumpEnd::Stopped;
  }
  // Must precede SendPath, whose constructor looks up the server's socket once and keeps the
  // pointer.
  use_sockets(peers, socket_fds.server, socket_fds.links);
  const BatchSizes sizes(tun.mtu);
  const std::array<int, 2> fds{socket_fds.server, socket_fds.links};
  const UdpSockets sockets(fds, sizes.datagram,
                           {.segmentation = offloads.udp_segmentation,
                            .coalescing = offloads.udp_coalescing});
  // The server's datagrams count in the connection's stats, for this run.
  struct CountServer {
    PeerTable& peers;
    CountServer(PeerTable& peers, TunnelStats& stats) : peers(peers) {
      std::lock_guard guard(peers.lock);
      peers.server->traffic = &stats;
    }
    // Runs on every way out, so the server keeps no pointer to the caller's stats after the run.
    ~CountServer() {
      std::lock_guard guard(peers.lock);
      peers.server->traffic = &peers.server->own_traffic;
    }
  } count_server(peers, stats);
  SendPath send(tun, peers, sockets, sizes);
  ReceivePath receive(tun, offloads.tun_coalescing, peers, send, sockets, sizes);

  if (control.handshake_at_start) initiate_server_handshake(peers);

  EventLoop loop(stop);
  loop.add({tun.fd.get(), [&send] { send.tun_step(); }, [&send] { return send.tun_pending(); }});
  for (const auto& socket : sockets) {
    UdpSocket* s = socket.get();
    loop.add({s->fd(), [&receive, s] { receive.step(*s); }, {}});
  }
  for (const LoopWatch& watch : watches) loop.add({watch.fd, watch.on_ready, {}});

  // The connection's rhythm when it keeps one across runs (a rejoin between).
  LoopTime own_next_line{};
  LoopTime& next_line = control.traffic_line_due ? *control.traffic_line_due : own_next_line;
  if (next_line == LoopTime{}) next_line = LoopClock::now() + timings.traffic_line_interval;
  const auto next_wake = [&] {
    LoopTime wake = next_line;
    // With a line due in 10 s and a timer in 3 s, the loop wakes after 3 s.
    if (const auto deadline = next_timer(peers)) wake = std::min(wake, *deadline);
    return wake;
  };
  const auto after_wake = [&](LoopTime now) {
    // Timers come first because their datagrams join the batches that send.flush() empties.
    run_due_timers(peers, send, now);
    send.flush();
    receive.flush();
    if (now >= next_line) {
      // Counted from now, not from the missed time: due at 20 s but woken at 47 s with a 10 s
      // interval, it writes one line and the next is due at 57 s.
      next_line = now + timings.traffic_line_interval;
      write_traffic_line(stats, control.line);
    }
    // A set stop flag wins over leave, so the run still ends with the shutdown line.
    return control.leave && !stop.load() && control.leave();
  };
  if (loop.run(next_wake, after_wake) == LoopEnd::Left) return PumpEnd::Left;
  write_line(control, "shutdown");
  return PumpEnd::Stopped;
}

}  // namespace ostrel
