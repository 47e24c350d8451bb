#include "tunnel/pump.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "mesh/mesh.hpp"
#include "tun/tun.hpp"
#include "tunnel/batch_io.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;
using Clock = std::chrono::steady_clock;

constexpr auto kMeshTimerInterval = std::chrono::milliseconds(250);

// One write, so a line is never split by other writers.
void write_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Counter texts fit in a string's inline storage and the line is put
// together on the stack, so the loop stays free of allocations.
void write_traffic_line(const TunnelStats& stats) {
  const std::string tx = format_pump_count(stats.tx.load());
  const std::string rx = format_pump_count(stats.rx.load());
  char line[96];
  const int length = std::snprintf(line, sizeof line, "[ostrel] tx=%s rx=%s\n", tx.c_str(), rx.c_str());
  if (length > 0) write_line(std::string_view(line, std::min<std::size_t>(length, sizeof line - 1)));
}

// Moves an engine result's bytes to the start of room (the engine writes at
// the start of its output already; this keeps that an assumption, not a rule).
std::size_t place(const EngineResult& r, std::span<std::uint8_t> room) {
  if (r.data.data() != room.data()) std::memmove(room.data(), r.data.data(), r.data.size());
  return r.data.size();
}

// The sockets' outgoing batches: filled by the steps, sent when full and at
// the end of every wake-up.
struct Outgoing {
  int sock;
  PacketBatch batch{kBatchSize};
  offload::UdpSender sender;

  Outgoing(int sock, bool segmentation)
      : sock(sock), sender{.segmentation = segmentation && offload::probe_udp_segmentation(sock)} {}
  std::span<std::uint8_t> room() {
    if (batch.full()) send_datagrams(sock, batch, sender);
    return batch.room();
  }
  void flush() {
    if (!batch.empty()) send_datagrams(sock, batch, sender);
  }
};

struct Pump {
  const TunDevice& tun;
  ServerTunnel& server;
  TunnelStats& stats;
  MeshState* mesh;

  PacketBatch tun_in{kBatchSize};
  PacketBatch datagrams_in{kBatchSize};
  PacketBatch tun_out{kBatchSize};
  offload::TunReader tun_reader;
  offload::TunWriter tun_writer;
  Outgoing to_server;

  Pump(const TunDevice& tun, int tunnel_socket, ServerTunnel& server, TunnelStats& stats, MeshState* mesh,
       const PumpOffloads& offloads)
      : tun(tun),
        server(server),
        stats(stats),
        mesh(mesh),
        tun_reader(tun),
        tun_writer(tun, offloads.tun_coalescing),
        to_server(tunnel_socket, offloads.udp_segmentation) {
    if (offloads.udp_coalescing) (void)offload::enable_udp_gro(tunnel_socket);
  }

  std::span<std::uint8_t> tun_room() {
    if (tun_out.full()) write_tun_batch(tun_writer, tun_out);
    return tun_out.room();
  }

  // Segments of a super-packet read from the TUN device are still waiting
  // in the reader, where no wait on the descriptor can see them.
  bool tun_pending() const { return tun_reader.pending(); }

  // Up to one batch of TUN packets, each to a mesh peer or else the server.
  void tun_step() {
    read_tun_batch(tun_reader, tun_in);
    std::lock_guard guard(server.lock);
    for (std::size_t i = 0; i < tun_in.size(); ++i) {
      const std::span<const std::uint8_t> packet = tun_in.packet(i);
      if (mesh != nullptr && route_to_mesh(*mesh, packet)) continue;
      const std::span<std::uint8_t> room = to_server.room();
      const EngineResult r = server.instance.encapsulate(packet, room);
      if (r.kind != ResultKind::Transmit) continue;
      to_server.batch.commit(place(r, room), server.endpoint);
      stats.tx.fetch_add(r.data.size());
    }
    tun_in.clear();
  }

  // Up to one batch of datagrams from the tunnel socket. Whatever arrives is
  // offered to the server's instance, which rejects what it cannot
  // authenticate; answers go to the server's endpoint, never to the source.
  void server_step() {
    receive_datagrams(to_server.sock, datagrams_in);
    std::lock_guard guard(server.lock);
    for (std::size_t i = 0; i < datagrams_in.size(); ++i) {
      for (std::size_t k = 0; k < datagrams_in.datagram_count(i); ++k) {
        const std::span<const std::uint8_t> datagram = datagrams_in.datagram(i, k);
        std::span<std::uint8_t> room = tun_room();
        EngineResult r = server.instance.decapsulate(&datagrams_in.address(i), datagram, room);
        // Handshake answers first, then every packet queued behind the handshake.
        while (r.kind == ResultKind::Transmit) {
          const std::span<std::uint8_t> send_room = to_server.room();
          to_server.batch.commit(place(r, send_room), server.endpoint);
          r = server.instance.decapsulate(nullptr, {}, room);
        }
        if (r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6) {
          tun_out.commit(place(r, room));
          stats.rx.fetch_add(datagram.size());
        }
      }
    }
    datagrams_in.clear();
  }

  void server_timers() {
    std::lock_guard guard(server.lock);
    const EngineResult r = server.instance.update_timers(to_server.room());
    if (r.kind == ResultKind::Transmit) to_server.batch.commit(r.data.size(), server.endpoint);
  }

  std::optional<Clock::time_point> server_deadline() {
    std::lock_guard guard(server.lock);
    return server.instance.next_timer_deadline();
  }

  void flush() {
    write_tun_batch(tun_writer, tun_out);
    to_server.flush();
  }
};

// The wait until `at`, in whole milliseconds rounded up, for epoll_wait.
int wait_ms(Clock::time_point now, Clock::time_point at) {
  if (at <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

Result<UniqueFd> open_tunnel_socket(std::uint16_t listen_port) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(last_os_error_text());
  const SocketAddress any = SocketAddress::ipv4({0, 0, 0, 0}, listen_port);
  if (::bind(sock.get(), any.sockaddr_ptr(), any.length) != 0) return fail(last_os_error_text());
  int on = 1;
  (void)::ioctl(sock.get(), FIONBIO, &on);
  return sock;
}

void run_pump(const TunDevice& tun, int tunnel_socket, ServerTunnel& server, TunnelStats& stats,
              const ShutdownFlag& stop, MeshState* mesh, const PumpTimings& timings,
              const PumpOffloads& offloads) {
  if (stop.load()) {
    write_line("[ostrel] shutdown\n");
    return;
  }
  Pump pump(tun, tunnel_socket, server, stats, mesh, offloads);

  // Level-triggered: a source with more than one batch waiting is ready
  // again at the next wait, after the others had their turn.
  enum Source : std::uint32_t { kTun, kServer, kMesh, kStop };
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  const auto watch = [&](int fd, Source source) {
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = source;
    (void)::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
  };
  watch(tun.fd.get(), kTun);
  watch(tunnel_socket, kServer);
  if (mesh != nullptr) watch(mesh->socket.get(), kMesh);
  watch(stop.wake_fd(), kStop);
  const bool stop_wakes = stop.wake_fd() >= 0 && epoll;

  const Clock::time_point start = Clock::now();
  Clock::time_point next_line = start + timings.traffic_line_interval;
  Clock::time_point next_mesh_tick = start + kMeshTimerInterval;

  epoll_event events[4];
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = next_line;
    if (const auto deadline = pump.server_deadline()) wake = std::min(wake, *deadline);
    if (mesh != nullptr) wake = std::min(wake, next_mesh_tick);
    if (!stop_wakes) wake = std::min(wake, now + ShutdownFlag::kFallbackCheck);
    if (pump.tun_pending()) wake = now;

    int ready = 0;
    if (epoll) {
      ready = ::epoll_wait(epoll.get(), events, 4, wait_ms(now, wake));
    } else {
      // No epoll instance (out of descriptors): look at everything often.
      ::usleep(1000);
      ready = -1;
    }
    if (stop.load()) break;

    bool tun_ready = (ready < 0 && !epoll) || pump.tun_pending();
    bool server_ready = ready < 0 && !epoll, mesh_ready = server_ready;
    for (int i = 0; i < ready; ++i) {
      switch (events[i].data.u32) {
        case kTun: tun_ready = true; break;
        case kServer: server_ready = true; break;
        case kMesh: mesh_ready = true; break;
        default: break;
      }
    }
    if (tun_ready) pump.tun_step();
    if (server_ready) pump.server_step();
    pump.flush();
    if (mesh_ready) receive_from_mesh(*mesh, tun);

    now = Clock::now();
    if (const auto deadline = pump.server_deadline(); deadline && *deadline <= now) {
      pump.server_timers();
      pump.flush();
    }
    if (mesh != nullptr && now >= next_mesh_tick) {
      next_mesh_tick = now + kMeshTimerInterval;
      std::lock_guard guard(server.lock);
      tick_mesh_timers(*mesh);
    }
    if (now >= next_line) {
      next_line = now + timings.traffic_line_interval;
      write_traffic_line(stats);
    }
  }
  write_line("[ostrel] shutdown\n");
}

}  // namespace ostrel
