/*
 * Checks that public keys follow from private ones, that secrets can be wiped, and that 32-byte
 * keys survive the trip to base64 text and back. Decoding is tried in two modes: MayRunLonger,
 * reached through decode_server_key, keeps the first 32 bytes of a longer value, while Exact
 * refuses any other length. Most decoding tests use the byte run 0 to 31 as the key, so a shifted
 * or missing byte shows up. Error texts are compared word for word, so rewording one in the engine
 * breaks these tests.
 */
#include "engine/keys.hpp"

#include "base/base64.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The control server's key field: its first 32 bytes are the key.
Result<PublicKey> decode_server_key(std::string_view text) {
  return decode_public_key(text, KeyText::MayRunLonger);
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Each step takes two digits, so "7707" gives 0x77, 0x07; the bound leaves out an odd last
  // digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Keys, Rfc7748TestVector) {
  // Section 6.1: Alice's private key and public key.
  const auto secret = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto expected =
      from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  SecretKey key{std::span<const std::uint8_t, 32>(secret.data(), 32)};
  const PublicKey public_key = public_key_of(key);
  EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), expected.begin()));
}

TEST(Keys, GeneratedPairsDifferAndMatch) {
  auto a = generate_key_pair();
  auto b = generate_key_pair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key.bytes, b->private_key.bytes);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(a->public_key, public_key_of(a->private_key));
}

TEST(Keys, FailsWithoutRandomBytes) {
  // The injected source reports failure by returning false, and the result must then be an error,
  // not a pair built from an unfilled buffer.
  auto pair = generate_key_pair([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), "failed to generate key pair: random source unavailable");
}

TEST(Keys, SecretIsWipedByItsOwner) {
  SecretKey key;
  // The non-zero pattern makes the comparison below depend on wipe() having cleared the bytes.
  key.bytes.fill(0xAB);
  key.wipe();
  EXPECT_EQ(key.bytes, (std::array<std::uint8_t, 32>{}));
}

TEST(ServerKey, TextRoundTrips) {
  PublicKey key;
  std::iota(key.begin(), key.end(), 0);
  const std::string text = key_to_text(key);
  EXPECT_EQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(decode_server_key(text), key);
}

TEST(ServerKey, TrimsAndChecksLength) {
  PublicKey key;
  std::iota(key.begin(), key.end(), 0);
  const std::string text = key_to_text(key);
  // Besides ASCII blanks, the ends carry the UTF-8 forms of U+00A0, U+3000, U+2028 and U+0085,
  // which a byte-wise isspace() trim would miss.
  const std::string spaced[] = {text + "\n", " \t" + text + "\r\n",
                                "\xc2\xa0" + text + "\xe3\x80\x80",
                                "\xe2\x80\xa8" + text + "\xc2\x85"};
  for (const auto& s : spaced) EXPECT_EQ(decode_server_key(s), key) << s;

  std::string inner = text;
  // Only the ends are trimmed, so an inner space reaches the base64 decoder and is reported by its
  // value and offset.
  inner[10] = ' ';
  EXPECT_EQ(decode_server_key(inner).error(), "invalid base64: Invalid symbol 32, offset 10.");
  EXPECT_EQ(decode_server_key(text.substr(0, 43)).error(), "invalid base64: Invalid padding");
  // Zero-width space is not White_Space, so it stays and is an invalid symbol.
  EXPECT_EQ(decode_server_key("\xe2\x80\x8b" + text).error(),
            "invalid base64: Invalid symbol 226, offset 0.");

  const std::vector<std::uint8_t> sixteen(16, 7);
  EXPECT_EQ(decode_server_key(base64_encode(sixteen)).error(), "key too short: 16 bytes");
  // Empty text is valid base64 for zero bytes, so it fails on length and not as bad base64.
  EXPECT_EQ(decode_server_key("").error(), "key too short: 0 bytes");
  // The first 32 of these 48 bytes equal the key; the other 16 are ignored.
  std::vector<std::uint8_t> long_key(48);
  std::iota(long_key.begin(), long_key.end(), 0);
  EXPECT_EQ(decode_server_key(base64_encode(long_key)), key);
}

TEST(PeerKey, IsExactly32Bytes) {
  PublicKey key;
  std::iota(key.begin(), key.end(), 0);
  EXPECT_EQ(decode_public_key(" " + key_to_text(key) + "\n", KeyText::Exact), key);
  std::vector<std::uint8_t> long_key(33, 1);
  EXPECT_EQ(decode_public_key(base64_encode(long_key), KeyText::Exact).error(),
            "key too long: 33 bytes");
  EXPECT_EQ(decode_public_key(base64_encode(std::vector<std::uint8_t>(31, 1)), KeyText::Exact).error(),
            "key too short: 31 bytes");
}

}  // namespace
}  // namespace ostrel
