/*
 * Turns a DecodedRecord into lines of text and back. One table of entry kinds drives both ways:
 * encode_record walks it in order and lets each kind write its values, while decode_record finds
 * the kind by a line's key and hands it the value. Addresses and device names must pass the fact
 * checks near the end, and one refused line refuses the whole record. A fixed first line, four
 * identity lines and a closing end line mark a complete text.
 */
#include "connection/record_format.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "base/socket_address.hpp"

namespace ostrel {
namespace {

// Compared as a whole line, so a change here makes the records already on disk unreadable.
constexpr std::string_view kMagic = "ostrel-record 1";

// Takes decimal digits only, and the whole text: from_chars stops at the first other character, so
// "12x" leaves end short of the text's end and fails. A sign, a leading blank and a number over 64
// bits fail too.
bool read_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Splits at each single space, so two spaces in a row give an empty word instead of being merged.
// The words are views into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// A host route kept outside the tunnel: "{address} via {gateway} dev {device}"
// or "{address} dev {device}" (the /32 is implied).
std::optional<HostRoute> host_route_from_words(const std::vector<std::string_view>& w) {
  // address [via gateway] dev device
  if (w.size() != 3 && w.size() != 5) return std::nullopt;
  HostRoute route;
  route.address = w[0];
  // The index of "dev": 1 in the three-word form, 3 when "via" and a gateway come before it.
  std::size_t at = 1;
  if (w.size() == 5) {
    if (w[1] != "via" || !is_ipv4_fact(w[2])) return std::nullopt;
    route.gateway = std::string(w[2]);
    at = 3;
  }
  if (w[at] != "dev" || !is_interface_name(w[at + 1]) || !is_ipv4_fact(route.address))
    return std::nullopt;
  route.device = w[at + 1];
  return route;
}

// Whether every part of the route is a fact as the record takes one.
bool is_host_route_fact(const HostRoute& route) {
  // Asks before writing what host_route_from_words asks when reading, so that a route once written
  // can be read back.
  return is_ipv4_fact(route.address) && (!route.gateway || is_ipv4_fact(*route.gateway)) &&
         is_interface_name(route.device);
}

// Gives five words with a gateway and three without, the two counts host_route_from_words takes;
// the two functions must change together.
std::string text_of(const HostRoute& route) {
  std::string text = route.address;
  if (route.gateway) text += " via " + *route.gateway;
  return text + " dev " + route.device;
}

// ---- the kinds of entry ----

using Values = std::vector<std::string>;

// One kind of line. Its two functions are plain pointers, so the table can be constexpr and a
// key's writing and reading stand side by side.
struct EntryKind {
  // The text before a line's first space. kind_of returns the first match, so a key must be unique
  // in the table and hold no space.
  std::string_view key;
  // The values this kind writes for a record, one line each (none: no line).
  void (*write)(const DecodedRecord& record, Values& values);
  // Takes one line's value into the record; an error refuses the record.
  Result<void> (*read)(std::string_view value, DecodedRecord& record);
  // Whether every record has exactly one such line (who wrote it).
  bool identity = false;
};

Result<void> bad(std::string_view key) { return fail("bad " + std::string(key)); }

// The field is a template argument, so one body serves the four identity numbers and each instance
// still fits EntryKind's plain function pointer.
template <auto Field>
Result<void> read_identity_number(std::string_view value, DecodedRecord& r) {
  std::uint64_t number = 0;
  if (!read_number(value, number)) return fail("bad number");
  using T = std::remove_reference_t<decltype(r.owner.*Field)>;
  r.owner.*Field = static_cast<T>(number);
  return {};
}

template <auto Field>
void write_identity_number(const DecodedRecord& r, Values& v) {
  v.push_back(std::to_string(r.owner.*Field));
}

// An address field of the route state (empty: not written); IPv4 when read.
template <std::string RouteState::*Field>
void write_address(const DecodedRecord& r, Values& v) {
  if (!(r.state.*Field).empty()) v.push_back(r.state.*Field);
}
template <std::string RouteState::*Field>
Result<void> read_address(std::string_view value, DecodedRecord& r) {
  if (!is_ipv4_fact(value)) return fail("bad address");
  r.state.*Field = value;
  return {};
}

// An IPv6 address field of the route state (empty: not written).
template <std::string RouteState::*Field>
Result<void> read_address6(std::string_view value, DecodedRecord& r) {
  if (!is_ipv6_fact(value)) return fail("bad address");
  r.state.*Field = value;
  return {};
}

// An empty name writes no line: read_device would refuse an empty name.
template <std::string RouteState::*Field>
void write_device(const DecodedRecord& r, Values& v) {
  if (!(r.state.*Field).empty()) v.push_back(r.state.*Field);
}
template <std::string RouteState::*Field>
Result<void> read_device(std::string_view value, DecodedRecord& r) {
  if (!is_interface_name(value)) return fail("bad device");
  r.state.*Field = value;
  return {};
}

// Here an unset optional, not an empty string, means that no line is written.
template <std::optional<std::string> RouteState::*Field>
void write_optional_address(const DecodedRecord& r, Values& v) {
  if (r.state.*Field) v.push_back(*(r.state.*Field));
}
template <std::optional<std::string> RouteState::*Field>
Result<void> read_optional_address(std::string_view value, DecodedRecord& r) {
  if (!is_ipv4_fact(value)) return fail("bad address");
  r.state.*Field = std::string(value);
  return {};
}

// A false flag writes no line, so after reading, the field keeps the value a new record starts
// with.
template <bool RouteState::*Field>
void write_flag(const DecodedRecord& r, Values& v) {
  if (r.state.*Field) v.push_back("1");
}
template <bool RouteState::*Field>
Result<void> read_flag(std::string_view value, DecodedRecord& r) {
  if (value != "0" && value != "1") return fail("bad flag");
  r.state.*Field = value == "1";
  return {};
}

// The TUN link's index given to systemd-resolved (a positive int).
void write_link(const DecodedRecord& r, Values& v) {
  if (r.state.resolved_link && *r.state.resolved_link > 0)
    v.push_back(std::to_string(*r.state.resolved_link));
}
Result<void> read_link(std::string_view value, DecodedRecord& r) {
  std::uint64_t number = 0;
  // The range is checked before the cast to int, so the cast cannot change the value: 2147483647
  // passes, 2147483648 is refused.
  if (!read_number(value, number) || number == 0 || number > INT32_MAX) return fail("bad link");
  r.state.resolved_link = static_cast<int>(number);
  return {};
}

// Works as write_flag does, but needs its own pair of functions because the field is in the record
// itself, not in its RouteState.
void write_kill_switch(const DecodedRecord& r, Values& v) {
  if (r.kill_switch) v.push_back("1");
}
Result<void> read_kill_switch(std::string_view value, DecodedRecord& r) {
  if (value != "0" && value != "1") return fail("bad flag");
  r.kill_switch = value == "1";
  return {};
}

// Writes one line for each address, of either family. An address that is not in the accepted
// spelling is left out, because read_host_route would refuse it and the whole record with it.
void write_host_routes(const DecodedRecord& r, Values& v) {
  for (const std::string& address : r.state.kept_paths)
    if (is_ipv4_fact(address) || is_ipv6_fact(address)) v.push_back(address);
}
// Appends, so repeated lines build the list up in the order of the text; the readers of single
// fields overwrite instead.
Result<void> read_host_route(std::string_view value, DecodedRecord& r) {
  if (!is_ipv4_fact(value) && !is_ipv6_fact(value)) return bad("host route");
  r.state.kept_paths.emplace_back(value);
  return {};
}

// These routes carry a device and perhaps a gateway, and are a list apart from the bare addresses
// in state.kept_paths.
void write_kept_routes(const DecodedRecord& r, Values& v) {
  for (const HostRoute& route : r.kept_paths)
    if (is_host_route_fact(route)) v.push_back(text_of(route));
}
Result<void> read_kept_route(std::string_view value, DecodedRecord& r) {
  const auto route = host_route_from_words(words_of(value));
  if (!route) return bad("kept route");
  r.kept_paths.push_back(*route);
  return {};
}

// Earlier versions wrote kept routes as the words of ip(8)'s command,
// "route add {address}/32 [via {gateway}] dev {device}"; only that one form
// is taken.
Result<void> read_kept_path(std::string_view value, DecodedRecord& r) {
  std::vector<std::string_view> words = words_of(value);
  // The count is tested first, so that the three words looked at next exist.
  if (words.size() < 3 || words[0] != "route" || words[1] != "add" || !words[2].ends_with("/32"))
    return fail("bad kept path");
  // Without "/32" and the two words before it, the rest has the form of a kept-route line, so the
  // same parser serves: seven words become five, five become three.
  words[2].remove_suffix(3);
  const auto route = host_route_from_words({words.begin() + 2, words.end()});
  if (!route) return fail("bad kept path");
  r.kept_paths.push_back(*route);
  return {};
}

// Earlier versions named the resolver files; the program's own are used.
void write_nothing(const DecodedRecord&, Values&) {}
// Takes any value without a look, so that a record holding such a line is not refused for an
// unknown key.
Result<void> ignore(std::string_view, DecodedRecord&) { return {}; }

// In the order lines are written.
constexpr std::array<EntryKind, 20> kEntryKinds{{
    {"pid", write_identity_number<&ProcessIdentity::pid>,
     read_identity_number<&ProcessIdentity::pid>, true},
    {"start", write_identity_number<&ProcessIdentity::start_time>,
     read_identity_number<&ProcessIdentity::start_time>, true},
    {"pid-ns", write_identity_number<&ProcessIdentity::pid_namespace>,
     read_identity_number<&ProcessIdentity::pid_namespace>, true},
    {"net-ns", write_identity_number<&ProcessIdentity::net_namespace>,
     read_identity_number<&ProcessIdentity::net_namespace>, true},
    {"gateway", write_address<&RouteState::gateway>, read_address<&RouteState::gateway>},
    {"device", write_device<&RouteState::device>, read_device<&RouteState::device>},
    {"tun", write_device<&RouteState::tun_name>, read_device<&RouteState::tun_name>},
    {"gateway6", write_address<&RouteState::gateway6>, read_address6<&RouteState::gateway6>},
    {"device6", write_device<&RouteState::device6>, read_device<&RouteState::device6>},
    {"host-route", write_host_routes, read_host_route},
    {"rule-from", write_optional_address<&RouteState::rule_from>,
     read_optional_address<&RouteState::rule_from>},
    {"table-route", write_flag<&RouteState::table_route>, read_flag<&RouteState::table_route>},
    {"dns-server", write_optional_address<&RouteState::dns_server>,
     read_optional_address<&RouteState::dns_server>},
    {"resolved-link", write_link, read_link},
    {"kill-switch", write_kill_switch, read_kill_switch},
    {"resolver-created", write_flag<&RouteState::resolver_created>,
     read_flag<&RouteState::resolver_created>},
    {"kept-route", write_kept_routes, read_kept_route},
    {"kept-path", write_nothing, read_kept_path},
    {"resolver", write_nothing, ignore},
    {"backup", write_nothing, ignore},
}};

const EntryKind* kind_of(std::string_view key) {
  for (const EntryKind& kind : kEntryKinds)
    if (kind.key == key) return &kind;
  return nullptr;
}

}  // namespace

// Parses the text, prints the address again and compares, so only the spelling that ipv4_to_string
// gives is a fact.
bool is_ipv4_fact(std::string_view text) {
  const auto address = parse_ipv4_address(text);
  return address && ipv4_to_string(*address) == text;
}

// The round trip matters more here, as IPv6 has many spellings of one address (upper-case digits,
// zeros written out); only the printed one passes.
bool is_ipv6_fact(std::string_view text) {
  const auto address = parse_ipv6_address(text);
  return address && ipv6_to_string(*address) == text;
}

// The kernel's 16 bytes include the closing zero, hence at most 15 characters. The test for empty
// text must stay first, since front() needs a character.
bool is_interface_name(std::string_view text) {
  // The kernel's rule (IFNAMSIZ, no "/", ":" or blank, not "." or ".."), and
  // no leading "-", which ip(8) would read as an option.
  if (text.empty() || text.size() > 15 || text == "." || text == ".." || text.front() == '-')
    return false;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below the blank; as
    // unsigned, such bytes pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == ':') return false;
  }
  return true;
}

std::string encode_record(const DecodedRecord& record) {
  std::string text(kMagic);
  text += '\n';
  Values values;
  for (const EntryKind& kind : kEntryKinds) {
    // The vector is shared by all kinds; without this, the values of the kind before would be
    // written again under this key.
    values.clear();
    kind.write(record, values);
    for (const std::string& value : values) {
      // Values are facts checked on the way in; a line break would end the line.
      if (value.empty() || value.find('\n') != std::string::npos) continue;
      text += kind.key;
      text += ' ';
      text += value;
      text += '\n';
    }
  }
  text += "end\n";
  return text;
}

std::string encode_record(const ProcessIdentity& owner, const RouteState& state,
                          const std::vector<HostRoute>& kept_paths, bool kill_switch) {
  // The values are matched by position, so their order must stay that of DecodedRecord's members.
  return encode_record(DecodedRecord{owner, state, kept_paths, kill_switch});
}

// Fills a local record and returns it only after the last check, so a caller gets either a
// complete record or an error, not a part of one.
Result<DecodedRecord> decode_record(std::string_view text) {
  DecodedRecord record;
  bool first = true;
  bool ended = false;
  int identity_lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Even the last line needs its line break, so a text cut within a line fails here, and one cut
    // between lines fails at the end for want of "end".
    if (end == std::string_view::npos) return fail("unterminated line");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kMagic) return fail("not a record");
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    // Only the first space divides key from value, so a value may hold spaces, as a kept route
    // does.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return fail("bad line");
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    const EntryKind* kind = kind_of(key);
    if (kind == nullptr) return fail("unknown key");
    if (Result<void> taken = kind->read(value, record); !taken) return fail(taken.error());
    if (kind->identity) ++identity_lines;
  }
  // A record cut short (which an atomic write never leaves) is not trusted.
  if (!ended || identity_lines != 4 || record.owner.pid <= 0) return fail("incomplete record");
  return record;
}

}  // namespace ostrel
