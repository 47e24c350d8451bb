#include "tun/tun.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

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

}  // namespace

Result<TunDevice> open_tun(std::uint32_t mtu) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fail("failed to open /dev/net/tun: " + last_os_error_text());

  ifreq request = request_for("");
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return fail("TUNSETIFF failed: " + last_os_error_text());
  }
  const std::string_view raw(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  TunDevice device{utf8_lossy(raw), std::move(fd)};

  if (UniqueFd s = control_socket()) {
    ifreq mtu_request = request_for(device.name);
    mtu_request.ifr_mtu = static_cast<int>(mtu);
    ::ioctl(s.get(), SIOCSIFMTU, &mtu_request);
  }

  const int flags = ::fcntl(device.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(device.fd.get(), F_SETFL, flags | O_NONBLOCK);
  return device;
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
