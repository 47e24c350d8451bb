#include "base/shown_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/utf8.hpp"

namespace ostrel {
namespace {

std::string hex_escape(unsigned value, bool unicode) {
  char text[8];
  std::snprintf(text, sizeof text, unicode ? "\\u%04x" : "\\x%02x", value);
  return text;
}

// Length of the UTF-8 sequence that starts with this byte (1 for a stray
// byte, which valid text never has).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string escape_controls(std::string_view raw) {
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = std::min(sequence_length(byte), text.size() - i);
    if (byte < 0x20 || byte == 0x7F) {
      out += hex_escape(byte, false);
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += hex_escape(static_cast<unsigned char>(text[i + 1]), true);
    } else if (length == 2 && byte == 0xD8 && static_cast<unsigned char>(text[i + 1]) == 0x9C) {
      out += hex_escape(0x061C, true);  // the Arabic letter mark
    } else if (length == 3 && byte == 0xE2) {
      const unsigned code = ((byte & 0x0Fu) << 12) |
                            ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      // Marks that reorder or direct what follows, and the line and paragraph
      // separators, which break a line where none shows.
      const bool reorders = code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
                            (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
      if (reorders) {
        out += hex_escape(code, true);
      } else {
        out.append(text, i, length);
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string shown_body(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escape_controls(text);
  std::size_t end = limit;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return escape_controls(text.substr(0, end)) + "\u2026 [cut: " + std::to_string(text.size()) +
         " bytes]";
}

}  // namespace ostrel
