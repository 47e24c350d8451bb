/*
 * Checks the conversions between text and numbers for address prefixes, masks and byte counts,
 * mostly as tables of input and exact output. The IPv4 parser explains a refusal in words, while
 * the IPv6 one just gives no value. Parsing keeps host bits and accepts IPv4 lengths above 32, so
 * code that needs the network address has to apply prefix_mask, which treats such lengths as 32.
 * The tests share no state and can run in any order.
 */
#include "base/ip_prefix.hpp"

#include "base/byte_count.hpp"
#include "base/socket_address.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The length is bounded by what fits in 8 bits, not by 32, so 40 and 255 parse. A plus sign and
// leading zeros are accepted, and 024 is decimal 24, not octal.
TEST(Ipv4Prefix, Parses) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"10.8.0.5/24", "10.8.0.5", 24},
      {"10.8.0.0/+24", "10.8.0.0", 24},
      {"10.8.0.0/40", "10.8.0.0", 40},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"255.255.255.255/255", "255.255.255.255", 255},
      {"10.8.0.0/024", "10.8.0.0", 24},
  };
  for (const auto& [text, address, len] : cases) {
    SCOPED_TRACE(text);
    const auto p = parse_ipv4_prefix(text);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->address_text(), address);
    EXPECT_EQ(p->prefix_len, len);
  }
}

TEST(Ipv4Prefix, Errors) {
  // Digits are read from the left and the first problem wins: "2560x" overflows at 2560 before the
  // x is reached, while "25x" still fits and fails on the x.
  const std::pair<const char*, const char*> cases[] = {
      {"10.8.0.5", "invalid CIDR: 10.8.0.5"},
      {"", "invalid CIDR: "},
      {"10.8.0.256/24", "invalid IP '10.8.0.256': invalid IPv4 address syntax"},
      {"10.08.0.1/24", "invalid IP '10.08.0.1': invalid IPv4 address syntax"},
      {"fd00::5/64", "invalid IP 'fd00::5': invalid IPv4 address syntax"},
      {"2001:db8:1:2:3:4:5:6/64", "invalid IP '2001:db8:1:2:3:4:5:6': invalid IPv4 address syntax"},
      {" 10.8.0.1/24", "invalid IP ' 10.8.0.1': invalid IPv4 address syntax"},
      {"10.8.0/24", "invalid IP '10.8.0': invalid IPv4 address syntax"},
      {"10.8.0.1.2/24", "invalid IP '10.8.0.1.2': invalid IPv4 address syntax"},
      {"+10.8.0.1/24", "invalid IP '+10.8.0.1': invalid IPv4 address syntax"},
      {"/24", "invalid IP '': invalid IPv4 address syntax"},
      {"10.8.0.0/", "invalid prefix '': cannot parse integer from empty string"},
      {"10.8.0.0/300", "invalid prefix '300': number too large to fit in target type"},
      {"10.8.0.0/2560x", "invalid prefix '2560x': number too large to fit in target type"},
      {"10.8.0.0/25x", "invalid prefix '25x': invalid digit found in string"},
      {"10.8.0.0/24/8", "invalid prefix '24/8': invalid digit found in string"},
      {"10.8.0.0/+", "invalid prefix '+': invalid digit found in string"},
      {"10.8.0.0/-", "invalid prefix '-': invalid digit found in string"},
      {"10.8.0.0/-1", "invalid prefix '-1': invalid digit found in string"},
      {"10.8.0.0/++1", "invalid prefix '++1': invalid digit found in string"},
      {"10.8.0.0/ 24", "invalid prefix ' 24': invalid digit found in string"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto p = parse_ipv4_prefix(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), error);
  }
}

// Unlike IPv4, a length above the address size is refused here: 128 passes and 129 does not.
// Brackets, a zone such as %1 and a plain IPv4 address are refused as well.
TEST(Ipv6Prefix, ParsesOrGivesNothing) {
  const auto p = parse_ipv6_prefix("fd00:0::5/64");
  ASSERT_TRUE(p.has_value());
  // The address is written back in its shortest form, so the extra zero group of the input is
  // gone.
  EXPECT_EQ(p->address_text(), "fd00::5");
  EXPECT_EQ(p->prefix_len, 64);
  EXPECT_EQ(parse_ipv6_prefix("::ffff:10.0.0.1/+128")->prefix_len, 128);
  for (const char* bad : {"fd00::5/129", "fd00::5/", "fd00::5", "[fd00::5]/64", "fd00::5%1/64",
                          "10.0.0.1/8", "fd00::5/6x", "fd00:::5/64", "1:2:3:4:5:6:7:8:9/64"}) {
    EXPECT_FALSE(parse_ipv6_prefix(bad).has_value()) << bad;
  }
}

// Covers both ends: 0 must give an empty mask, although shifting a 32-bit value by 32 is undefined
// in C++, and 40 must give the same mask as 32.
TEST(PrefixMask, Lengths) {
  const std::pair<unsigned, const char*> cases[] = {
      {0, "0.0.0.0"},          {1, "128.0.0.0"},        {8, "255.0.0.0"},
      {24, "255.255.255.0"},   {31, "255.255.255.254"}, {32, "255.255.255.255"},
      {40, "255.255.255.255"},
  };
  for (const auto& [len, mask] : cases)
    EXPECT_EQ(ipv4_to_string(u32_to_ipv4(prefix_mask(len))), mask) << len;
  const auto p = parse_ipv4_prefix("10.8.0.5/24");
  EXPECT_EQ(ipv4_to_string(u32_to_ipv4(ipv4_to_u32(p->v4()) & prefix_mask(p->prefix_len))),
            "10.8.0.0");
}

// The two forms differ in the space and in the largest unit: the second stops at MB, so 1073741824
// reads 1024.0MB. The unit is chosen before rounding, which is why 1048575, just under 1 MB, shows
// as 1024.0 KB.
TEST(ByteCount, DashboardAndTrafficLineForms) {
  const std::tuple<std::uint64_t, const char*, const char*> cases[] = {
      {0, "0 B", "0B"},
      {512, "512 B", "512B"},
      {1023, "1023 B", "1023B"},
      {1024, "1.0 KB", "1.0KB"},
      {1280, "1.2 KB", "1.2KB"},  // exact tie: to the even digit
      {1536, "1.5 KB", "1.5KB"},
      {3840, "3.8 KB", "3.8KB"},  // 3.75: a tie to the even digit upwards
      {1048575, "1024.0 KB", "1024.0KB"},
      {1048576, "1.0 MB", "1.0MB"},
      {1310720, "1.2 MB", "1.2MB"},
      {2621440, "2.5 MB", "2.5MB"},
      {1073741824, "1.0 GB", "1024.0MB"},
      {2147483648, "2.0 GB", "2048.0MB"},
      {UINT64_MAX, "17179869184.0 GB", "17592186044416.0MB"},
  };
  for (const auto& [n, dashboard, line] : cases) {
    EXPECT_EQ(format_byte_count(n), dashboard) << n;
    EXPECT_EQ(format_pump_count(n), line) << n;
  }
}

// The prefix text written into routes, peer lists and log lines: host bits
// as given, the length as a plain number.
TEST(Ipv4Prefix, TextIsAddressSlashLength) {
  const struct {
    std::array<std::uint8_t, 4> address;
    // Written out as given, with no limit at 32: 255 stays 255, matching what the parser accepts.
    unsigned length;
    const char* text;
  } cases[] = {
      {{10, 8, 0, 5}, 24, "10.8.0.5/24"},
      {{0, 0, 0, 0}, 0, "0.0.0.0/0"},
      {{255, 255, 255, 255}, 32, "255.255.255.255/32"},
      {{192, 168, 1, 0}, 255, "192.168.1.0/255"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4_prefix_text(c.address, c.length), c.text);
}

}  // namespace
}  // namespace ostrel
