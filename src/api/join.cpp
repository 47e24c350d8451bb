/*
 * Registers the client with the control server through one HTTP POST and judges the reply. join_at
 * runs the sequence: it builds the request bytes, exchanges them, cuts the body out of the reply
 * and decodes it by a field table whose row numbers the decoder uses as indexes. When decoding
 * fails, the same raw reply is read once more for its status line and error text. The last two
 * functions are for the caller to apply afterwards, since join_at checks neither the VPN network
 * nor the prefixes of the peers.
 */
#include "api/join.hpp"

#include <algorithm>
#include <array>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/json_reader.hpp"
#include "base/ip_prefix.hpp"
#include "base/shown_text.hpp"

namespace ostrel {
namespace {

// Row numbers are the indexes used in decode_join_response and also the element order of the array
// form, so moving a row changes both. The two flags are nullable, then required. The peers row has
// neither: the field may be left out, but a null there is an error.
constexpr std::array<FieldRule, 10> kJoinFields{{
    {"address", FieldType::string, false, true},
    {"address_v6", FieldType::string, true, false},
    {"server_public_key", FieldType::string, false, true},
    {"peers", FieldType::sequence, false, false},
    {"vpn_network", FieldType::string, true, false},
    {"vpn_network_v6", FieldType::string, true, false},
    {"exit_node", FieldType::boolean, true, false},
    {"server_endpoint", FieldType::string, true, false},
    {"mesh", FieldType::boolean, true, false},
    {"mesh_peers", FieldType::sequence, true, false},
}};

std::optional<std::string> text_of(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> flag_of(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

std::string join_request(std::string_view address, std::string_view token,
                         std::string_view public_key, std::string_view name) {
  // Ordered, so that public_key is written before name; the plain json type would sort the members
  // by name.
  nlohmann::ordered_json object;
  object["public_key"] = std::string(public_key);
  object["name"] = std::string(name);
  // Texts that are not UTF-8 cannot be JSON strings; their bad bytes go out
  // as U+FFFD rather than failing the join.
  const std::string body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string request = "POST /api/v1/join HTTP/1.1\r\n";
  request += "Host: " + std::string(address) + "\r\n";
  request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "Content-Type: application/json\r\n";
  // Counted on the dumped body, after escapes and replacements have changed its length.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  return request + body;
}

Result<JoinResponse> decode_join_response(std::string_view body) {
  auto fields = parse_record(body, "JoinResponse", kJoinFields);
  if (!fields) return fail(fields.error());
  auto& f = *fields;
  JoinResponse response;
  // Read without a test because rows 0 and 2 are required and not nullable, so parse_record would
  // have failed without them.
  response.address = f[0]->get<std::string>();
  response.address_v6 = text_of(f[1]);
  response.server_public_key = f[2]->get<std::string>();
  // An absent list leaves the member's default, the empty array.
  if (f[3]) response.peers = std::move(*f[3]);
  response.vpn_network = text_of(f[4]);
  response.vpn_network_v6 = text_of(f[5]);
  response.exit_node = flag_of(f[6]);
  response.server_endpoint = text_of(f[7]);
  response.mesh = flag_of(f[8]);
  response.mesh_peers = std::move(f[9]);
  return response;
}

std::optional<std::string> join_refusal(std::string_view reply) {
  // "HTTP/1.1 401 Unauthorized": three digits after the first space.
  const std::size_t line_end = std::min(reply.find("\r\n"), reply.size());
  const std::string_view status_line = reply.substr(0, line_end);
  if (!status_line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return std::nullopt;
  const std::string_view code = status_line.substr(space + 1, 3);
  // For three digits, comparing as text equals comparing as numbers. The digit test is still
  // needed, because a code such as "4x0" also sorts between "400" and "599".
  if (code < "400" || code > "599" || code.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // A fourth character after the code must be a space: "HTTP/1.1 4010" is no status, while
  // "HTTP/1.1 401" without a reason is one.
  if (status_line.size() > space + 4 && status_line[space + 4] != ' ') return std::nullopt;
  std::string line = "the control server answered the join with HTTP " +
                     shown_body(status_line.substr(space + 1), 80);
  if (const auto body = reply_body(reply)) {
    // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
    // the line goes out without the server's text.
    const auto json = nlohmann::json::parse(*body, nullptr, false);
    if (json.is_object()) {
      const auto error = json.find("error");
      if (error != json.end() && error->is_string())
        line += ": " + shown_body(error->get<std::string>(), 200);
    }
  }
  if (code == "401" || code == "403") line += "; check the token";
  return line;
}

Result<JoinResponse> join_at(const ControlTarget& target, std::string_view token,
                             std::string_view public_key, std::string_view name,
                             const ShutdownFlag* stop, std::string* refusal) {
  const auto reply = control_exchange(target, join_request(target.address, token, public_key, name),
                                      stop, kJoinTimeLimit);
  if (!reply) return fail(reply.error());
  const auto body = reply_body(*reply);
  if (!body) return fail("invalid response: no header terminator");
  auto response = decode_join_response(*body);
  // The server's words reach a terminal or the window: escaped, and cut.
  if (!response) {
    // Becomes empty when the status is no error; the earlier failures leave the caller's string
    // untouched.
    if (refusal != nullptr) *refusal = join_refusal(*reply).value_or("");
    return fail("join failed: " + shown_body(response.error()) + " \u2014 " + shown_body(*body));
  }
  return response;
}

std::optional<std::string> vpn_network_refusal(const JoinResponse& reply) {
  if (!reply.vpn_network) return std::nullopt;
  const auto network = parse_ipv4_prefix(*reply.vpn_network);
  // The length is bounded before it reaches prefix_mask.
  if (!network || network->prefix_len > 32) return "not an IPv4 network";
  if (network->prefix_len < kWidestVpnNetwork)
    return "wider than /" + std::to_string(kWidestVpnNetwork);
  const auto assigned = parse_ipv4_prefix(reply.address);
  const std::uint32_t mask = prefix_mask(network->prefix_len);
  if (!assigned || (ipv4_to_u32(assigned->v4()) & mask) != (ipv4_to_u32(network->v4()) & mask))
    return "does not hold the assigned address " + escape_controls(reply.address);
  return std::nullopt;
}

std::vector<std::string> peer_allowed_prefixes(const nlohmann::json& peers) {
  std::vector<std::string> prefixes;
  if (!peers.is_array()) return prefixes;
  for (const auto& peer : peers) {
    // Decoding checked only that the list is an array, so the kind is tested at each level here; a
    // misfit is passed over, not reported.
    if (!peer.is_object()) continue;
    const auto allowed = peer.find("allowed_ips");
    if (allowed == peer.end() || !allowed->is_array()) continue;
    for (const auto& prefix : *allowed)
      if (prefix.is_string()) prefixes.push_back(prefix.get<std::string>());
  }
  return prefixes;
}

}  // namespace ostrel
