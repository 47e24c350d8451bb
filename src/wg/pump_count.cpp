// The traffic line's counter text (the dashboard has a form of its own).
#include <algorithm>
#include <cstdio>

#include "wg/pump.hpp"

namespace ostrel {

std::size_t format_pump_count(std::uint64_t bytes, std::span<char> out) {
  if (out.empty()) return 0;
  // printf rounds to nearest with exact ties to the even digit.
  int length;
  if (bytes < 1024) {
    length = std::snprintf(out.data(), out.size(), "%lluB", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576) {
    length = std::snprintf(out.data(), out.size(), "%.1fKB", static_cast<double>(bytes) / 1024.0);
  } else {
    length =
        std::snprintf(out.data(), out.size(), "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return std::min(static_cast<std::size_t>(length < 0 ? 0 : length), out.size() - 1);
}

std::string format_pump_count(std::uint64_t bytes) {
  char text[32];
  return std::string(text, format_pump_count(bytes, text));
}

}  // namespace ostrel
