// Addresses with a prefix length, as the control server and the user write
// them ("10.8.0.5/24", "fd00::5/64").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace ostrel {

struct IpPrefix {
  // The address as written (host bits kept), network byte order.
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> address;
  std::uint8_t prefix_len = 0;

  bool is_v4() const { return address.index() == 0; }
  const std::array<std::uint8_t, 4>& v4() const { return std::get<0>(address); }
  const std::array<std::uint8_t, 16>& v6() const { return std::get<1>(address); }
  // Dotted decimal or canonical IPv6 text of the address alone.
  std::string address_text() const;
};

// "a.b.c.d/len", the one writer of IPv4 prefix text (host bits as given):
//   ipv4_prefix_text({10, 8, 0, 5}, 24) -> "10.8.0.5/24"
std::string ipv4_prefix_text(std::span<const std::uint8_t, 4> address, unsigned prefix_len);

// "a.b.c.d/len" with len 0..255. Errors: "invalid CIDR: {text}",
// "invalid IP '{address}': invalid IPv4 address syntax",
// "invalid prefix '{prefix}': {reason}".
Result<IpPrefix> parse_ipv4_prefix(std::string_view text);

// "v6address/len" with len 0..128; nothing when the text is anything else.
std::optional<IpPrefix> parse_ipv6_prefix(std::string_view text);

// The IPv4 netmask of a prefix length as a number whose most significant byte
// is the first octet: 0 for 0, the top len bits for 1..32, all ones above.
std::uint32_t prefix_mask(unsigned prefix_len);

// The address as a number whose most significant byte is the first octet.
std::uint32_t ipv4_to_u32(std::span<const std::uint8_t, 4> address);
std::array<std::uint8_t, 4> u32_to_ipv4(std::uint32_t value);

}  // namespace ostrel
