// The counter text of the pump's traffic line.
#include <cstdint>

#include <gtest/gtest.h>

#include "wg/pump.hpp"

namespace ostrel {
namespace {

TEST(PumpCount, Text) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1280, "1.2KB"},  // 1.25: an exact tie goes to the even digit
      {3840, "3.8KB"},  // 3.75
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1310720, "1.2MB"},  // 1.25
      {2147483648, "2048.0MB"},
      {UINT64_MAX, "17592186044416.0MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_pump_count(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace ostrel
