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
//
// With offloads the device may hand over TCP (and UDP) super-packets of up
// to 64 KiB, and every read and write starts with a virtio header
// (tun/virtio_header.hpp); the kernel decides what it grants:
//
//   Result<TunDevice> tun = open_tun_with_offloads(1420);
//   if (tun->offloads.virtio_header) ...  // read 10 + 65535 bytes at a time
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {

// What the device does beyond one plain IP packet per read and write.
struct TunOffloads {
  bool virtio_header = false;  // a virtio header in front of every packet, both ways
  bool tcp = false;            // reads may be TCP super-packets (IPv4 and IPv6) or carry
                               // partial checksums
  bool udp = false;            // reads may be UDP super-packets
};

struct TunDevice {
  std::string name;
  UniqueFd fd;  // non-blocking, raw IP packets without packet-information header
  TunOffloads offloads;
  std::uint32_t mtu = 1500;  // as the device has it: the largest plain packet it hands over
};

// The offloads to ask for.
struct TunOffloadRequest {
  bool tcp = true;
  bool udp = true;
};

// Creates the interface with the given MTU. A refused MTU is not an error:
// the interface keeps the kernel's default.
Result<TunDevice> open_tun(std::uint32_t mtu);

// Like open_tun, with the virtio header and the requested segmentation
// offloads (each with checksum offload) where the kernel grants them. Any
// refusal falls back silently: to TCP alone when UDP segmentation is not
// known, to a plain device (no header, offloads all false) when nothing is
// granted or nothing was requested.
Result<TunDevice> open_tun_with_offloads(std::uint32_t mtu, TunOffloadRequest request = {});

// Writes one plain IP packet, behind a plain virtio header when the device
// expects one. Returns what write(2) returns.
long write_tun_packet(const TunDevice& tun, std::span<const std::uint8_t> packet);

// Address and netmask; failures are silent. Prefix lengths above 32 get the
// /32 netmask.
void set_ipv4_address(const std::string& name, const std::array<std::uint8_t, 4>& address,
                      std::uint8_t prefix_len);

// Sets the up and running flags; failures are silent.
void bring_interface_up(const std::string& name);

}  // namespace ostrel
