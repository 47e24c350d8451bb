// The traffic line's counter text (the dashboard has a form of its own).
#include <cstdio>

#include "wg/pump.hpp"

namespace ostrel {

std::string format_pump_count(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  // printf rounds to nearest with exact ties to the even digit.
  char text[64];
  if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.1fKB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

}  // namespace ostrel
