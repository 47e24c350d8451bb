/*
 * Formats a byte count as short text in steps of 1024.
 */
#include "ui/links.hpp"

#include <cstdio>

namespace ostrel::ui_standin {

std::string format_byte_count(std::uint64_t count) {
  if (count < 1024) return std::to_string(count) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB"};
  double divisor = 1024.0;
  int unit = 0;
  // 1536 stays at KB, "1.5 KB"; 1048576 moves up once, "1.0 MB"; GB takes everything larger.
  while (unit < 2 && count >= static_cast<std::uint64_t>(divisor) * 1024) {
    divisor *= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(count) / divisor, units[unit]);
  return text;
}

}  // namespace ostrel::ui_standin
