/*
 * Checks that decoding undoes encoding for lengths from 0 to 39, which covers every padding form,
 * and that malformed text is refused with an exact message.
 */
#include "base/base64.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Base64, RoundTrips) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // The values wrap past 255 from n = 29 on; n = 39 runs from 239 through 255 and 0 to 21.
    std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(200 + n));
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecoderErrors) {
  // A bad symbol is reported ahead of a bad length: "QUJD\n" has five characters, like "QUJDR",
  // but names symbol 10. In "QUJDRB==" the B sets a bit that the padding leaves unused.
  const std::pair<const char*, const char*> cases[] = {
      {"QUJD RA==", "Invalid symbol 32, offset 4."},
      {"QUJDRA", "Invalid padding"},
      {"QUJDRA=", "Invalid padding"},
      {"QUJDRA===", "Invalid symbol 61, offset 6."},  // padding inside a full quad
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"QUJDRB==", "Invalid last symbol 66, offset 5."},
      {"QUJDREV=", "Invalid last symbol 86, offset 6."},
      {"QU=D", "Invalid symbol 61, offset 2."},
      {"=UJD", "Invalid symbol 61, offset 0."},
      {"QUJD=A==", "Invalid symbol 61, offset 4."},
      {"QUJ=QUJD", "Invalid symbol 61, offset 3."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU-D", "Invalid symbol 45, offset 2."},
      {"QUJD\xc3\xa9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    const auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), error);
  }
  // Empty text is valid and decodes to no bytes.
  EXPECT_EQ(base64_decode("").value(), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace ostrel
