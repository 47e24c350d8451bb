/*
 * Makes X25519 key pairs with libsodium and converts keys to and from Base64 text.
 * generate_key_pair draws the private bytes from a replaceable random source and derives the
 * public half from them with public_key_of. A server's key takes the way back: decode_server_key
 * trims the text, hands it to base64_decode and keeps the first 32 bytes. Encoder and decoder
 * share one alphabet, from which the lookup table is built at compile time, so the two directions
 * cannot drift apart. Failures of these steps come back as error text in a Result.
 */
#include "vpn/keys.hpp"

#include <sodium.h>

namespace ostrel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 0 to 63 range of symbol values, so one comparison tells a symbol from any other
// byte, '=' included.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

struct DecodeTable {
  std::uint8_t value[256];
  constexpr DecodeTable() : value{} {
    for (auto& v : value) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) value[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

// The cast keeps the index in 0 to 255 where char is signed: byte 0xC3 would otherwise index at
// -61.
std::uint8_t symbol_value(char c) { return kDecode.value[static_cast<std::uint8_t>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  return "Invalid symbol " + std::to_string(static_cast<std::uint8_t>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

// Decodes one UTF-8 code point at text[i]; returns its length (0 if invalid).
std::size_t code_point_at(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = b(i);
  std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // i must lie inside the text, since the lead byte is read before this check. A sequence cut off
  // by the end gives 0 and leaves cp as it was.
  if (i + len > text.size()) return 0;
  cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return len;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool system_random(std::span<std::uint8_t> out) {
  // Calling sodium_init again is fine: it returns 1 when already initialised, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

PublicKey public_key_of(const SecretKey& private_key) {
  PublicKey public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), private_key.data());
  return public_key;
}

Result<KeyPair> generate_key_pair(const RandomSource& random) {
  KeyPair pair;
  if (!random(pair.private_key.bytes)) {
    return fail("failed to generate key pair: random source unavailable");
  }
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 32 bytes give (32 + 2) / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte becomes two symbols and two pads (0x41 gives "QQ=="), two become three
  // symbols and one pad.
  const std::size_t rest = bytes.size() - i;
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
  // For 44 characters the body is 40 and the last quad is left for the code below; for 6 it is 4,
  // and the two remaining symbols fail there as "Invalid padding".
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
    // Names the first '=' rather than the symbol after it: "QQ=A" reports symbol 61 at offset 2.
    if (pads > 0) return fail(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = symbol_value(c);
    if (v == kInvalid) return fail(invalid_symbol(body + k, c));
    last_symbol = c;
    morsels[symbols++] = v;
  }
  // A single symbol carries six bits, too few for a byte. Empty input passes and decodes to no
  // bytes.
  if (n > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
  if ((pads + symbols) % 4 != 0) return fail(std::string("Invalid padding"));

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Masks the bits below the decoded bytes, which must be zero so that one byte string has one
  // text. "QQ==" gives 0x41000000 and passes; "QR==" gives 0x41100000 and fails with symbol 82 at
  // offset 1.
  const std::uint32_t unused = bytes == 0 ? ~0u : ~0u >> (bytes * 8);
  if ((bits & unused) != 0) {
    return fail("Invalid last symbol " + std::to_string(static_cast<std::uint8_t>(last_symbol)) +
                ", offset " + std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * k)));
  return out;
}

std::string key_to_text(const PublicKey& key) { return base64_encode(key); }

std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = code_point_at(text, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  // Trailing: step back to the start of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    char32_t cp = 0;
    const std::size_t len = code_point_at(text, start, cp);
    // The decoded code point must end exactly at the end of the text; stray continuation bytes
    // after a shorter character stop the trimming.
    if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

Result<PublicKey> decode_server_key(std::string_view text) {
  auto bytes = base64_decode(trim_unicode_space(text));
  if (!bytes) return fail("invalid base64: " + bytes.error());
  // Also guards the copy below, which reads 32 bytes without looking at the size.
  if (bytes->size() < 32) return fail("key too short: " + std::to_string(bytes->size()) + " bytes");
  PublicKey key{};
  std::copy_n(bytes->begin(), 32, key.begin());
  return key;
}

}  // namespace ostrel
