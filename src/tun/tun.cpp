#include "tun/tun.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "tun/virtio_header.hpp"

namespace ostrel {
namespace {

// A zero-filled request record naming the interface; the name is cut to 15
// bytes so the field stays NUL-terminated.
ifreq request_for(const std::string& name) {
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  return request;
}

// The interface ioctls need some socket to be issued on.
UniqueFd control_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Network-order netmask with the top prefix_len bits set.
std::uint32_t netmask(std::uint8_t prefix_len) {
  if (prefix_len == 0) return 0;
  if (prefix_len >= 32) return htonl(0xFFFFFFFFu);
  return htonl(0xFFFFFFFFu << (32 - prefix_len));
}

void put_ipv4(ifreq& request, std::uint32_t network_order) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = network_order;
  std::memcpy(&request.ifr_addr, &address, sizeof address);
}

// Offload flags newer than some installed kernel headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// Opens /dev/net/tun and creates the interface with the given flags.
Result<TunDevice> create(short flags) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fail("failed to open /dev/net/tun: " + last_os_error_text());

  ifreq request = request_for("");
  request.ifr_flags = flags;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return fail("TUNSETIFF failed: " + last_os_error_text());
  }
  const std::string_view raw(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  return TunDevice{utf8_lossy(raw), std::move(fd), {}};
}

// The MTU (a refusal keeps the default, which is then what the device has)
// and non-blocking mode.
void finish(TunDevice& device, std::uint32_t mtu) {
  if (UniqueFd s = control_socket()) {
    ifreq mtu_request = request_for(device.name);
    mtu_request.ifr_mtu = static_cast<int>(mtu);
    ::ioctl(s.get(), SIOCSIFMTU, &mtu_request);
    ifreq current = request_for(device.name);
    if (::ioctl(s.get(), SIOCGIFMTU, &current) == 0 && current.ifr_mtu > 0) {
      device.mtu = static_cast<std::uint32_t>(current.ifr_mtu);
    }
  }

  const int flags = ::fcntl(device.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(device.fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Asks for the offloads, most first; the kernel answers EINVAL for flags it
// does not know. Fills in what was granted, or returns false for nothing.
bool set_offloads(TunDevice& device, TunOffloadRequest request) {
  // The legacy header's size, which the device uses by default; set anyway
  // so that a changed default cannot shift every packet.
  int size = static_cast<int>(kVirtioHeaderSize);
  if (::ioctl(device.fd.get(), TUNSETVNETHDRSZ, &size) != 0) return false;
  constexpr unsigned tcp = TUN_F_TSO4 | TUN_F_TSO6;
  constexpr unsigned udp = TUN_F_USO4 | TUN_F_USO6;
  unsigned attempts[2] = {0, 0};
  if (request.tcp && request.udp) {
    attempts[0] = TUN_F_CSUM | tcp | udp;
    attempts[1] = TUN_F_CSUM | tcp;
  } else if (request.tcp) {
    attempts[0] = TUN_F_CSUM | tcp;
  } else {
    attempts[0] = TUN_F_CSUM | udp;
  }
  for (const unsigned offloads : attempts) {
    if (offloads == 0) break;
    if (::ioctl(device.fd.get(), TUNSETOFFLOAD, offloads) == 0) {
      device.offloads = {true, (offloads & tcp) != 0, (offloads & udp) != 0};
      return true;
    }
  }
  return false;
}

}  // namespace

Result<TunDevice> open_tun(std::uint32_t mtu) {
  Result<TunDevice> device = create(IFF_TUN | IFF_NO_PI);
  if (device) finish(*device, mtu);
  return device;
}

Result<TunDevice> open_tun_with_offloads(std::uint32_t mtu, TunOffloadRequest request) {
  if (request.tcp || request.udp) {
    Result<TunDevice> device = create(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    if (device && set_offloads(*device, request)) {
      finish(*device, mtu);
      return device;
    }
    // Refused: this interface goes with its descriptor, a plain one follows.
  }
  return open_tun(mtu);
}

long write_tun_packet(const TunDevice& tun, std::span<const std::uint8_t> packet) {
  static constexpr std::uint8_t kPlainHeader[kVirtioHeaderSize] = {};  // VirtioHeader{}
  if (!tun.offloads.virtio_header) return ::write(tun.fd.get(), packet.data(), packet.size());
  iovec parts[2] = {{const_cast<std::uint8_t*>(kPlainHeader), kVirtioHeaderSize},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  return ::writev(tun.fd.get(), parts, 2);
}

void set_ipv4_address(const std::string& name, const std::array<std::uint8_t, 4>& address,
                      std::uint8_t prefix_len) {
  UniqueFd s = control_socket();
  if (!s) return;
  ifreq request = request_for(name);
  std::uint32_t network_order;
  std::memcpy(&network_order, address.data(), 4);
  put_ipv4(request, network_order);
  ::ioctl(s.get(), SIOCSIFADDR, &request);
  put_ipv4(request, netmask(prefix_len));
  ::ioctl(s.get(), SIOCSIFNETMASK, &request);
}

void bring_interface_up(const std::string& name) {
  UniqueFd s = control_socket();
  if (!s) return;
  ifreq request = request_for(name);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) request.ifr_flags = 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ::ioctl(s.get(), SIOCSIFFLAGS, &request);
}

}  // namespace ostrel
