/*
 * Splits prefix text at the first slash, gives the left side to the address parser of its family
 * and the right side to parse_decimal, and converts IPv4 addresses and lengths to 32-bit numbers.
 * The IPv4 parser explains a failure, while the IPv6 one just returns nothing.
 */
#include "base/ip_prefix.hpp"

#include "base/decimal.hpp"
#include "base/socket_address.hpp"

namespace ostrel {

// The variant's active alternative picks the writer; v4() on an IPv6 prefix would throw.
std::string IpPrefix::address_text() const {
  return is_v4() ? ipv4_to_string(v4()) : ipv6_to_string(v6());
}

std::string ipv4_prefix_text(std::span<const std::uint8_t, 4> address, unsigned prefix_len) {
  return ipv4_to_string({address[0], address[1], address[2], address[3]}) + "/" +
         std::to_string(prefix_len);
}

Result<IpPrefix> parse_ipv4_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("invalid CIDR: " + std::string(text));
  const std::string_view address_part = text.substr(0, slash);
  const std::string_view prefix_part = text.substr(slash + 1);
  const auto address = parse_ipv4_address(address_part);
  if (!address) {
    return fail("invalid IP '" + std::string(address_part) + "': invalid IPv4 address syntax");
  }
  // The prefix part reads as an 8-bit number; the reasons are the ones users see.
  const auto length = parse_decimal(prefix_part, 255);
  if (!length) return fail("invalid prefix '" + std::string(prefix_part) + "': " + length.error());
  // Lengths 33..255 are kept as written; prefix_mask treats them like 32.
  return IpPrefix{*address, static_cast<std::uint8_t>(*length)};
}

std::optional<IpPrefix> parse_ipv6_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv6_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto length = parse_decimal(text.substr(slash + 1), 128);
  if (!length) return std::nullopt;
  return IpPrefix{*address, static_cast<std::uint8_t>(*length)};
}

std::uint32_t prefix_mask(unsigned prefix_len) {
  // Needs its own branch, as shifting a 32-bit value by 32 is undefined. A length of 24 shifts by
  // 8 and gives 0xFFFFFF00.
  if (prefix_len == 0) return 0;
  if (prefix_len >= 32) return 0xFFFFFFFFu;
  return ~std::uint32_t{0} << (32 - prefix_len);
}

std::uint32_t ipv4_to_u32(std::span<const std::uint8_t, 4> a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         a[3];
}

std::array<std::uint8_t, 4> u32_to_ipv4(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace ostrel
