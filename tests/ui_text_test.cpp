/*
 * Checks the display text for uptimes and tunnel addresses against tables of inputs and exact
 * expected strings.
 */
#include <gtest/gtest.h>

#include "ui/screens.hpp"

namespace ostrel {
namespace {

// From one hour up the seconds are dropped, and hours never roll over into days: 90061 is 25 h, 1
// min and 1 s, so "25h1m".
TEST(FormatUptime, SecondsMinutesHoursWithoutDays) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m0s"},
      {61, "1m1s"},
      {3599, "59m59s"},
      {3600, "1h0m"},
      {3661, "1h1m"},
      {7199, "1h59m"},
      {90061, "25h1m"},
      {360000, "100h0m"},
      {18446744073709551615ull, "5124095576030431h0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
  }
}

// The text isn't validated as an address; without a slash it comes back whole.
TEST(AddressText, TextBeforeTheFirstSlash) {
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"10.8.0.2/24", "10.8.0.2"},
      {"10.8.0.2", "10.8.0.2"},
      {"fd00::2/64", "fd00::2"},
      {"a/b/c", "a"},
      {"/24", ""},
      {"", ""},
      {"not an address/x", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_text(c.address), c.text) << c.address;
  }
}

}  // namespace
}  // namespace ostrel
