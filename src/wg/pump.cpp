#include "wg/pump.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "mesh/mesh.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;
using Clock = std::chrono::steady_clock;

// The largest packet or datagram the pump handles.
constexpr std::size_t kBufferSize = 65535;
constexpr long kIdleSleepNs = 100'000;

void send_to(int sock, std::span<const std::uint8_t> datagram, const SocketAddress& to) {
  (void)::sendto(sock, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.sockaddr_ptr(),
                 to.length);
}

void idle_sleep() {
  timespec left{0, kIdleSleepNs};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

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
              const ShutdownFlag& stop, MeshState* mesh, const PumpTimings& timings) {
  // All working memory of the run, allocated once: TUN read, encapsulation
  // output, socket receive, decapsulation output.
  const auto tun_packet = std::make_unique<std::uint8_t[]>(kBufferSize);
  const auto sealed = std::make_unique<std::uint8_t[]>(kBufferSize);
  const auto datagram = std::make_unique<std::uint8_t[]>(kBufferSize);
  const auto opened = std::make_unique<std::uint8_t[]>(kBufferSize);
  const std::span<std::uint8_t> sealed_out(sealed.get(), kBufferSize);
  const std::span<std::uint8_t> opened_out(opened.get(), kBufferSize);
  const int tun_fd = tun.fd.get();

  Clock::time_point last_tick = Clock::now();
  Clock::time_point last_line = last_tick;

  while (!stop.load()) {
    bool worked = false;

    // TUN step: one packet towards the server (or a mesh peer).
    const ssize_t n = ::read(tun_fd, tun_packet.get(), kBufferSize);
    if (n > 0) {
      worked = true;
      const std::span<const std::uint8_t> packet(tun_packet.get(), static_cast<std::size_t>(n));
      if (mesh == nullptr || !route_to_mesh(*mesh, packet)) {
        std::lock_guard guard(server.lock);
        const EngineResult r = server.instance.encapsulate(packet, sealed_out);
        if (r.kind == ResultKind::Transmit) {
          send_to(tunnel_socket, r.data, server.endpoint);
          stats.tx.fetch_add(r.data.size());
        }
      }
    }

    // Server receive step: one datagram from wherever it came; the instance
    // rejects what it cannot authenticate.
    sockaddr_storage source;
    socklen_t source_length = sizeof source;
    const ssize_t m = ::recvfrom(tunnel_socket, datagram.get(), kBufferSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
    if (m >= 0) {
      worked = true;
      std::lock_guard guard(server.lock);
      EngineResult r = server.instance.decapsulate(
          nullptr, std::span<const std::uint8_t>(datagram.get(), static_cast<std::size_t>(m)),
          opened_out);
      // Handshake answers first, then every packet queued behind the handshake.
      while (r.kind == ResultKind::Transmit) {
        send_to(tunnel_socket, r.data, server.endpoint);
        r = server.instance.decapsulate(nullptr, {}, opened_out);
      }
      if (r.kind == ResultKind::DeliverV4 || r.kind == ResultKind::DeliverV6) {
        (void)::write(tun_fd, r.data.data(), r.data.size());
        stats.rx.fetch_add(static_cast<std::uint64_t>(m));
      }
    }

    if (mesh != nullptr) receive_from_mesh(*mesh, tun);

    const Clock::time_point now = Clock::now();
    if (now - last_tick >= timings.timer_interval) {
      last_tick = now;
      std::lock_guard guard(server.lock);
      const EngineResult r = server.instance.update_timers(sealed_out);
      if (r.kind == ResultKind::Transmit) send_to(tunnel_socket, r.data, server.endpoint);
      if (mesh != nullptr) tick_mesh_timers(*mesh);
    }

    if (now - last_line >= timings.traffic_line_interval) {
      last_line = now;
      write_traffic_line(stats);
    }

    if (!worked) idle_sleep();
  }
  write_line("[ostrel] shutdown\n");
}

}  // namespace ostrel
