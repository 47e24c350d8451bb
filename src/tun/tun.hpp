// The client's end of the tunnel: a layer-3 TUN interface whose name the
// kernel picks (tun0, tun1, ...), configured through socket ioctls only.
//
//   Result<TunDevice> tun = open_tun(1420);
//   if (!tun) return fail(tun.error());   // "TUNSETIFF failed: ..."
//   set_ipv4_address(tun->name, {10, 8, 0, 5}, 24);
//   bring_interface_up(tun->name);
//   read(tun->fd.get(), packet, sizeof packet);  // non-blocking, one IP packet per read
//
// Closing the descriptor (when the TunDevice goes) removes the interface with
// its addresses and every route through it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {

struct TunDevice {
  std::string name;
  UniqueFd fd;  // non-blocking, raw IP packets without packet-information header
};

// Creates the interface with the given MTU. A refused MTU is not an error:
// the interface keeps the kernel's default.
Result<TunDevice> open_tun(std::uint32_t mtu);

// Address and netmask; failures are silent. Prefix lengths above 32 get the
// /32 netmask.
void set_ipv4_address(const std::string& name, const std::array<std::uint8_t, 4>& address,
                      std::uint8_t prefix_len);

// Sets the up and running flags; failures are silent.
void bring_interface_up(const std::string& name);

}  // namespace ostrel
