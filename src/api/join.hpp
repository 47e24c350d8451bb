// The join: the client's one registration with the control server. It sends
// its fresh public key and a name, authorised by the bearer token, and gets
// back everything the tunnel needs.
//
//   Result<JoinResponse> joined = join_at(*plan.control, token, key_text, name);
//   if (!joined) return fail(joined.error());
//   // "join failed: missing field `address` at line 1 column 26 — {...}"
//
// A reply whose body decodes is a success whatever its HTTP status; a refusal
// fails on its body, and join_refusal says what the status and the server's
// `error` text were.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/address.hpp"
#include "base/result.hpp"

namespace ostrel {

class ShutdownFlag;

// The whole join exchange, from the lookup to the reply's last byte.
inline constexpr std::chrono::milliseconds kJoinTimeLimit{20'000};

// The decoded join reply. The field order is also the order of the reply's
// array form.
struct JoinResponse {
  std::string address;                             // IPv4 tunnel address, a.b.c.d/len
  std::optional<std::string> address_v6;           // IPv6 tunnel address, addr/len
  std::string server_public_key;                   // Base64 text of 32 bytes
  nlohmann::json peers = nlohmann::json::array();  // always an array
  std::optional<std::string> vpn_network;          // IPv4 network of the VPN
  std::optional<std::string> vpn_network_v6;       // only its presence matters
  std::optional<bool> exit_node;                   // validated, otherwise unused
  std::optional<std::string> server_endpoint;      // literal socket address, if usable
  std::optional<bool> mesh;                        // true: mesh mode
  std::optional<nlohmann::json> mesh_peers;        // an array when set
};

// The request bytes: seven header lines and the compact JSON body
// {"public_key":...,"name":...}.
std::string join_request(std::string_view address, std::string_view token,
                         std::string_view public_key, std::string_view name);

// Decodes a reply body; the error is the reader's message with its position.
Result<JoinResponse> decode_join_response(std::string_view body);

// The join at a control target made once from the server setting
// (api/address.hpp). Errors: those of control_exchange unchanged, "invalid
// response: no header terminator", "join failed: {error} — {body}" (an em
// dash; the reader's error and the body with control characters escaped and
// cut after 512 bytes, see base/shown_text.hpp). When the join fails on a
// reply with an HTTP error status, `refusal` (when given) receives
// join_refusal's line for it.
Result<JoinResponse> join_at(const ControlTarget& target, std::string_view token,
                             std::string_view public_key, std::string_view name,
                             const ShutdownFlag* stop = nullptr, std::string* refusal = nullptr);

// A reply whose status is 400 or above, in one line for the user:
// "the control server answered the join with HTTP 401 Unauthorized: invalid
// token; check the token" (the body's `error` text when the body is a JSON object
// holding one as a string; the hint only for 401 and 403; the server's words
// escaped and cut). Nothing for any other reply.
std::optional<std::string> join_refusal(std::string_view reply);

// The widest network a reply may name as the VPN's: a /8 holds 16 million
// addresses, more than any VPN hands out, and the widest private range
// (10.0.0.0/8). A wider one would make the server's tunnel address, the
// name server and the mesh links' limits cover addresses of the internet.
inline constexpr unsigned kWidestVpnNetwork = 8;

// Why the reply's `vpn_network` cannot be the VPN's network: it must be an
// IPv4 prefix no wider than kWidestVpnNetwork that holds the reply's own
// `address`. "not an IPv4 network", "wider than /8", "does not hold the
// assigned address 10.8.0.2". Nothing when it can, or when the reply names
// none.
std::optional<std::string> vpn_network_refusal(const JoinResponse& reply);

// The prefixes the peers ask to route: from every element of `peers` that is
// an object, the string elements of its `allowed_ips` when that is an array.
std::vector<std::string> peer_allowed_prefixes(const nlohmann::json& peers);

}  // namespace ostrel
