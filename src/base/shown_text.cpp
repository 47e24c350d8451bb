#include "base/shown_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "base/utf8.hpp"

namespace ostrel {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// What is shown escaped, beside C0 controls and DEL: the C1 controls; every
// format character (Unicode's general category Cf: the marks that reorder
// text or join and break words without showing, the byte order mark, the
// interlinear annotation marks, the tag characters); the line and paragraph
// separators, which break a line where none shows; and the letters and
// symbols that are drawn as nothing (the Hangul fillers, the blank Braille
// pattern). Sorted, for the search below.
constexpr std::array kEscaped{
    CodeRange{0x0080, 0x009F},    // C1 controls
    CodeRange{0x00AD, 0x00AD},    // soft hyphen
    CodeRange{0x0600, 0x0605},    // Arabic number signs
    CodeRange{0x061C, 0x061C},    // Arabic letter mark
    CodeRange{0x06DD, 0x06DD},    // Arabic end of ayah
    CodeRange{0x070F, 0x070F},    // Syriac abbreviation mark
    CodeRange{0x0890, 0x0891},    // Arabic pound and piastre marks above
    CodeRange{0x08E2, 0x08E2},    // Arabic disputed end of ayah
    CodeRange{0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    CodeRange{0x180E, 0x180E},    // Mongolian vowel separator
    CodeRange{0x200B, 0x200F},    // zero-width space, non-joiner, joiner; LRM, RLM
    CodeRange{0x2028, 0x202E},    // line and paragraph separators; embeddings, overrides
    CodeRange{0x2060, 0x2064},    // word joiner, invisible operators
    CodeRange{0x2066, 0x206F},    // isolates; deprecated format characters
    CodeRange{0x2800, 0x2800},    // Braille pattern blank
    CodeRange{0x3164, 0x3164},    // Hangul filler
    CodeRange{0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    CodeRange{0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    CodeRange{0xFFF9, 0xFFFB},    // interlinear annotation marks
    CodeRange{0x110BD, 0x110BD},  // Kaithi number sign
    CodeRange{0x110CD, 0x110CD},  // Kaithi number sign above
    CodeRange{0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    CodeRange{0x1BCA0, 0x1BCA3},  // shorthand format controls
    CodeRange{0x1D173, 0x1D17A},  // musical symbol beam and slur controls
    CodeRange{0xE0000, 0xE007F},  // language tag and tag characters
};

bool escaped(char32_t code) {
  const auto after = std::upper_bound(kEscaped.begin(), kEscaped.end(), code,
                                      [](char32_t c, const CodeRange& r) { return c < r.first; });
  return after != kEscaped.begin() && code <= std::prev(after)->last;
}

// "\xHH" for a byte below 0x80, "\uHHHH" for a character of the first
// plane, "\UHHHHHHHH" above it.
std::string hex_escape(char32_t code) {
  char text[16];
  if (code < 0x80) {
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(code));
  } else if (code <= 0xFFFF) {
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code));
  } else {
    std::snprintf(text, sizeof text, "\\U%08x", static_cast<unsigned>(code));
  }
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

// The code point of one well-formed sequence.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

}  // namespace

std::string escape_controls(std::string_view raw) {
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = std::min(sequence_length(byte), text.size() - i);
    const std::string_view sequence(text.data() + i, length);
    if (byte < 0x20 || byte == 0x7F) {
      out += hex_escape(byte);
    } else if (const char32_t code = decode(sequence); code >= 0x80 && escaped(code)) {
      out += hex_escape(code);
    } else {
      out.append(sequence);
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
