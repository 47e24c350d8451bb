// Byte counts for people: the dashboard's "1.5 KB" and the traffic log's "1.5KB".
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// "{n} B" below 1024, then "{x} KB", "{x} MB", "{x} GB" with one decimal
// (nearest, exact ties to even); no unit above GB.
std::string format_byte_count(std::uint64_t n);

// The traffic line's form: "{n}B", "{x}KB", "{x}MB"; no space, no unit above MB.
std::string format_pump_count(std::uint64_t n);

}  // namespace ostrel
