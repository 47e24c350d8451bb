// The one reader of unsigned decimal numbers in text: what users and servers
// write (ports, MTUs, prefix lengths, scope numbers) and what the system
// writes (pids in file names and lock files, fields of /proc, exponents).
//
//   parse_decimal("+8080", 65535)  -> 8080
//   parse_decimal("70000", 65535)  -> "number too large to fit in target type"
//   parse_digits("+8080", 65535)   -> "invalid digit found in string"
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace ostrel {

// An optional single "+", then the digits 0-9 only, with a value of at most
// `max`. Errors, checked character by character from the left: "cannot parse
// integer from empty string", "invalid digit found in string" (also for a
// lone "+"), "number too large to fit in target type".
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The same without the sign: the digits 0-9 only, as the system writes them.
Result<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max);

}  // namespace ostrel
