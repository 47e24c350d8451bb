// What a hostile server or network hands the client, decided without touching
// the system: the server's text as shown, the https form of the server
// setting, and which server prefixes split mode routes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/address.hpp"
#include "base/shown_text.hpp"
#include "route/route_policy.hpp"

namespace ostrel {
namespace {

TEST(ShownText, ControlCharactersAreEscaped) {
  const struct {
    // A std::string, not a C string, so that the row with an embedded nul keeps all 8 of its
    // bytes.
    std::string raw;
    // Some literals in the rows are split in two because a \x escape takes in every hex digit that
    // follows: "\x9b" directly before "31m" would be read as one oversized escape.
    std::string shown;
  } cases[] = {
      {"plain text, \\ and \"quotes\" stay", "plain text, \\ and \"quotes\" stay"},
      {"clear\x1b[2J\x1b]0;owned\x07", "clear\\x1b[2J\\x1b]0;owned\\x07"},
      {"line\nbreak\r\ttab\x7f", "line\\x0abreak\\x0d\\x09tab\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"c1 \xc2\x9b"
       "31m csi",
       "c1 \\u009b31m csi"},
      {"\xc2\xa0 no-break space and \xc3\xbc stay", "\xc2\xa0 no-break space and \xc3\xbc stay"},
      {"bidi \xe2\x80\xae"
       "txt.exe \xe2\x81\xa6",
       "bidi \\u202etxt.exe \\u2066"},
      {"marks \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"
       "end",
       "marks \\u200e\\u200f\\u061cend"},
      {"separators \xe2\x80\xa8line\xe2\x80\xa9para", "separators \\u2028line\\u2029para"},
      {"arabic \xd8\x9b\xd8\x9d stays", "arabic \xd8\x9b\xd8\x9d stays"},
      {"em dash \xe2\x80\x94 stays", "em dash \xe2\x80\x94 stays"},
      {"not utf-8 \xff", "not utf-8 \xef\xbf\xbd"},
      // Characters that show nothing: a name that looks like another.
      {"zero\xe2\x80\x8bwidth jo\xe2\x80\x8din\xe2\x81\xa0"
       "ers",
       "zero\\u200bwidth jo\\u200din\\u2060ers"},
      {"\xef\xbb\xbf"
       "bom soft\xc2\xad"
       "hyphen",
       "\\ufeffbom soft\\u00adhyphen"},
      {"fillers \xe3\x85\xa4 \xe1\xa0\x8e \xef\xbf\xb9 \xe2\xa0\x80 \xef\xbe\xa0",
       "fillers \\u3164 \\u180e \\ufff9 \\u2800 \\uffa0"},
      {"tags \xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf end",
       "tags \\U000e0001\\U000e0041\\U000e007f end"},
      {"arabic sign \xd8\x80 shorthand \xf0\x9b\xb2\xa0",
       "arabic sign \\u0600 shorthand \\U0001bca0"},
      // Their neighbours stay: the ranges end where they should.
      {"\xe2\x80\x8a hair space, \xe2\x80\xaf narrow, \xe2\x81\x9f math space",
       "\xe2\x80\x8a hair space, \xe2\x80\xaf narrow, \xe2\x81\x9f math space"},
      {"\xe3\x85\xa3 \xe3\x85\xa5 \xe2\xa0\x81 \xf0\x9f\x98\x80 \xf3\xa0\x82\x80",
       "\xe3\x85\xa3 \xe3\x85\xa5 \xe2\xa0\x81 \xf0\x9f\x98\x80 \xf3\xa0\x82\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.raw), c.shown) << c.raw;
}

// The limit counts bytes of the raw body, 512 unless a second argument is given, and the mark
// reports the size of the whole body before cutting.
TEST(ShownText, LongBodiesAreCutWithAMark) {
  // Exactly 512 bytes pass without a mark; 513 is the first length that is cut.
  EXPECT_EQ(shown_body(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(shown_body(std::string(513, 'x')),
            std::string(512, 'x') + "\xe2\x80\xa6 [cut: 513 bytes]");
  const std::string mib(1 << 20, 'y');
  EXPECT_EQ(shown_body(mib), std::string(512, 'y') + "\xe2\x80\xa6 [cut: 1048576 bytes]");
  // The cut never splits a character, and what is kept is escaped.
  const std::string umlauts = std::string(511, 'a') + "\xc3\xbc" + "rest";
  // The body is 511 + 2 + 4 = 517 bytes. A cut at 512 would fall between the two bytes of the
  // umlaut, so the whole character goes and 511 bytes are kept.
  EXPECT_EQ(shown_body(umlauts), std::string(511, 'a') + "\xe2\x80\xa6 [cut: 517 bytes]");
  // A limit of 4 keeps four raw bytes, which then take 16 characters once escaped. Cutting after
  // the escaping would leave just one of them.
  EXPECT_EQ(shown_body(std::string(600, '\x1b'), 4),
            "\\x1b\\x1b\\x1b\\x1b\xe2\x80\xa6 [cut: 600 bytes]");
}

// Runs each setting through control_target and server_host_setting. The scheme matches in any
// letter case, a lone trailing slash is dropped, and a missing port becomes 443. IPv6 brackets
// stay in the address but are left out of the TLS host. Ports must be plain digits from 1 to
// 65535, so 0, 65536 and +1 are refused, as are a path, user part, space or unbracketed IPv6
// address.
TEST(ServerSetting, HttpsForm) {
  struct Case {
    std::string server;
    std::string address;  // "" when the setting is refused
    std::string tls_host;
    // For a refused setting this equals the input: server_host_setting reports no error and hands
    // the text back as it was.
    std::string host_setting;
  };
  const Case cases[] = {
      {"https://vpn.example.net", "vpn.example.net:443", "vpn.example.net", "vpn.example.net:443"},
      {"HTTPS://vpn.example.net:8443/", "vpn.example.net:8443", "vpn.example.net",
       "vpn.example.net:8443"},
      {"https://10.1.2.3:9443", "10.1.2.3:9443", "10.1.2.3", "10.1.2.3:9443"},
      {"https://[fd00::1]", "[fd00::1]:443", "fd00::1", "[fd00::1]:443"},
      {"https://[fd00::1]:8443", "[fd00::1]:8443", "fd00::1", "[fd00::1]:8443"},
      {"https://", "", "", "https://"},
      {"https://:443", "", "", "https://:443"},
      {"https://host:0", "", "", "https://host:0"},
      {"https://host:65536", "", "", "https://host:65536"},
      {"https://host:+1", "", "", "https://host:+1"},
      {"https://host/path", "", "", "https://host/path"},
      {"https://user@host", "", "", "https://user@host"},
      {"https://ho st", "", "", "https://ho st"},
      {"https://[fd00::1", "", "", "https://[fd00::1"},
      {"https://fd00::1", "", "", "https://fd00::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The port passed here must not show up in any result: https without a port means 443, not
    // 9190.
    const auto target = control_target(c.server, 9190);
    EXPECT_EQ(server_host_setting(c.server), c.host_setting);
    if (c.address.empty()) {
      ASSERT_FALSE(target.has_value());
      // rfind with position 0 can match only at the very start, so this is a starts-with check.
      // The reason after the colon is left free to change.
      EXPECT_EQ(target.error().rfind("invalid server setting '" + c.server + "': ", 0), 0u)
          << target.error();
      continue;
    }
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->address, c.address);
    EXPECT_EQ(target->tls_host, c.tls_host);
  }
}

TEST(ServerSetting, PlainFormsAreUnchanged) {
  for (const std::string server : {"10.1.2.3:51820", "[fd00::1]:51820", "vpn.example.net",
                                   "http://vpn.example.net", "httpsvpn.example.net", "https:/x"}) {
    SCOPED_TRACE(server);
    const auto target = control_target(server, 9190);
    ASSERT_TRUE(target.has_value());
    // Compared with control_address instead of literals, so the test holds the two functions
    // together whatever the plain form is.
    EXPECT_EQ(target->address, control_address(server, 9190));
    EXPECT_EQ(target->tls_host, std::nullopt);
    EXPECT_EQ(server_host_setting(server), server);
  }
}

Ipv4Route route(std::array<std::uint8_t, 4> address, std::uint8_t length) {
  return {address, length};
}

// Dotted text makes a failed comparison readable. std::to_string takes the bytes as integers, so
// they print as numbers and not as characters.
std::string text(const Ipv4Route& r) {
  return std::to_string(r.address[0]) + "." + std::to_string(r.address[1]) + "." +
         std::to_string(r.address[2]) + "." + std::to_string(r.address[3]) + "/" +
         std::to_string(r.prefix_len);
}

// Checks the three outputs of the plan together. A prefix is skipped when it is the default route,
// is exactly a guarded address, or covers a guarded address that has no path. If all the guarded
// addresses it covers have a path, it is installed and those paths are kept.
TEST(SplitRoutePlan, ServerPrefixesCannotHurtTheConnection) {
  const HostRoute keep_endpoint{"172.30.0.2", "192.168.77.1", "eth0"};
  const HostRoute keep_gateway{"192.168.77.1", std::nullopt, "eth0"};
  const std::vector<ProtectedAddress> guarded{
      {{172, 30, 0, 2}, "server endpoint", keep_endpoint},
      {{172, 30, 0, 9}, "control server", std::nullopt},  // no path now
      {{192, 168, 77, 1}, "LAN gateway", keep_gateway},
  };
  struct Case {
    std::string what;
    std::vector<Ipv4Route> prefixes;
    std::vector<std::string> installed;
    std::vector<HostRoute> kept;
    // Compared whole and in order, so the wording and the sequence of the prefixes both count.
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"ordinary prefixes pass",
       {route({10, 77, 0, 0}, 24), route({10, 99, 0, 0}, 16)},
       {"10.77.0.0/24", "10.99.0.0/16"},
       {},
       {}},
      {"a default route is skipped",
       {route({0, 0, 0, 0}, 0), route({10, 77, 0, 0}, 24)},
       {"10.77.0.0/24"},
       {},
       {"skipped route 0.0.0.0/0 from the server: split mode does not route all traffic "
        "(full-tunnel mode does)"}},
      {"a prefix covering the endpoint keeps the endpoint outside",
       {route({172, 30, 0, 0}, 28)},
       {},
       {},
       {"skipped route 172.30.0.0/28 from the server: it covers the control server 172.30.0.9, "
        "which has no path to keep"}},
      {"covering the endpoint only",
       {route({172, 30, 0, 0}, 30), route({172, 16, 0, 0}, 12)},
       {"172.30.0.0/30"},
       {keep_endpoint},
       {"kept the server endpoint 172.30.0.2 outside the tunnel: route 172.30.0.0/30 from the "
        "server covers it",
        "skipped route 172.16.0.0/12 from the server: it covers the control server "
        "172.30.0.9, which has no path to keep"}},
      {"the gateway's own address is never routed; its LAN may be",
       {route({192, 168, 77, 1}, 32), route({192, 168, 77, 0}, 25), route({192, 168, 77, 128}, 25)},
       {"192.168.77.0/25", "192.168.77.128/25"},
       {keep_gateway},
       {"skipped route 192.168.77.1/32 from the server: it is the LAN gateway",
        "kept the LAN gateway 192.168.77.1 outside the tunnel: route 192.168.77.0/25 from the "
        "server covers it"}},
      {"an exact endpoint host route is skipped",
       {route({172, 30, 0, 2}, 32)},
       {},
       {},
       {"skipped route 172.30.0.2/32 from the server: it is the server endpoint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SplitRoutePlan plan = plan_split_routes(c.prefixes, guarded);
    std::vector<std::string> installed;
    for (const auto& r : plan.install) installed.push_back(text(r));
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(plan.kept_paths, c.kept);
    EXPECT_EQ(plan.notes, c.notes);
  }
}

TEST(SplitRoutePlan, PrefixesBeyondTheCapAreSkippedWithOneLine) {
  std::vector<Ipv4Route> many;
  for (int i = 0; i < 1500; ++i)
    many.push_back(
        route({10, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256), 0}, 24));
  // With no guarded addresses, the cap is the one thing that can drop a route here.
  const SplitRoutePlan plan = plan_split_routes(many, {});
  EXPECT_EQ(plan.install.size(), kMaxServerPrefixes);
  EXPECT_EQ(text(plan.install.back()), "10.3.255.0/24");
  // 1500 - 1024 = 476 routes share a single note, so a long list from the server cannot flood the
  // output.
  EXPECT_EQ(plan.notes,
            std::vector<std::string>{"skipped 476 routes from the server beyond the first 1024"});
  // Pins the number itself, since the size check above would follow the constant to any new value.
  EXPECT_EQ(kMaxServerPrefixes, 1024u);
}

}  // namespace
}  // namespace ostrel
