/*
 * Converts between bytes and Base64 text, decoding through a 256-entry reverse table built at
 * compile time from the alphabet. Decoding has two phases: the quads before the last group pass a
 * strict loop in which padding is an invalid symbol, then the last group is gathered symbol by
 * symbol and its padding and leftover bits are checked. Bytes are returned only when the whole
 * text has passed.
 */
#include "base/base64.hpp"

namespace ostrel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Outside the symbol values 0..63, so one comparison tells them apart; '=' maps to it too.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

struct DecodeTable {
  std::uint8_t value[256];
  constexpr DecodeTable() : value{} {
    for (auto& v : value) v = kInvalid;
    // Stops at 64 to leave out the literal's terminating NUL, which would otherwise count as a
    // symbol.
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

// Without the cast, a character above 127 would be a negative index where char is signed.
std::uint8_t symbol_value(char c) { return kDecode.value[static_cast<std::uint8_t>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  return "Invalid symbol " + std::to_string(static_cast<std::uint8_t>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three: 32 bytes give 34 / 3 * 4 = 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, 12 bits, whose low 4 stay zero as the decoder demands.
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kPad;
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  // A lone trailing character that can never be valid (a newline, say) is
  // reported as such rather than as a length problem.
  if (rem == 1 && in[n - 1] != kPad && symbol_value(in[n - 1]) == kInvalid) {
    return fail(invalid_symbol(n - 1, in[n - 1]));
  }
  // Every quad but the last (which may hold padding) must be four symbols.
  std::size_t body = n - rem;
  // A final full quad is held back for the code below: n = 8 gives body 4, and so does n = 6
  // through rem.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t quad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = symbol_value(in[i + k]);
      if (v == kInvalid) return fail(invalid_symbol(i + k, in[i + k]));
      quad = (quad << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(quad >> 16));
    out.push_back(static_cast<std::uint8_t>(quad >> 8));
    out.push_back(static_cast<std::uint8_t>(quad));
  }

  // The last, possibly short or padded, group.
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  std::uint8_t morsels[4] = {};
  for (std::size_t k = 0; body + k < n; ++k) {
    const char c = in[body + k];
    if (c == kPad) {
      // Padding may only follow two or three symbols.
      if (k < 2) return fail(invalid_symbol(body + k, c));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first pad: "QQ=A" reports offset 2.
    if (pads > 0) return fail(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = symbol_value(c);
    if (v == kInvalid) return fail(invalid_symbol(body + k, c));
    last_symbol = c;
    morsels[symbols++] = v;
  }
  if (n > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
  // Padding is mandatory: "QQ" alone fails here, "QQ==" passes, and so does empty input with 0 and
  // 0.
  if ((pads + symbols) % 4 != 0) return fail(std::string("Invalid padding"));

  const std::size_t bytes = symbols * 6 / 8;
  // Left-aligned, so the first output byte is on top: "QQ==" has the values 16 and 16, giving
  // 0x41000000 and the single byte 0x41.
  const std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits below the output bytes must be zero, or several texts would decode to the same bytes:
  // "QR==" leaves 0x00100000 set and fails.
  const std::uint32_t unused = bytes == 0 ? ~0u : ~0u >> (bytes * 8);
  if ((bits & unused) != 0) {
    return fail("Invalid last symbol " + std::to_string(static_cast<std::uint8_t>(last_symbol)) +
                ", offset " + std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k)
    out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * k)));
  return out;
}

}  // namespace ostrel
