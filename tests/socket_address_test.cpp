/*
 * Checks that address text is parsed strictly and printed back in one normal form, using tables of
 * input and expected output plus direct comparisons of parsed values.
 */
#include "base/socket_address.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct LiteralCase {
  const char* text;
  const char* formatted;  // nullptr: not a literal socket address
};

TEST(SocketAddress, ParsesOnlyLiteralForms) {
  const LiteralCase cases[] = {
      {"10.1.2.3:51820", "10.1.2.3:51820"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.1.2.3:+80", "10.1.2.3:80"},
      {"[fd00::1]:9190", "[fd00::1]:9190"},
      {"[FD00:0:0:0:0:0:0:1]:1", "[fd00::1]:1"},
      {"[fe80::1%2]:5", "[fe80::1%2]:5"},
      {"[::ffff:10.0.0.1]:7", "[::ffff:10.0.0.1]:7"},
      {"10.1.2.3", nullptr},
      {"10.1.2.3:", nullptr},
      {"10.1.2.3:65536", nullptr},
      {"10.1.2.3:-1", nullptr},
      {"010.1.2.3:80", nullptr},
      {"10.1.2.256:80", nullptr},
      {"example.com:80", nullptr},
      {"fd00::1:9190", nullptr},
      {"[fd00::1]", nullptr},
      {"[fd00::1]:", nullptr},
      {"[fe80::1%eth0]:5", nullptr},
      {"[10.0.0.1]:5", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // Stops here on failure, since the next line dereferences the result; the remaining rows are
      // then not run.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.formatted);
    }
  }
}

TEST(SocketAddress, EqualityIncludesPortAndScope) {
  // These results are dereferenced unchecked, so use only literals the parser accepts.
  EXPECT_EQ(*parse_socket_address("10.0.0.1:5"), *parse_socket_address("10.0.0.1:5"));
  EXPECT_NE(*parse_socket_address("10.0.0.1:5"), *parse_socket_address("10.0.0.1:6"));
  EXPECT_NE(*parse_socket_address("[fe80::1%1]:5"), *parse_socket_address("[fe80::1%2]:5"));
  // An IPv4 address and its IPv4-mapped IPv6 form stay distinct.
  EXPECT_NE(*parse_socket_address("10.0.0.1:5"), *parse_socket_address("[::ffff:10.0.0.1]:5"));
}

// Of two equally long zero runs the first is shortened, and a single zero group stays "0".
TEST(Ipv6Text, IsCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"fd00:0000::0005", "fd00::5"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    ASSERT_TRUE(parse_ipv6_address(in));
    EXPECT_EQ(ipv6_to_string(*parse_ipv6_address(in)), out);
  }
}

}  // namespace
}  // namespace ostrel
