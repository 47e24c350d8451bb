#include "base/decimal.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

// The one reader of decimal numbers: every port, MTU, prefix length and
// scope goes through it, so its edges are every caller's edges.
TEST(Decimal, ReadsAndRefusesCharacterByCharacter) {
  const struct {
    const char* text;
    std::uint64_t max;
    std::uint64_t value;  // when error is null
    const char* error;
  } cases[] = {
      {"0", 10, 0, nullptr},
      {"+7", 10, 7, nullptr},
      {"10", 10, 10, nullptr},
      {"0010", 10, 10, nullptr},
      {"11", 10, 0, kLarge},
      {"", 10, 0, kEmpty},
      {"+", 10, 0, kDigit},
      {"++1", 10, 0, kDigit},
      {"-1", 10, 0, kDigit},
      {"1 ", 10, 0, kDigit},
      {" 1", 10, 0, kDigit},
      {"300x", 255, 0, kLarge},  // too large before the stray character is reached
      {"25x", 255, 0, kDigit},
      {"65535", 65535, 65535, nullptr},
      {"65536", 65535, 0, kLarge},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"18446744073709551616", UINT64_MAX, 0, kLarge},
      {"99999999999999999999999", UINT64_MAX, 0, kLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint64_t> read = parse_decimal(c.text, c.max);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, c.value);
    } else {
      ASSERT_FALSE(read.has_value()) << *read;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// The system's numbers (pids, /proc fields) carry no sign: the same reader
// without the "+", and the same errors otherwise.
TEST(Decimal, DigitsAloneRefuseTheSign) {
  EXPECT_EQ(parse_digits("4194304", UINT64_MAX), 4194304u);
  EXPECT_EQ(parse_digits("+7", 10).error(), kDigit);
  EXPECT_EQ(parse_digits("", 10).error(), kEmpty);
  EXPECT_EQ(parse_digits("11", 10).error(), kLarge);
  EXPECT_EQ(parse_digits("1 ", 10).error(), kDigit);
}

}  // namespace
}  // namespace ostrel
