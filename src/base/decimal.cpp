/*
 * Reads digits from left to right into a 64-bit value, testing the limit before each step so that
 * the arithmetic cannot overflow.
 */
#include "base/decimal.hpp"

namespace ostrel {

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    // parse_digits would report the remainder as an empty string.
    if (text.empty()) return fail("invalid digit found in string");
  }
  return parse_digits(text, max);
}

Result<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // With max 255 and value 25, digit 5 passes (25 > 25 is false) and digit 6 fails (25 > 24).
    if (digit > max || value > (max - digit) / 10)
      return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace ostrel
