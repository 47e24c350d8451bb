/*
 * Subscribes a netlink socket to the kernel's route, address and link notices and reduces them to
 * one yes or no. Each drain reads datagrams until the socket has no more, walks the messages
 * packed in each, and compares the interface they name with the ignored one. What changed is not
 * kept, so the caller has to look up the new state itself.
 */
#include "route/netlink_monitor.hpp"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "base/os_error.hpp"

namespace ostrel {
namespace {

// NLMSG_OK and NLMSG_NEXT, counting what is left of the batch in an unsigned
// size (the macros compare the header's unsigned length with an int).
bool message_fits(const nlmsghdr* h, std::size_t left) {
  // The size left is tested first, so a header is read only when it lies wholly within the batch.
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}
nlmsghdr* next_message(nlmsghdr* h, std::size_t& left) {
  // Messages start at 4-byte boundaries: one of 45 bytes takes a step of 48. When it is the last,
  // only 45 may be left, and a plain subtraction would wrap the unsigned size.
  const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
  left = step < left ? left - step : 0;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

// The interface a route message names (RTA_OIF), 0 when none.
int route_interface(const nlmsghdr* header) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
      return *static_cast<const int*>(RTA_DATA(a));
  }
  // A multipath route lists its interfaces inside RTA_MULTIPATH instead, so it also gives 0.
  return 0;
}

}  // namespace

Result<NetlinkMonitor> NetlinkMonitor::open(int ignored_index) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fail("netlink: " + last_os_error_text());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail("netlink: " + last_os_error_text());
  }
  return NetlinkMonitor(std::move(fd), ignored_index);
}

bool NetlinkMonitor::drain() {
  bool concerns = false;
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages; whatever they said, look again.
      if (errno == ENOBUFS) concerns = true;
      // On a non-blocking socket this is the usual way out: EAGAIN, once the queue is empty.
      return concerns;
    }
    if (n == 0) return concerns;
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); message_fits(h, left);
         h = next_message(h, left)) {
      switch (h->nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          // A route that names no interface gives 0, which would equal an ignored index of 0; the
          // second test makes such a change count.
          if (route_interface(h) != ignored_index_ || ignored_index_ == 0) concerns = true;
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
          if (static_cast<int>(address->ifa_index) != ignored_index_) concerns = true;
          break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK: {
          const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
          if (link->ifi_index != ignored_index_) concerns = true;
          break;
        }
        default: break;
      }
    }
  }
}

}  // namespace ostrel
