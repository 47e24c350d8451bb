/*
 * Turns address text into sockaddr structures and back. parse_socket_address splits off port and
 * scope, passes the rest to the IPv4 or IPv6 parser and builds the result through the matching
 * factory; to_string goes the other way through ip_text. The methods view one zeroed
 * sockaddr_storage as sockaddr_in or sockaddr_in6 according to its family, so the family must be
 * set before the other fields mean anything. Ports are in network byte order inside the storage
 * and in host order outside it.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <cstring>

#include "base/decimal.hpp"

namespace ostrel {
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  for (std::string_view rest = text;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view octet = rest.substr(0, dot);
    // Dotted decimal only: no sign, no leading zero (no octal reading).
    const auto value = parse_digits(octet, 255);
    if (!value || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(*value);
    // The fourth number must be the last: "1.2.3.4.5" still has a dot here and is refused, while
    // "1.2.3" runs out of dots at the check below.
    if (part == 4) return dot == std::string_view::npos ? std::optional(out) : std::nullopt;
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_address(std::string_view text) {
  // inet_pton implements exactly the standard notation; it needs a C string.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // The length check lets in INET6_ADDRSTRLEN characters, so the terminator needs one byte more.
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

std::string ipv4_to_string(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
         std::to_string(a[3]);
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& address) {
  // glibc's inet_ntop follows RFC 5952: lowercase, the longest run of two or
  // more zero groups (the first of equal runs) as "::", and the dotted form
  // only for IPv4-mapped and IPv4-compatible addresses.
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  return buffer;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // A length beyond the storage is cut to it, so that memcpy cannot write past the end; after a
  // shorter one the rest stays zero.
  if (length > static_cast<socklen_t>(sizeof out.storage)) length = sizeof out.storage;
  std::memcpy(&out.storage, address, length);
  out.length = length;
  return out;
}

SocketAddress SocketAddress::ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // The array already has the address in network order, so only the port is converted.
  std::memcpy(&in->sin_addr, address.data(), 4);
  out.length = sizeof(sockaddr_in);
  return out;
}

// The flow information stays 0 from the zeroed storage; the scope is stored as given, without a
// change of byte order.
SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                  std::uint32_t scope) {
  SocketAddress out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, address.data(), 16);
  in6->sin6_scope_id = scope;
  out.length = sizeof(sockaddr_in6);
  return out;
}

// A family other than these two, as in a default-made address, gives 0.
std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// Works on a copy, so address, scope and flow information carry over; with another family the copy
// is unchanged.
SocketAddress SocketAddress::with_port(std::uint16_t port) const {
  SocketAddress out = *this;
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  return out;
}

std::string SocketAddress::ip_text() const {
  if (family() == AF_INET) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, 4);
    return ipv4_to_string(a);
  }
  if (family() == AF_INET6) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, 16);
    return ipv6_to_string(a);
  }
  return {};
}

std::string SocketAddress::to_string() const {
  if (family() == AF_INET) return ip_text() + ':' + std::to_string(port());
  if (family() == AF_INET6) {
    std::string text = '[' + ip_text();
    const auto scope = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id;
    // Scope 0 is what the parser gives when there is no "%", so leaving it out still reads back
    // the same.
    if (scope != 0) text += '%' + std::to_string(scope);
    return text + "]:" + std::to_string(port());
  }
  return {};
}

// Compares field by field, since padding bytes and `length` have no part in whether two IPv4 or
// two IPv6 addresses are equal.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return a.length == b.length;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes first, so "[::1]" is refused before text[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // In "[fd00::1%3]:51820" the bracket closes at index 10, so `inside` is "fd00::1%3", the scope
    // is 3 and the port text starts at index 12.
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      const std::string_view scope_text = inside.substr(percent + 1);
      // parse_decimal takes a leading "+", which is allowed for a port but not for a scope.
      if (scope_text.empty() || scope_text.front() == '+') return std::nullopt;
      const auto parsed = parse_decimal(scope_text, 0xFFFFFFFFu);
      if (!parsed) return std::nullopt;
      scope = static_cast<std::uint32_t>(*parsed);
      inside = inside.substr(0, percent);
    }
    const auto address = parse_ipv6_address(inside);
    const auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!address || !port) return std::nullopt;
    return SocketAddress::ipv6(*address, static_cast<std::uint16_t>(*port), scope);
  }
  // IPv6 without brackets fails here: the part before its first colon has no dot, which
  // parse_ipv4_address refuses.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv4_address(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!address || !port) return std::nullopt;
  return SocketAddress::ipv4(*address, static_cast<std::uint16_t>(*port));
}

}  // namespace ostrel
