/*
 * Sends batches of UDP datagrams in few system calls and receives datagrams the kernel has joined.
 * On sending, consecutive datagrams that fit one segmented send become one message, up to 64
 * messages go to the kernel at once, and the next batch is built from wherever the kernel stopped.
 * The sender's segmentation flag carries over between calls: a successful probe only says the
 * kernel knows the option, so a send that fails with it can still clear the flag. On receiving,
 * the segment size found in the control data tells the caller where to cut the buffer.
 */
#include "offload/udp_offload.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

namespace ostrel::offload {
namespace {

// Messages per sendmmsg.
constexpr std::size_t kMessagesPerCall = 64;

// Aligned as a cmsghdr because the CMSG macros access these bytes through that type.
struct GsoControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
};

}  // namespace

bool probe_udp_segmentation(int sock) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(sock, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

bool enable_udp_gro(int sock) {
  const int on = 1;
  return ::setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Lengths 1200, 1200, 500, 1200 give 3: the 500 joins and ends the run. An empty datagram never
// joins another, and the first counts even when it alone exceeds the byte limit.
std::size_t gso_run_length(std::span<const iovec> datagrams) {
  if (datagrams.empty()) return 0;
  const std::size_t size = datagrams[0].iov_len;
  std::size_t total = size;
  std::size_t n = 1;
  while (n < datagrams.size() && n < kMaxGsoSegments) {
    const std::size_t next = datagrams[n].iov_len;
    if (next > size || next == 0 || total + next > kMaxGsoBytes) break;
    total += next;
    ++n;
    if (next < size) break;  // a shorter datagram ends the run
  }
  return n;
}

std::size_t send_segmented(int sock, std::span<const iovec> datagrams,
                           std::span<const SocketAddress> destinations, UdpSender& sender,
                           std::span<bool> refused) {
  const bool report = refused.size() >= datagrams.size();
  if (report) std::fill_n(refused.begin(), datagrams.size(), false);
  auto refuse = [&](std::size_t from, std::size_t count) {
    if (report) std::fill_n(refused.begin() + static_cast<std::ptrdiff_t>(from), count, true);
  };
  if (destinations.empty()) {
    refuse(0, datagrams.size());
    return 0;
  }
  const bool one_destination = destinations.size() == 1;
  // With several destinations the index is the datagram's, so the list must be at least as long as
  // the datagrams.
  auto destination = [&](std::size_t i) -> const SocketAddress& {
    return one_destination ? destinations[0] : destinations[i];
  };
  // The messages point into controls and into the caller's iovecs and addresses, so all of these
  // must stay in place until sendmmsg returns.
  std::array<mmsghdr, kMessagesPerCall> messages;
  std::array<GsoControl, kMessagesPerCall> controls;
  std::array<std::size_t, kMessagesPerCall> carried;  // datagrams per message
  std::size_t accepted = 0;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    // Build up to kMessagesPerCall messages from the datagrams left.
    std::size_t count = 0;
    std::size_t cursor = next;
    while (count < kMessagesPerCall && cursor < datagrams.size()) {
      const std::span<const iovec> rest = datagrams.subspan(cursor);
      std::size_t run = sender.segmentation ? gso_run_length(rest) : 1;
      const SocketAddress& to = destination(cursor);
      // A message has one address, so the run is cut before the first datagram going elsewhere.
      if (!one_destination) {
        for (std::size_t k = 1; k < run; ++k) {
          if (!(destination(cursor + k) == to)) {
            run = k;
            break;
          }
        }
      }
      mmsghdr& m = messages[count];
      // Also clears the control pointer of an earlier round, which would otherwise give a single
      // datagram a stale segment size.
      std::memset(&m, 0, sizeof m);
      m.msg_hdr.msg_name = const_cast<sockaddr*>(to.sockaddr_ptr());
      m.msg_hdr.msg_namelen = to.length;
      m.msg_hdr.msg_iov = const_cast<iovec*>(rest.data());
      m.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        m.msg_hdr.msg_control = controls[count].bytes.data();
        m.msg_hdr.msg_controllen = controls[count].bytes.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits: a run of two or more totals at most kMaxGsoBytes.
        const auto size = static_cast<std::uint16_t>(rest[0].iov_len);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      carried[count] = run;
      cursor += run;
      ++count;
    }
    // An error is reported only when the first message fails, so the handling below concerns
    // messages[0] alone. After a partial send, the unsent messages are rebuilt from `next`.
    const int sent = ::sendmmsg(sock, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) {
        // With carried 3, 1, 64 and two messages sent, `next` moves by 4.
        next += carried[i];
        accepted += carried[i];
        if (carried[i] > 1) ++sender.segmented_sends;
      }
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (carried[0] > 1 && (error == EIO || error == EINVAL)) {
      // Either this path refuses segmentation or the destination is of no
      // use (an IPv6 address for an IPv4 socket): the run goes datagram by
      // datagram, and if any of them is taken, segmentation was the
      // trouble and stays off from now on.
      const msghdr& run = messages[0].msg_hdr;
      std::size_t taken = 0;
      for (std::size_t k = 0; k < carried[0]; ++k) {
        msghdr single{};
        single.msg_name = run.msg_name;
        single.msg_namelen = run.msg_namelen;
        // Each iovec of the run is one whole datagram, so it can be sent alone, without control
        // data.
        single.msg_iov = run.msg_iov + k;
        single.msg_iovlen = 1;
        ssize_t n;
        do {
          n = ::sendmsg(sock, &single, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
          ++taken;
        } else {
          refuse(next + k, 1);
        }
      }
      if (taken > 0) sender.segmentation = false;
      accepted += taken;
      next += carried[0];
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      // Covers datagrams not yet built into messages too, since the loop ends here.
      refuse(next, datagrams.size() - next);
      break;
    }
    refuse(next, carried[0]);
    next += carried[0];  // this message is lost; the others still go
  }
  return accepted;
}

std::uint16_t gro_segment_size(const msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // The kernel reports the size as an int, unlike the 16-bit value used for sending. One
      // outside 1 to 65535 counts as none, so the receive is taken as a single datagram.
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 && size <= 0xFFFF ? static_cast<std::uint16_t>(size) : 0;
    }
  }
  return 0;
}

Received receive_segmented(int sock, std::span<std::uint8_t> buffer) {
  Received r;
  alignas(cmsghdr) std::array<std::uint8_t, kGroControlSize> control;
  iovec io{buffer.data(), buffer.size()};
  msghdr m{};
  m.msg_name = r.source.sockaddr_ptr();
  // The room for the address on entry; recvmsg replaces it with the real length, stored below.
  m.msg_namelen = sizeof r.source.storage;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(sock, &m, MSG_DONTWAIT);
  if (n < 0) return Received{};
  r.source.length = m.msg_namelen;
  r.length = static_cast<std::size_t>(n);
  r.received = true;
  // An empty datagram still counts as received, with length 0 and no segment size.
  if (n > 0) r.segment_size = gro_segment_size(m);
  return r;
}

}  // namespace ostrel::offload
