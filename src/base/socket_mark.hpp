// The mark ostrel's own sockets carry (SO_MARK), so that the kill switch
// (route/kill_switch.hpp) can let out their packets and no other program's.
//
//   UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
//   (void)mark_own_socket(fd.get());   // before the first packet leaves
//
// The value is one fixed number, chosen to stay clear of the marks other
// software commonly sets or tests: wg-quick's 0xca6c (exact match), the top
// half (Calico's and Cilium's marks, Tailscale's 0xff0000 mask), 0xc000
// (kube-proxy's and flannel's masquerade and drop bits), 0x0f00 (Cilium),
// 0x80 (a container network's connection mark) and the two lowest bits (the
// "fwmark 1" of hand-written policy routing). A mark also takes part in
// policy routing (`ip rule ... fwmark`): a rule that tests none of these
// bits treats ostrel's packets like any other.
#pragma once

#include <cstdint>

namespace ostrel {

inline constexpr std::uint32_t kOwnSocketMark = 0x3074;

// Gives the socket the mark; false when the kernel refuses it (setting a
// mark needs CAP_NET_ADMIN or CAP_NET_RAW). A socket without the mark works
// as before everywhere but through a kill switch, which needs the same
// capability to be installed at all; callers therefore go on without it.
bool mark_own_socket(int fd);

}  // namespace ostrel
