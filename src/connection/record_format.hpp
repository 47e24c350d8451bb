// The crash record's text: facts about what a connection changed, one
// "key value" line each, between a first line "ostrel-record 1" and "end".
//
//   std::string text = encode_record(record);
//   Result<DecodedRecord> back = decode_record(text);   // error: why it is refused
//
// A record says which addresses, gateways and devices the changes used, never
// a file path or a command: the repair builds its commands itself, in the
// exact forms this program makes, and decoding refuses every value that is
// not such a fact (an IPv4 address in dotted form, an interface name or index, 0 or 1).
// The resolver files come from the program, not from the record.
//
// Each kind of line is one row of the table in record_format.cpp (its key,
// how it is written, how it is read); a new kind of entry is one new row and
// the field it fills in DecodedRecord.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "connection/process_identity.hpp"
#include "route/full_tunnel.hpp"
#include "route/ip.hpp"

namespace ostrel {

struct DecodedRecord {
  ProcessIdentity owner;
  RouteState state;                   // full-tunnel mode's changes
  std::vector<HostRoute> kept_paths;  // split mode's host routes
  bool kill_switch = false;           // the kill switch's table is (or is about to be) in place
};

std::string encode_record(const DecodedRecord& record);
// kept_paths: split mode's host routes (route/route_policy.hpp); one whose
// parts are not facts as decoding takes them is left out.
// kill_switch: the kill switch's table is (or is about to be) in place.
std::string encode_record(const ProcessIdentity& owner, const RouteState& state,
                          const std::vector<HostRoute>& kept_paths = {}, bool kill_switch = false);

// Also reads records of earlier versions: their file paths are ignored, and
// their kept paths written as ip(8)'s words ("kept-path route add ...") are
// taken as the host routes they name.
Result<DecodedRecord> decode_record(std::string_view text);

// Whether text is an IPv4 address written as this program writes one.
bool is_ipv4_fact(std::string_view text);
// The same for an IPv6 address (the form inet_ntop and ip(8) print).
bool is_ipv6_fact(std::string_view text);
// Whether text can be a network interface's name (and no option of ip(8)).
bool is_interface_name(std::string_view text);

}  // namespace ostrel
