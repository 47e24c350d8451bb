/*
 * Picks a unit by comparing the count with powers of 1024 and divides in double; the two formats
 * differ in the space and in their largest unit.
 */
#include "base/byte_count.hpp"

#include <cstdio>

namespace ostrel {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

// printf's "%.1f" rounds the exact binary value to nearest, ties to even.
std::string one_decimal(std::uint64_t n, std::uint64_t divisor, const char* unit) {
  // Room for the longest number: 2^64 - 1 in MB has 14 digits before the point.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f%s",
                static_cast<double>(n) / static_cast<double>(divisor), unit);
  return buffer;
}

}  // namespace

std::string format_byte_count(std::uint64_t n) {
  if (n < kKiB) return std::to_string(n) + " B";
  // The unit is chosen before rounding, so 1048575 prints as "1024.0 KB".
  if (n < kMiB) return one_decimal(n, kKiB, " KB");
  if (n < kGiB) return one_decimal(n, kMiB, " MB");
  return one_decimal(n, kGiB, " GB");
}

std::string format_pump_count(std::uint64_t n) {
  if (n < kKiB) return std::to_string(n) + "B";
  if (n < kMiB) return one_decimal(n, kKiB, "KB");
  return one_decimal(n, kMiB, "MB");
}

}  // namespace ostrel
