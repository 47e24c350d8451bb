// The kernel's word on changes to links, addresses and routes (IPv4 and
// IPv6), as one descriptor for an event loop: it turns readable when
// something changed, and drain() says whether any of it may concern the
// path to the server (changes through the tunnel's own interface do not).
//
//   auto monitor = NetlinkMonitor::open(tun_index);
//   epoll_ctl(ep, EPOLL_CTL_ADD, monitor->fd(), ...);
//   if (monitor->drain()) look_at_the_paths_again();
#pragma once

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {

class NetlinkMonitor {
 public:
  // A non-blocking NETLINK_ROUTE socket subscribed to link, address and
  // route changes of both families. ignored_index: the tunnel's interface.
  static Result<NetlinkMonitor> open(int ignored_index);

  int fd() const { return fd_.get(); }
  // Reads every waiting message; true when one concerns another interface
  // than the ignored one (or when messages were lost: the caller must look).
  bool drain();

 private:
  NetlinkMonitor(UniqueFd fd, int ignored_index)
      : fd_(std::move(fd)), ignored_index_(ignored_index) {}
  UniqueFd fd_;
  int ignored_index_ = 0;
};

}  // namespace ostrel
