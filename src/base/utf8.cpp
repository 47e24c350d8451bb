/*
 * Checks and decodes UTF-8 byte by byte, keeping no state between calls. One scanner judges the
 * bytes at an offset and returns a signed length, and the other functions walk the text by it:
 * validation stops at the first negative length, the lossy copy skips that many bytes for one
 * replacement character, and the white space test decodes a code point only from a positive one.
 * The offset must lie inside the text, since the scanner reads its first byte unchecked.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstdlib>

namespace ostrel {
namespace {

// Length of the well-formed sequence starting at bytes[i], or, when it is
// ill-formed, minus the length of its maximal subpart (at least 1).
int sequence_length(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) -> std::uint8_t { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  int need;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // E0 80 80 would be an overlong U+0000, and ED A0 80 the surrogate U+D800; both fail at the
    // second byte.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // F0 8F would begin an overlong form of something below U+10000, F4 90 something above
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return -k;
    const std::uint8_t b = at(i + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    // The offending byte is not counted, so the caller reads it again as a lead: E2 41 gives -1,
    // and the "A" survives in a lossy copy.
    if (b < lo || b > hi) return -k;
  }
  return need + 1;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t i) {
  const int length = sequence_length(text, i);
  if (length <= 0) return 0;
  const auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(text[k]));
  };
  static constexpr char32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // E3 80 80 has length 3: the lead leaves 3, and two shifts by six bits make 0x3000, a white
  // space.
  char32_t cp = at(i) & kLeadBits[length];
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (at(i + k) & 0x3F);
  return is_white_space(cp) ? static_cast<std::size_t>(length) : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // The end of the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = white_space_at(text, i);
    if (n > 0) {
      i += n;
    } else {
      // One byte is enough even inside a longer character: a continuation byte starts no sequence,
      // so end still lands after the character's last byte.
      ++i;
      end = i;
    }
  }
  return text.substr(0, end);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace ostrel
