// The reader's messages and positions, and the record rules of the join reply
// and the peer-list reply, without any network.
#include <string>

#include <gtest/gtest.h>

#include "api/join.hpp"
#include "api/json_reader.hpp"
#include "api/mesh_peers.hpp"

namespace ostrel {
namespace {

// Feeds literal text to the three decoders, decode_join_response, decode_resp and
// parse_json_value, and compares either the decoded value or the full error text. The two record
// decoders take an object or a positional array and are strict about their own members, while the
// generic parser accepts any JSON value. Error texts are compared whole, so a change in wording or
// in the way columns are counted shows up here. The constant is the shortest object form of a join
// reply used here, 49 bytes long.
const std::string minimal = R"({"address":"10.0.0.2/24","server_public_key":"k"})";

// Shared by the failure tables of both record decoders; the body also serves as the trace text
// when a case fails.
struct ErrorCase {
  std::string body;
  std::string error;
};

TEST(JoinDecoding, RejectsBadBodiesWithPositionedMessages) {
  const ErrorCase cases[] = {
      // Not a record at all.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"<html><body>Bad Gateway</body></html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"("hello")",
       R"(invalid type: string "hello", expected struct JoinResponse at line 1 column 7)"},
      {"null", "invalid type: null, expected struct JoinResponse at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct JoinResponse at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct JoinResponse at line 1 column 1"},
      {"-1.5e300",
       "invalid type: floating point `-1.5e300`, expected struct JoinResponse at line 1 column 8"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      // Missing members: the position is the closing brace.
      {"{}", "missing field `address` at line 1 column 2"},
      {R"({"server_public_key":"k"})", "missing field `address` at line 1 column 25"},
      {R"({"address":"10.0.0.2/24"})", "missing field `server_public_key` at line 1 column 25"},
      {"\n\n  {\"address\":\"a\"\n}", "missing field `server_public_key` at line 4 column 1"},
      {R"({"error":"unauthorized"})", "missing field `address` at line 1 column 24"},
      // Repeated members, also optional ones and ones given as null.
      {R"({"address":"10.0.0.2/24","address":"x"})",
       "duplicate field `address` at line 1 column 34"},
      {R"({"address":"10.0.0.2/24", "address" :"x"})",
       "duplicate field `address` at line 1 column 36"},
      {R"({"mesh":null,"mesh":true})", "duplicate field `mesh` at line 1 column 19"},
      {R"({"addr\u0065ss":"a","address":"b"})", "duplicate field `address` at line 1 column 29"},
      // Wrong kinds.
      {R"({"address":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"address":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"address":[1]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"address":"a","server_public_key":null})",
       "invalid type: null, expected a string at line 1 column 39"},
      {R"({"address":"a","server_public_key":"k","mesh":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 52)"},
      {R"({"address":"a","server_public_key":"k","mesh":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"address":"a","server_public_key":"k","exit_node":12.0})",
       "invalid type: floating point `12.0`, expected a boolean at line 1 column 55"},
      {R"({"address":"a","server_public_key":"k","peers":null})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"address":"a","server_public_key":"k","peers":{}})",
       "invalid type: map, expected a sequence at line 1 column 47"},
      {R"({"address":"a","server_public_key":"k","mesh_peers":"x"})",
       R"(invalid type: string "x", expected a sequence at line 1 column 55)"},
      {R"({"address":"a","mesh":"tab\tq\"\\"})",
       R"(invalid type: string "tab\tq\"\\", expected a boolean at line 1 column 34)"},
      {R"({"address":"a","mesh":-0})",
       "invalid type: floating point `-0.0`, expected a boolean at line 1 column 24"},
      {R"({"address":"a","mesh":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected a boolean at line 1 column "
       "42"},
      {R"({"address":"a","mesh":-9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected a boolean at line 1 column 42"},
      {R"({"address":"a","mesh":0.00001})",
       "invalid type: floating point `0.00001`, expected a boolean at line 1 column 29"},
      {R"({"address":"a","mesh":1e16})",
       "invalid type: floating point `1e16`, expected a boolean at line 1 column 26"},
      // Array form.
      {"[]", "invalid length 0, expected struct JoinResponse with 10 elements at line 1 column 2"},
      {R"(["10.0.0.2/24"])",
       "invalid length 2, expected struct JoinResponse with 10 elements at line 1 column 15"},
      {R"(["10.0.0.2/24",null])",
       "invalid length 2, expected struct JoinResponse with 10 elements at line 1 column 20"},
      {R"(["a",null,"k",[],null,null,null,null,null,null,1])",
       "trailing characters at line 1 column 48"},
      {R"(["a",null,"k",[],null,null,null,null,null,null,])", "trailing comma at line 1 column 48"},
      {R"(["a",null,"k",null])", "invalid type: null, expected a sequence at line 1 column 18"},
      // What follows the value.
      {minimal + R"({"a":1})", "trailing characters at line 1 column 50"},
      {minimal + "\n x", "trailing characters at line 2 column 2"},
      // Syntax, inside known and unknown members alike.
      {R"({"address":"a","server_public_key":"k",})", "trailing comma at line 1 column 40"},
      {R"({"address":"a" "server_public_key":"k"})", "expected `,` or `}` at line 1 column 16"},
      {R"({"address" "a"})", "expected `:` at line 1 column 12"},
      {R"({"address":"a",1:2})", "key must be a string at line 1 column 16"},
      {R"({"address":"a)", "EOF while parsing a string at line 1 column 13"},
      {R"({"address":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"address":"a\x"})", "invalid escape at line 1 column 15"},
      {R"({"address":"a\ud800"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"address":"a\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"address":"a\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {"{\"address\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"address\":\"a\xC3(\"}", "invalid unicode code point at line 1 column 14"},
      {R"({"x":[[[[{"y":nul}]]]]})", "expected ident at line 1 column 18"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 12"},
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":[1,}])", "expected value at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"address":"a","peers":[1,2,]})", "trailing comma at line 1 column 29"},
      {R"({"address":"a","peers":[01]})", "invalid number at line 1 column 26"},
      {R"({"address":"a","peers":[-]})", "invalid number at line 1 column 26"},
      {R"({"address":"a","peers":[-)", "EOF while parsing a value at line 1 column 25"},
      {R"({"address":"a","peers":[1.]})", "invalid number at line 1 column 27"},
      {R"({"address":"a","peers":[1.)", "EOF while parsing a value at line 1 column 26"},
      {R"({"address":"a","peers":[1e]})", "invalid number at line 1 column 27"},
      {R"({"address":"a","peers":[1e400]})", "number out of range at line 1 column 29"},
      {R"({"address":"a","peers":[{"k":1,"k"}]})", "expected `:` at line 1 column 35"},
      // Positions count bytes, not characters.
      {"{\"address\":\"\xC3\xBC\",\"mesh\":0}",
       "invalid type: integer `0`, expected a boolean at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = decode_join_response(c.body);
    // Fatal, because error() on the next line may be read only when decoding has failed.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// The same record in both forms must give equal fields, so the two literals have to be changed
// together.
TEST(JoinDecoding, ReadsEveryFieldInBothForms) {
  // The members stand in a different order from the array form, since names and not positions
  // decide here. The nested unknown member must be skipped without disturbing what was read before
  // it.
  const std::string object = R"({
    "mesh_peers": [{"public_key": "p"}],
    "address": "10.0.0.2/24",
    "address_v6": "fd00::2/64",
    "server_public_key": "k\u00fc\ud83d\ude00",
    "peers": [{"allowed_ips": ["10.0.0.0/24"]}, 5, null],
    "vpn_network": "10.0.0.0/16",
    "vpn_network_v6": "fd00::/48",
    "exit_node": false,
    "server_endpoint": "192.0.2.1:51820",
    "mesh": true,
    "unknown": {"deep": [1, 2.5, "x", null, true, {"k": []}]}
  } )";
  // Here the position decides: address, address_v6, server_public_key, peers, vpn_network,
  // vpn_network_v6, exit_node, server_endpoint, mesh, mesh_peers. Moving an element breaks replies
  // sent in this form.
  const std::string array =
      R"(["10.0.0.2/24","fd00::2/64","k\u00fc\ud83d\ude00",[{"allowed_ips":["10.0.0.0/24"]},5,null],)"
      R"("10.0.0.0/16","fd00::/48",false,"192.0.2.1:51820",true,[{"public_key":"p"}]])";
  for (const auto& body : {object, array}) {
    SCOPED_TRACE(body);
    const auto r = decode_join_response(body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->address, "10.0.0.2/24");
    EXPECT_EQ(r->address_v6, "fd00::2/64");
    EXPECT_EQ(r->server_public_key, "k\xC3\xBC\xF0\x9F\x98\x80");
    // Entries are kept as generic JSON without a check of their kind, so the 5 and the null
    // survive. Code that reads peers has to cope with such entries.
    EXPECT_EQ(r->peers, nlohmann::json::parse(R"([{"allowed_ips":["10.0.0.0/24"]},5,null])"));
    EXPECT_EQ(r->vpn_network, "10.0.0.0/16");
    EXPECT_EQ(r->vpn_network_v6, "fd00::/48");
    EXPECT_EQ(r->exit_node, false);
    EXPECT_EQ(r->server_endpoint, "192.0.2.1:51820");
    EXPECT_EQ(r->mesh, true);
    // Guards the dereference on the next line.
    ASSERT_TRUE(r->mesh_peers.has_value());
    EXPECT_EQ(*r->mesh_peers, nlohmann::json::parse(R"([{"public_key":"p"}])"));
  }
}

TEST(JoinDecoding, OptionalFieldsAbsentNullOrLeftOut) {
  // Has no peers member, because null is allowed for the optional fields but not for peers.
  const std::string nulls =
      R"({"address":"a","server_public_key":"k","address_v6":null,"vpn_network":null,)"
      R"("vpn_network_v6":null,"exit_node":null,"server_endpoint":null,"mesh":null,"mesh_peers":null})";
  // The array may stop after the third element, the last required one. The literals are wrapped in
  // std::string because a braced list in a range-for needs one common element type.
  for (const std::string& body : {minimal, nulls, std::string(R"(["a",null,"k"])"),
                                  std::string(R"(["a",null,"k",[],null,null,null,null,null,null])")}) {
    SCOPED_TRACE(body);
    const auto r = decode_join_response(body);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The default is an empty array, whether peers is left out of an object, cut off in an array
    // or sent empty.
    EXPECT_EQ(r->peers, nlohmann::json::array());
    // One combined check: a single optional that holds a value makes the expression true and fails
    // the case.
    EXPECT_FALSE(r->address_v6 || r->vpn_network || r->vpn_network_v6 || r->exit_node ||
                 r->server_endpoint || r->mesh || r->mesh_peers);
  }
}

// Unsuitable entries are passed over without an error. A bare string in place of the list gives
// nothing, even if it is a valid prefix, and within a list the number and the null are dropped
// while their neighbours are kept.
TEST(JoinDecoding, PeerRoutesComeFromObjectsWithStringPrefixes) {
  const auto peers = nlohmann::json::parse(R"([
    {"allowed_ips": ["10.1.0.0/16", 3, null, "fd00:1::/64"]},
    {"allowed_ips": "10.2.0.0/16"},
    ["10.3.0.0/16"],
    {"name": "no prefixes"},
    {"allowed_ips": ["10.4.0.0/16"]}
  ])");
  // The result follows the order of the input. The outer parentheses keep the preprocessor from
  // splitting the macro's arguments at the commas in the braces.
  EXPECT_EQ(peer_allowed_prefixes(peers),
            (std::vector<std::string>{"10.1.0.0/16", "fd00:1::/64", "10.4.0.0/16"}));
}

// Building a value recurses, so the depth is limited to 127 levels; otherwise a short hostile text
// could exhaust the stack.
TEST(JsonReader, NestingIsBoundedWhereValuesAreBuilt) {
  // Gives that many opening brackets and then as many closing ones: nested(2) is [[]].
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The record is the first level.
  EXPECT_TRUE(decode_join_response(R"({"address":"a","server_public_key":"k","peers":)" +
                                   nested(126) + "}"));
  // The record takes one of the 127 levels, which leaves 126 for peers. The text before the
  // brackets is 47 bytes long, so the 127th bracket, the first one too many, is at column 47 + 127
  // = 174.
  EXPECT_EQ(decode_join_response(R"({"address":"a","server_public_key":"k","peers":)" +
                                 nested(127) + "}")
                .error(),
            "recursion limit exceeded at line 1 column 174");
  // Without a record around it, the value may use the full 127 levels itself.
  EXPECT_TRUE(parse_json_value(nested(127)));
  // Reading stops at the 128th bracket, however many follow.
  EXPECT_EQ(parse_json_value(nested(100000)).error(),
            "recursion limit exceeded at line 1 column 128");
  // Skipped members build nothing and take any depth.
  EXPECT_TRUE(
      decode_join_response(R"({"address":"a","server_public_key":"k","x":)" + nested(100000) + "}"));
  // The skipped value is read to the end of the input, 5 bytes of prefix plus 100000 brackets, and
  // the error is the missing end, not the depth.
  EXPECT_EQ(decode_join_response(R"({"x":)" + std::string(100000, '[')).error(),
            "EOF while parsing a list at line 1 column 100005");
}

// Checks values by dumping them again, which shows number kinds, escapes and member order in one
// string.
TEST(JsonReader, GenericValues) {
  struct Case {
    std::string text;
    // The dump is compact and its keys are sorted, because nlohmann::json keeps objects in an
    // ordered map: b comes first in the input of the first case, a in the output.
    std::string dumped;  // "" when an error is expected
    std::string error;
  };
  // A repeated key is no error here and the last value wins, unlike the members of a record. A
  // number too small for a double becomes 0.0, whereas one too large is an error. Input that ends
  // too early names what was still open: a list, an object, a string or a value.
  const Case cases[] = {
      {" {\"b\":[1,-2,3.5,true,false,null,\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\"],\"a\":{}} \r\n\t",
       R"({"a":{},"b":[1,-2,3.5,true,false,null,"\"\\/\b\f\n\r\tA"]})", ""},
      {R"({"k":1,"k":2})", R"({"k":2})", ""},
      {"18446744073709551615", "18446744073709551615", ""},
      {"-9223372036854775808", "-9223372036854775808", ""},
      {"1e-400", "0.0", ""},
      {"\"\\u0000\"", "\"\\u0000\"", ""},
      {"{} x", "", "trailing characters at line 1 column 4"},
      {"{}\n{}", "", "trailing characters at line 2 column 1"},
      {"[1,]", "", "trailing comma at line 1 column 4"},
      {"[,1]", "", "expected value at line 1 column 2"},
      {"{\"a\":1,}", "", "trailing comma at line 1 column 8"},
      {"{,}", "", "key must be a string at line 1 column 2"},
      {"[", "", "EOF while parsing a list at line 1 column 1"},
      {"{", "", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "", "EOF while parsing an object at line 1 column 4"},
      {"\"\\u12", "", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud83d\\", "", "EOF while parsing a string at line 1 column 8"},
      {"01", "", "invalid number at line 1 column 2"},
      {"1.5e", "", "EOF while parsing a value at line 1 column 4"},
      {"1.5e+x", "", "invalid number at line 1 column 6"},
      {"'a'", "", "expected value at line 1 column 1"},
      {"NaN", "", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json_value(c.text);
    // An empty dump can mark the failing cases because no JSON value is written as empty text.
    if (c.dumped.empty()) {
      // If a bad text is accepted by mistake, the message shows what it was read as.
      ASSERT_FALSE(value.has_value()) << value->dump();
      EXPECT_EQ(value.error(), c.error);
    } else {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(value->dump(), c.dumped);
    }
  }
}

// Differs from the join reply in one rule: peers is required, so {} is an error here and not an
// empty list.
TEST(RespDecoding, FollowsTheJoinRules) {
  // The array form has a single position, so in [[],[]] the second element is trailing input,
  // reported at its bracket, byte 5.
  const ErrorCase failures[] = {
      {"{}", "missing field `peers` at line 1 column 2"},
      {R"({"peers":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"peers":[],"peers":[]})", "duplicate field `peers` at line 1 column 19"},
      {"[]", "invalid length 0, expected struct Resp with 1 element at line 1 column 2"},
      {"[[],[]]", "trailing characters at line 1 column 5"},
      {"<html></html>", "expected value at line 1 column 1"},
      {"\"x\"", R"(invalid type: string "x", expected struct Resp at line 1 column 3)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.body);
    const auto decoded = decode_resp(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
  // The list holds plain character pointers; the loop variable is a std::string by value, so each
  // literal is converted for its own pass. The space after the object must be accepted.
  for (const std::string body :
       {R"({"other":1,"peers":[{"public_key":"p"}]} )", R"([[{"public_key":"p"}]])"}) {
    const auto decoded = decode_resp(body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Both forms must arrive at the same peers, and the unknown member other leaves no trace.
    EXPECT_EQ(decoded->peers, nlohmann::json::parse(R"([{"public_key":"p"}])"));
  }
}

}  // namespace
}  // namespace ostrel
