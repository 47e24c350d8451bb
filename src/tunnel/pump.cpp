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

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;

// Counter texts fit in a string's inline storage and the line is put
// together on the stack, so the loop stays free of allocations.
void write_line(const PumpControl& control, std::string_view text) {
  if (control.line) {
    control.line(text);
  } else {
    write_progress_line(text);
  }
}

void write_traffic_line(const TunnelStats& stats, const PumpControl& control) {
  const std::string tx = format_pump_count(stats.tx.load());
  const std::string rx = format_pump_count(stats.rx.load());
  char line[96];
  const int length = std::snprintf(line, sizeof line, "tx=%s rx=%s", tx.c_str(), rx.c_str());
  if (length > 0)
    write_line(control, std::string_view(line, std::min<std::size_t>(length, sizeof line - 1)));
}

}  // namespace

void initiate_server_handshake(int socket, PeerTable& peers) {
  std::array<std::uint8_t, kHandshakeRoom> room{};
  std::lock_guard guard(peers.lock);
  Peer& server = *peers.server;
  const EngineResult r = server.instance.initiate(room);
  after_engine_call(peers, server);
  if (r.kind != ResultKind::Transmit || !server.endpoint) return;
  (void)::sendto(socket, r.data.data(), r.data.size(), MSG_DONTWAIT,
                 server.endpoint->sockaddr_ptr(), server.endpoint->length);
}

PumpEnd run_pump(const TunDevice& tun, const std::vector<int>& socket_fds, PeerTable& peers,
                 TunnelStats& stats, const ShutdownFlag& stop, const PumpTimings& timings,
                 const PumpOffloads& offloads, std::span<const LoopWatch> watches,
                 const PumpControl& control) {
  if (stop.load()) {
    write_line(control, "shutdown");
    return PumpEnd::Stopped;
  }
  const BatchSizes sizes(tun.mtu);
  const UdpSockets sockets(socket_fds, sizes.datagram,
                           {.segmentation = offloads.udp_segmentation,
                            .coalescing = offloads.udp_coalescing});
  // The server's datagrams count in the connection's stats, for this run.
  struct CountServer {
    PeerTable& peers;
    CountServer(PeerTable& peers, TunnelStats& stats) : peers(peers) {
      std::lock_guard guard(peers.lock);
      peers.server->traffic = &stats;
    }
    ~CountServer() {
      std::lock_guard guard(peers.lock);
      peers.server->traffic = &peers.server->own_traffic;
    }
  } count_server(peers, stats);
  SendPath send(tun, peers, sockets, sizes);
  ReceivePath receive(tun, offloads.tun_coalescing, peers, send, sockets, sizes);

  if (control.handshake_at_start) {
    {
      std::lock_guard guard(peers.lock);
      Peer& server = *peers.server;
      if (UdpSocket* socket = send.socket_of(server)) {
        const std::span<std::uint8_t> room = send.room(*socket);
        const EngineResult r = server.instance.initiate(room);
        after_engine_call(peers, server);
        if (r.kind == ResultKind::Transmit && server.endpoint)
          socket->commit(place(r, room), *server.endpoint, kNoPacket);
      }
    }
    send.flush();
    receive.flush();
  }

  EventLoop loop(stop);
  loop.add({tun.fd.get(), [&send] { send.tun_step(); }, [&send] { return send.tun_pending(); }});
  for (const auto& socket : sockets) {
    UdpSocket* s = socket.get();
    loop.add({s->fd(), [&receive, s] { receive.step(*s); }, {}});
  }
  for (const LoopWatch& watch : watches) loop.add({watch.fd, watch.on_ready, {}});

  LoopTime next_line = LoopClock::now() + timings.traffic_line_interval;
  const auto next_wake = [&] {
    LoopTime wake = next_line;
    if (const auto deadline = next_timer(peers)) wake = std::min(wake, *deadline);
    return wake;
  };
  const auto after_wake = [&](LoopTime now) {
    run_due_timers(peers, send, now);
    send.flush();
    receive.flush();
    if (now >= next_line) {
      next_line = now + timings.traffic_line_interval;
      write_traffic_line(stats, control);
    }
    return control.leave && !stop.load() && control.leave();
  };
  if (loop.run(next_wake, after_wake) == LoopEnd::Left) return PumpEnd::Left;
  write_line(control, "shutdown");
  return PumpEnd::Stopped;
}

}  // namespace ostrel
