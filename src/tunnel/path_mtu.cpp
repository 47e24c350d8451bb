/*
 * Finds the largest packet the tunnel carries both ways and sets the interface's MTU to it. The
 * search only does arithmetic: next() names a size, answer() narrows the open interval between the
 * largest size answered and the smallest lost, and run() alternates the two on the probe's thread
 * until no size is left. In between, probe() builds an echo request, has the server's engine
 * instance seal it under the peer table's lock, and waits for the matching reply without the lock.
 * A stop request ends the thread before any unfinished result is used.
 */
#include "tunnel/path_mtu.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "engine/engine.hpp"
#include "offload/checksum.hpp"

namespace ostrel {
namespace {

using offload::checksum_add;
using offload::checksum_finish;
using offload::load16;
using offload::load32;
using offload::store16;
using offload::store32;

constexpr std::uint32_t kStep = 16;  // the engine pads packets to a multiple of it
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kIcmpHeader = 8;

}  // namespace

PathMtuSearch::PathMtuSearch(PathMtuBounds bounds)
    : bounds_(bounds), lowest_lost_(bounds.ceiling + 1) {
  // A configured MTU below the floor pulls the floor down with it: floor 1280 and ceiling 1200
  // search 1200 alone, and its loss ends the search.
  bounds_.floor = std::min(bounds_.floor, bounds_.ceiling);
}

std::optional<std::uint32_t> PathMtuSearch::next() const {
  // lowest_lost_ starts at ceiling + 1, so a value above the ceiling means that the ceiling has
  // not been lost yet.
  if (!confirmed_) {
    // The ceiling first (a clean path's answer at once), then the floor.
    if (lowest_lost_ > bounds_.ceiling) return bounds_.ceiling;
    if (floor_lost_ || bounds_.floor >= lowest_lost_) return std::nullopt;
    return bounds_.floor;
  }
  // Halfway between the largest answered and the smallest lost, on a step.
  const std::uint32_t low = *confirmed_;
  // With 1280 answered and 1420 lost, the middle 1350 rounds down to 1344. If that is lost, 1312
  // comes next; if that is answered, 1328.
  std::uint32_t middle = (low + lowest_lost_) / 2 / kStep * kStep;
  // Rounding down can land on or below the answered size, so the next step above it is tried. With
  // 1312 answered and 1328 lost, that step is 1328 itself, already lost, and the search ends at
  // 1312.
  if (middle <= low) middle = (low / kStep + 1) * kStep;
  if (middle >= lowest_lost_ || middle > bounds_.ceiling) return std::nullopt;
  return middle;
}

void PathMtuSearch::answer(std::uint32_t size, bool answered) {
  if (answered) {
    confirmed_ = std::max(confirmed_.value_or(0), size);
    return;
  }
  if (!confirmed_ && size == bounds_.floor) floor_lost_ = true;
  lowest_lost_ = std::min(lowest_lost_, size);
}

std::vector<std::uint8_t> echo_request(std::uint32_t size, std::uint32_t source,
                                       std::uint32_t destination, std::uint16_t id,
                                       std::uint16_t sequence) {
  // Both headers must fit, or the writes below would leave the buffer and the ICMP length would
  // wrap.
  size = std::max<std::uint32_t>(size, kIpHeader + kIcmpHeader);
  std::vector<std::uint8_t> packet(size, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;
  store16(ip + 2, static_cast<std::uint16_t>(size));
  store16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;               // time to live
  ip[9] = 1;                // ICMP
  store32(ip + 12, source);
  store32(ip + 16, destination);
  // Summed while the checksum field is still zero and after every other header field is set; a
  // later change would invalidate it.
  store16(ip + 10, checksum_finish(checksum_add({ip, kIpHeader})));
  std::uint8_t* icmp = ip + kIpHeader;
  icmp[0] = 8;  // echo request
  store16(icmp + 4, id);
  store16(icmp + 6, sequence);
  store16(icmp + 2, checksum_finish(checksum_add({icmp, size - kIpHeader})));
  return packet;
}

bool is_echo_reply(std::span<const std::uint8_t> packet, std::uint32_t from, std::uint16_t id,
                   std::uint16_t sequence, std::uint32_t size) {
  if (packet.size() < kIpHeader + kIcmpHeader || (packet[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words, so 0x45 gives 20 bytes; IP options move the ICMP header
  // further back.
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header < kIpHeader || packet.size() < header + kIcmpHeader) return false;
  const std::uint8_t* icmp = packet.data() + header;
  // The total length is read from the IP header, not from packet.size(), so a reply cut short by
  // the receive buffer still matches.
  return packet[9] == 1 && load32(packet.data() + 12) == from && load16(packet.data() + 2) == size &&
         icmp[0] == 0 && load16(icmp + 4) == id && load16(icmp + 6) == sequence;
}

std::string mtu_lowered_line(std::uint32_t mtu, std::uint32_t ceiling, bool ipv6_capable) {
  std::string line = "path MTU: interface MTU lowered from " + std::to_string(ceiling) + " to " +
                     std::to_string(mtu) + ": larger packets do not reach the server and back";
  if (ipv6_capable && mtu < kIpv6MinimumMtu) {
    line += "; below " + std::to_string(kIpv6MinimumMtu) +
            ", the least IPv6 allows, the interface carries no IPv6";
  }
  return line;
}

Result<void> set_interface_mtu(const std::string& name, std::uint32_t mtu) {
  const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(last_os_error_text());
  ifreq request{};
  // A name too long for the field is cut, and the result stays terminated.
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
  request.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(s.get(), SIOCSIFMTU, &request) != 0) return fail(last_os_error_text());
  return {};
}

std::optional<std::uint32_t> interface_mtu(const std::string& name) {
  const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
  if (::ioctl(s.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(request.ifr_mtu);
}

PathMtuProbe::PathMtuProbe(PathMtuProbeSetup setup) : setup_(std::move(setup)) {
  std::random_device random;
  id_ = static_cast<std::uint16_t>(random());
  // Started last, because run() uses id_ and the other members at once.
  thread_ = std::thread([this] { run(); });
}

PathMtuProbe::~PathMtuProbe() {
  // Must come before the join, which would otherwise wait for the whole search.
  stop_.store(true);
  thread_.join();
}

bool PathMtuProbe::probe(int icmp, std::uint32_t size) {
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    // Each try has its own number, so a late reply to an earlier try does not count for this one.
    const std::uint16_t sequence = ++sequence_;
    const std::vector<std::uint8_t> packet =
        echo_request(size, setup_.own_address, setup_.server_address, id_, sequence);
    // A WireGuard data message adds 32 bytes, and padding to 16 at most 15 more, so 64 is enough.
    std::vector<std::uint8_t> room(packet.size() + 64);
    {
      PeerTable& peers = *setup_.peers;
      // Held through sealing, the index and timer updates, and the send, which reads the endpoint;
      // released before the wait, so the data plane is not held up.
      std::lock_guard guard(peers.lock);
      Peer& server = *peers.server;
      const engine::EngineResult r = EngineCall(peers, server)->encapsulate(packet, room);
      // A probe not sent, or refused by the socket, still waits out its time and counts as a lost
      // try.
      if (r.kind == engine::ResultKind::Transmit && server.endpoint) {
        (void)::sendto(setup_.tunnel_socket, r.data.data(), r.data.size(), MSG_DONTWAIT,
                       server.endpoint->sockaddr_ptr(), server.endpoint->length);
      }
    }
    // Fixed once per try, so unrelated ICMP traffic cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
    std::array<std::uint8_t, 2048> reply{};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{icmp, POLLIN, 0}, {stop_.wake_fd(), POLLIN, 0}};
      // The 50 ms cap bounds how long a stop goes unnoticed when there is no wake descriptor.
      const int ready = ::poll(fds, stop_.wake_fd() >= 0 ? 2 : 1,
                               static_cast<int>(std::min<long long>(left.count(), 50)));
      if (stop_.load()) return false;
      if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::recv(icmp, reply.data(), reply.size(), MSG_DONTWAIT);
      if (n > 0 && is_echo_reply({reply.data(), static_cast<std::size_t>(n)}, setup_.server_address,
                                 id_, sequence, size)) {
        return true;
      }
    }
  }
  return false;
}

void PathMtuProbe::run() {
  // Every ICMP packet this host receives (root); the replies are picked out.
  const UniqueFd icmp(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!icmp) {
    if (setup_.log) setup_.log("path MTU not probed: " + last_os_error_text());
    return;
  }
  // A session with the server first: a probe before it would only start one.
  const auto session_by = std::chrono::steady_clock::now() + kSessionWait;
  for (;;) {
    {
      std::lock_guard guard(setup_.peers->lock);
      if (setup_.peers->server->instance.ready()) break;
    }
    if (std::chrono::steady_clock::now() >= session_by) return;
    if (stop_.wait_for(std::chrono::milliseconds(100))) return;
  }
  PathMtuSearch search(setup_.bounds);
  while (const auto size = search.next()) {
    const bool answered = probe(icmp.get(), *size);
    // A stopped probe also returns false; recording that as a loss could lower the MTU for no
    // reason.
    if (stop_.load()) return;
    search.answer(*size, answered);
  }
  const std::optional<std::uint32_t> mtu = search.result();
  // An unreadable current MTU compares unequal, so setting it is still attempted.
  if (!mtu || interface_mtu(setup_.tun_name) == mtu) return;
  if (auto set = set_interface_mtu(setup_.tun_name, *mtu); !set) {
    if (setup_.log) setup_.log("path MTU: cannot set the interface's MTU: " + set.error());
    return;
  }
  if (*mtu < setup_.bounds.ceiling && setup_.log) {
    setup_.log(mtu_lowered_line(*mtu, setup_.bounds.ceiling, setup_.ipv6_capable));
  }
}

}  // namespace ostrel
