#include "tunnel/pump.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/ip_prefix.hpp"
#include "base/os_error.hpp"
#include "base/progress_line.hpp"
#include "engine/messages.hpp"
#include "tun/tun.hpp"
#include "tunnel/batch_io.hpp"
#include "tunnel/peer_table.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;
// The engine's clock (CLOCK_BOOTTIME): the loop's deadlines are the engine's.
struct Clock {
  using time_point = engine::TimePoint;
  static time_point now() noexcept { return engine::boot_now(); }
};

// Timer runs per wake-up, so that many peers due at once cannot hold up the
// other work either; the rest follow at the next wake-up, at once.
constexpr int kTimerRunsPerWake = 256;
// Receives per recvmmsg call on sockets with UDP_GRO. Each may fill 64 KiB
// (a run of dozens of datagrams), so a few of them, taken again until the
// wake-up's batch is done, keep that memory small. Without GRO a receive
// holds one datagram and touches only its own bytes: a whole batch at once.
constexpr std::size_t kGroReceiveSlots = 4;
// What a WireGuard data message adds to a packet: header, tag, and padding.
constexpr std::size_t kDatagramOverhead = engine::kDataOverhead + engine::kPaddingMultiple - 1;
// Room for the handshake and cookie messages, the largest of them 148 bytes.
constexpr std::size_t kHandshakeRoom = 256;
// A datagram that was made from no TUN packet.
constexpr std::size_t kNoPacket = ~std::size_t{0};

// Counter texts fit in a string's inline storage and the line is put
// together on the stack, so the loop stays free of allocations.
void write_traffic_line(const TunnelStats& stats) {
  const std::string tx = format_pump_count(stats.tx.load());
  const std::string rx = format_pump_count(stats.rx.load());
  char line[96];
  const int length = std::snprintf(line, sizeof line, "tx=%s rx=%s", tx.c_str(), rx.c_str());
  if (length > 0)
    write_progress_line(std::string_view(line, std::min<std::size_t>(length, sizeof line - 1)));
}

// Moves an engine result's bytes to the start of room (the engine writes at
// the start of its output already; this keeps that an assumption, not a rule).
std::size_t place(const EngineResult& r, std::span<std::uint8_t> room) {
  if (r.data.data() != room.data()) std::memmove(room.data(), r.data.data(), r.data.size());
  return r.data.size();
}

bool delivers(const EngineResult& r) {
  return r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6;
}

std::uint32_t ipv4_destination(std::span<const std::uint8_t> packet) {
  return ipv4_to_u32(packet.subspan<16, 4>());
}

// The sizes that bound the pump's batches, from the device's MTU: no packet
// read from it is longer, so no datagram made from one is longer than
// `datagram`. Received datagrams may be longer (a peer with a larger MTU),
// up to kReceiveRoom; their packets are delivered all the same.
struct BatchSizes {
  std::size_t packet;
  std::size_t datagram;

  explicit BatchSizes(std::uint32_t mtu)
      : packet(mtu),
        datagram(std::max(packet_footprint(packet + kDatagramOverhead), kHandshakeRoom)) {}
};

struct Pump {
  const PumpSockets sockets;
  PeerTable& peers;
  Peer& server;
  TunnelStats& stats;
  const BatchSizes sizes;

  // Batches hold what one wake-up moves; their storage is sized to the
  // packets they carry, so that a busy tunnel keeps little memory.
  PacketBatch tun_in{kBatchSize, kBatchSize* packet_footprint(sizes.packet)};
  const std::size_t receive_slots;
  PacketBatch datagrams_in{receive_slots, receive_slots* kReceiveRoom};
  PacketBatch tun_out{kBatchSize,
                      std::max(kBatchSize* sizes.datagram, kReceiveRoom + sizes.datagram)};
  PacketBatch to_server{kBatchSize, kBatchSize* sizes.datagram};
  PacketBatch to_mesh{kBatchSize, kBatchSize* sizes.datagram};
  // For each datagram in to_mesh: the TUN packet (slot of tun_in) it carries,
  // which goes through the server instead if the kernel refuses the datagram.
  std::array<std::size_t, kBatchSize> mesh_origin{};
  std::array<bool, kBatchSize> refused{};

  // The offloads (offload/): TUN reads handed out one segment per slot, TUN
  // writes with merged TCP segments, datagrams to one address sent in runs.
  offload::TunReader tun_reader;
  offload::TunWriter tun_writer;
  offload::UdpSender server_sender;
  offload::UdpSender mesh_sender;

  Pump(const TunDevice& tun, PumpSockets sockets, PeerTable& peers, TunnelStats& stats,
       const PumpOffloads& offloads)
      : sockets(sockets),
        peers(peers),
        server(*peers.server),
        stats(stats),
        sizes(tun.mtu),
        receive_slots(enable_receive_coalescing(sockets, offloads) ? kGroReceiveSlots : kBatchSize),
        tun_reader(tun),
        tun_writer(tun, offloads.tun_coalescing) {
    for (const int sock : {sockets.tunnel, sockets.mesh}) {
      if (sock < 0) continue;
      offload::UdpSender& sender = sock == sockets.tunnel ? server_sender : mesh_sender;
      sender.segmentation = offloads.udp_segmentation && offload::probe_udp_segmentation(sock);
    }
  }

  // UDP_GRO on both sockets where allowed; whether either took it.
  static bool enable_receive_coalescing(PumpSockets sockets, const PumpOffloads& offloads) {
    bool enabled = false;
    for (const int sock : {sockets.tunnel, sockets.mesh}) {
      if (sock >= 0 && offloads.udp_coalescing && offload::enable_udp_gro(sock)) enabled = true;
    }
    return enabled;
  }

  // Room to decrypt a datagram into: its packet is shorter than the
  // datagram, and a handshake can release queued packets into it too.
  std::span<std::uint8_t> tun_room(std::size_t datagram) {
    const std::size_t need = std::max(datagram, sizes.datagram);
    if (!tun_out.fits(need)) write_tun_batch(tun_writer, tun_out);
    return tun_out.room();
  }
  // Segments of a super-packet read from the TUN device still wait in the
  // reader, where no wait on the descriptor can see them.
  bool tun_pending() const { return tun_reader.pending(); }
  std::span<std::uint8_t> server_room() {
    if (!to_server.fits(sizes.datagram)) send_datagrams(sockets.tunnel, to_server, server_sender);
    return to_server.room();
  }
  std::span<std::uint8_t> mesh_room() {
    if (!to_mesh.fits(sizes.datagram)) flush_mesh();
    return to_mesh.room();
  }
  void commit_mesh(std::size_t length, const SocketAddress& to, std::size_t origin) {
    mesh_origin[to_mesh.size()] = origin;
    to_mesh.commit(length, to);
  }

  // A TUN packet through the server: the datagram is counted in tx.
  void send_through_server(std::span<const std::uint8_t> packet) {
    const std::span<std::uint8_t> room = server_room();
    const EngineResult r = server.instance.encapsulate(packet, room);
    after_engine_call(peers, server);
    if (r.kind != ResultKind::Transmit) return;
    to_server.commit(place(r, room), *server.endpoint);
    stats.tx.fetch_add(r.data.size());
  }

  // A link with an endpoint and a session takes the packet; one without a
  // session is asked for a handshake, and the packet goes through the server
  // meanwhile (queued in neither, so it arrives once).
  void send_packet(std::size_t slot) {
    const std::span<const std::uint8_t> packet = tun_in.packet(slot);
    if (sockets.mesh >= 0 && packet.size() >= 20 && (packet[0] >> 4) == 4) {
      Peer* link = route_ipv4(peers, ipv4_destination(packet));
      if (link != nullptr && link->endpoint) {
        const std::span<std::uint8_t> room = mesh_room();
        const bool ready = link->instance.ready();
        const EngineResult r =
            ready ? link->instance.encapsulate(packet, room) : link->instance.initiate(room);
        after_engine_call(peers, *link);
        if (r.kind == ResultKind::Transmit)
          commit_mesh(place(r, room), *link->endpoint, ready ? slot : kNoPacket);
        if (ready && r.kind == ResultKind::Transmit) {
          link->tx_bytes += r.data.size();
          return;
        }
      }
    }
    send_through_server(packet);
  }

  void flush_mesh() {
    if (to_mesh.empty()) return;
    const std::size_t count = to_mesh.size();
    send_datagrams(sockets.mesh, to_mesh, mesh_sender, refused);
    for (std::size_t i = 0; i < count; ++i) {
      if (refused[i] && mesh_origin[i] != kNoPacket)
        send_through_server(tun_in.packet(mesh_origin[i]));
    }
  }

  // Up to one batch of TUN packets.
  void tun_step() {
    read_tun_batch(tun_reader, tun_in, sizes.packet);
    std::lock_guard guard(peers.lock);
    for (std::size_t i = 0; i < tun_in.size(); ++i) send_packet(i);
    flush_mesh();  // while tun_in still holds the packets of refused datagrams
    tun_in.clear();
  }

  // Up to one batch from the tunnel socket. Whatever arrives is offered to
  // the server's instance, which rejects what it cannot authenticate; answers
  // go to the server's endpoint, never to the source.
  void server_step() {
    receive_batch(sockets.tunnel,
                  [this](std::span<const std::uint8_t> datagram, const SocketAddress& source) {
                    server_datagram(datagram, source);
                  });
  }

  // Up to kBatchSize receives from the socket, receive_slots at a time,
  // every datagram to handle (several per receive when the socket
  // coalesced a run).
  template <class Handle>
  void receive_batch(int sock, Handle handle) {
    for (std::size_t receives = 0; receives < kBatchSize;) {
      const std::size_t n = receive_datagrams(sock, datagrams_in);
      if (n == 0) return;
      {
        std::lock_guard guard(peers.lock);
        for (std::size_t i = 0; i < datagrams_in.size(); ++i) {
          for (std::size_t k = 0; k < datagrams_in.datagram_count(i); ++k) {
            handle(datagrams_in.datagram(i, k), datagrams_in.address(i));
          }
        }
      }
      datagrams_in.clear();
      receives += n;
      if (n < receive_slots) return;  // the socket had no more
    }
  }

  // A handshake initiation first passes the gate (no Diffie-Hellman yet):
  // false when it ends there, with a cookie reply (in `reply`) or without.
  // proven: the gate checked its mac2 for the source (under load), so the
  // instance need not ask for a cookie of its own.
  bool passes_gate(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                   std::optional<engine::CookieReplyMessage>& reply, bool& proven) {
    if (!engine::is_message(datagram, engine::MessageType::Initiation)) return true;
    const engine::GateVerdict verdict = peers.gate.screen(datagram, source, Clock::now());
    if (verdict.kind == engine::GateVerdict::Reply) reply = verdict.reply;
    proven = verdict.source_proven;
    return verdict.kind == engine::GateVerdict::Pass;
  }

  static std::size_t put(const engine::CookieReplyMessage& reply, std::span<std::uint8_t> room) {
    std::memcpy(room.data(), &reply, sizeof reply);
    return sizeof reply;
  }

  void server_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source) {
    std::optional<engine::CookieReplyMessage> cookie;
    bool proven = false;
    if (!passes_gate(datagram, source, cookie, proven)) {
      // Answers on this socket go to the server alone.
      if (cookie && source == *server.endpoint)
        to_server.commit(put(*cookie, server_room()), source);
      return;
    }
    const std::span<std::uint8_t> room = tun_room(datagram.size());
    EngineResult r = server.instance.decapsulate(proven ? nullptr : &source, datagram, room);
    // Handshake answers first, then every packet queued behind the handshake.
    while (r.kind == ResultKind::Transmit) {
      const std::span<std::uint8_t> send_room = server_room();
      to_server.commit(place(r, send_room), *server.endpoint);
      r = server.instance.decapsulate(nullptr, {}, room);
    }
    after_engine_call(peers, server);
    if (delivers(r)) {
      tun_out.commit(place(r, room));
      stats.rx.fetch_add(datagram.size());
    }
  }

  // Up to one batch from the mesh socket, each datagram to the one link it
  // names. Answers go where the datagram came from; a delivered packet (from
  // a source the link may use) also teaches the link its endpoint.
  void mesh_step() {
    receive_batch(sockets.mesh,
                  [this](std::span<const std::uint8_t> datagram, const SocketAddress& source) {
                    mesh_datagram(datagram, source);
                  });
  }

  void mesh_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source) {
    std::optional<engine::CookieReplyMessage> cookie;
    bool proven = false;
    if (!passes_gate(datagram, source, cookie, proven)) {
      if (cookie) commit_mesh(put(*cookie, mesh_room()), source, kNoPacket);
      return;
    }
    std::optional<engine::OpenedInitiation> opened;
    Peer* link = link_for_datagram(peers, datagram, opened);
    if (link == nullptr) return;
    const std::span<std::uint8_t> room = tun_room(datagram.size());
    const SocketAddress* cookie_source = proven ? nullptr : &source;
    EngineResult r =
        opened ? link->instance.decapsulate_initiation(cookie_source, datagram, *opened, room)
               : link->instance.decapsulate(cookie_source, datagram, room);
    while (r.kind == ResultKind::Transmit) {
      const std::span<std::uint8_t> send_room = mesh_room();
      commit_mesh(place(r, send_room), source, kNoPacket);
      r = link->instance.decapsulate(nullptr, {}, room);
    }
    after_engine_call(peers, *link);
    if (delivers(r) && may_deliver(*link, r)) {
      tun_out.commit(place(r, room));
      link->rx_bytes += datagram.size();
      if (link->endpoint != source) link->endpoint = source;
    }
  }

  // Every peer whose timer deadline has come, up to kTimerRunsPerWake.
  void timer_step(Clock::time_point now) {
    std::lock_guard guard(peers.lock);
    for (int run = 0; run < kTimerRunsPerWake; ++run) {
      Peer* peer = take_due_timer(peers, now);
      if (peer == nullptr) return;
      const bool is_server = peer->kind == PeerKind::Server;
      if (!is_server && sockets.mesh < 0) continue;
      const std::span<std::uint8_t> room = is_server ? server_room() : mesh_room();
      const EngineResult r = peer->instance.update_timers(room);
      after_engine_call(peers, *peer);
      if (r.kind != ResultKind::Transmit || !peer->endpoint) continue;
      if (is_server) {
        to_server.commit(place(r, room), *peer->endpoint);
      } else {
        commit_mesh(place(r, room), *peer->endpoint, kNoPacket);
      }
    }
  }

  std::optional<Clock::time_point> next_deadline() {
    std::lock_guard guard(peers.lock);
    return next_timer_deadline(peers);
  }

  // The end of a wake-up: everything still batched goes out.
  void flush() {
    {
      std::lock_guard guard(peers.lock);
      flush_mesh();  // a refused datagram could still add to to_server
    }
    if (!to_server.empty()) send_datagrams(sockets.tunnel, to_server, server_sender);
    write_tun_batch(tun_writer, tun_out);
  }
};

// The wait until `at`, in whole milliseconds rounded up, for epoll_wait.
int wait_ms(Clock::time_point now, Clock::time_point at) {
  if (at <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

Result<UniqueFd> open_tunnel_socket(std::uint16_t listen_port, int family) {
  const bool v6 = family == AF_INET6;
  UniqueFd sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(last_os_error_text());
  const SocketAddress any =
      v6 ? SocketAddress::ipv6({}, listen_port) : SocketAddress::ipv4({0, 0, 0, 0}, listen_port);
  if (::bind(sock.get(), any.sockaddr_ptr(), any.length) != 0) return fail(last_os_error_text());
  int on = 1;
  (void)::ioctl(sock.get(), FIONBIO, &on);
  return sock;
}

void initiate_server_handshake(int tunnel_socket, PeerTable& peers) {
  std::array<std::uint8_t, kHandshakeRoom> room{};
  std::lock_guard guard(peers.lock);
  Peer& server = *peers.server;
  const EngineResult r = server.instance.initiate(room);
  after_engine_call(peers, server);
  if (r.kind != ResultKind::Transmit || !server.endpoint) return;
  (void)::sendto(tunnel_socket, r.data.data(), r.data.size(), MSG_DONTWAIT,
                 server.endpoint->sockaddr_ptr(), server.endpoint->length);
}

PumpEnd run_pump(const TunDevice& tun, PumpSockets sockets, PeerTable& peers, TunnelStats& stats,
                 const ShutdownFlag& stop, const PumpTimings& timings, const PumpOffloads& offloads,
                 std::span<const LoopWatch> watches, const PumpControl& control) {
  if (stop.load()) {
    write_progress_line("shutdown");
    return PumpEnd::Stopped;
  }
  Pump pump(tun, sockets, peers, stats, offloads);
  if (control.handshake_at_start) {
    std::lock_guard guard(peers.lock);
    const std::span<std::uint8_t> room = pump.server_room();
    const EngineResult r = pump.server.instance.initiate(room);
    after_engine_call(peers, pump.server);
    if (r.kind == ResultKind::Transmit && pump.server.endpoint) {
      pump.to_server.commit(place(r, room), *pump.server.endpoint);
    }
  }
  if (control.handshake_at_start) pump.flush();

  // Level-triggered: a source with more than one batch waiting is ready
  // again at the next wait, after the others had their turn.
  enum Source : std::uint32_t { kTun, kServer, kMesh, kStop, kFirstWatch };
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  const auto watch = [&](int fd, Source source) {
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = source;
    (void)::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
  };
  watch(tun.fd.get(), kTun);
  watch(sockets.tunnel, kServer);
  watch(sockets.mesh, kMesh);
  watch(stop.wake_fd(), kStop);
  for (std::size_t i = 0; i < watches.size(); ++i) watch(watches[i].fd, Source(kFirstWatch + i));
  const bool stop_wakes = stop.wake_fd() >= 0 && epoll;
  std::vector<bool> watch_ready(watches.size());

  Clock::time_point next_line = Clock::now() + timings.traffic_line_interval;
  std::vector<epoll_event> events(kFirstWatch + watches.size());
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = next_line;
    if (const auto deadline = pump.next_deadline()) wake = std::min(wake, *deadline);
    if (!stop_wakes) wake = std::min(wake, now + ShutdownFlag::kFallbackCheck);
    if (pump.tun_pending()) wake = now;

    int ready = -1;
    bool tun_ready = false, server_ready = false, mesh_ready = false;
    if (epoll) {
      ready = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                           wait_ms(now, wake));
    } else {
      // No epoll instance (out of descriptors): look at everything often.
      ::usleep(1000);
      tun_ready = server_ready = true;
      mesh_ready = sockets.mesh >= 0;
      watch_ready.assign(watches.size(), true);
    }
    if (stop.load()) break;
    tun_ready = tun_ready || pump.tun_pending();
    for (int i = 0; i < ready; ++i) {
      switch (events[i].data.u32) {
        case kTun: tun_ready = true; break;
        case kServer: server_ready = true; break;
        case kMesh: mesh_ready = true; break;
        case kStop: break;
        default: watch_ready[events[i].data.u32 - kFirstWatch] = true; break;
      }
    }
    if (tun_ready) pump.tun_step();
    if (server_ready) pump.server_step();
    if (mesh_ready) pump.mesh_step();
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (!watch_ready[i]) continue;
      watch_ready[i] = false;
      watches[i].on_ready();
    }

    now = Clock::now();
    pump.timer_step(now);
    pump.flush();
    if (now >= next_line) {
      next_line = now + timings.traffic_line_interval;
      write_traffic_line(stats);
    }
    if (control.leave && !stop.load() && control.leave()) return PumpEnd::Left;
  }
  write_progress_line("shutdown");
  return PumpEnd::Stopped;
}

}  // namespace ostrel
