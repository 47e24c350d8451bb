// IP addresses and socket addresses in the forms the program reads and writes.
//
//   auto a = parse_socket_address("[fd00::1%3]:51820");  // literal only, no lookup
//   if (a) sendto(fd, data, n, MSG_NOSIGNAL, a->sockaddr_ptr(), a->length);
//   a->to_string();  // "[fd00::1%3]:51820"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrel {

// Dotted-decimal IPv4 address, strictly: four numbers 0..255 of at most three
// digits each, no sign, no blanks, no leading zero (a lone "0" is fine), and
// at most 15 characters in all.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_address(std::string_view text);

// IPv6 address in standard notation (groups, one "::", optional trailing
// dotted IPv4 part); no brackets, no zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_address(std::string_view text);

std::string ipv4_to_string(const std::array<std::uint8_t, 4>& address);
// Canonical RFC 5952 text form.
std::string ipv6_to_string(const std::array<std::uint8_t, 16>& address);

// An IPv4 or IPv6 socket address (address, port, and for IPv6 flow
// information and scope).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress from_sockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                            std::uint32_t scope = 0);

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sockaddr_ptr() { return reinterpret_cast<sockaddr*>(&storage); }

  // "a.b.c.d:port" or "[v6]:port" (with "%scope" inside the brackets when set).
  std::string to_string() const;
  // The address alone: dotted decimal, or canonical IPv6 without brackets.
  std::string ip_text() const;
  // The same socket address with another port.
  SocketAddress with_port(std::uint16_t port) const;

  // Equal family, address and port; for IPv6 also flow information and scope.
  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};

// A literal socket address: "a.b.c.d:port" or "[ipv6]:port", optionally with
// a numeric scope ("[fe80::1%2]:port"). The port is decimal 0..65535 with an
// optional leading "+". No name resolution.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace ostrel
