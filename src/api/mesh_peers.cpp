/*
 * Requests the peer list from the control server and turns its JSON into MeshPeer values. The two
 * decoding stages differ in strictness: decode_resp refuses a whole body that breaks the record's
 * rules, while parse_mesh_peers skips unusable elements and keeps the others. fetch_mesh_peers
 * joins them and turns each error into an empty list, so its caller cannot tell a failure from a
 * list without peers.
 */
#include "api/mesh_peers.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "api/address.hpp"
#include "api/http.hpp"
#include "api/json_reader.hpp"

namespace ostrel {
namespace {

// decode_resp picks the value by its position here, so the order of the rules matters. The flags
// say not nullable, but required.
constexpr std::array<FieldRule, 1> kRespFields{{
    {"peers", FieldType::sequence, false, true},
}};

}  // namespace

std::vector<MeshPeer> parse_mesh_peers(const nlohmann::json& peers) {
  std::vector<MeshPeer> out;
  if (!peers.is_array()) return out;
  std::unordered_set<std::string_view> keys;  // views into `peers`
  for (const auto& element : peers) {
    if (!element.is_object()) continue;
    const auto key = element.find("public_key");
    if (key == element.end() || !key->is_string()) continue;
    const std::string& key_text = key->get_ref<const std::string&>();
    if (!keys.contains(key_text)) {
      // The limit counts distinct keys, so this skips and does not stop: once 1024 keys are known
      // a new one is passed over, but a later element repeating a known key is still added.
      if (keys.size() == kMaxListedPeers) continue;
      keys.insert(key_text);
    }

    MeshPeer peer;
    peer.public_key = key_text;
    if (const auto endpoint = element.find("endpoint");
        endpoint != element.end() && endpoint->is_string())
      peer.endpoint = endpoint->get<std::string>();
    if (const auto allowed = element.find("allowed_ips");
        allowed != element.end() && allowed->is_array()) {
      for (const auto& prefix : *allowed) {
        if (!prefix.is_string()) continue;
        // Only strings count towards the limit: 70 of them leave 64 kept and prefixes_left_out at
        // 6.
        if (peer.allowed_ips.size() == kMaxPeerPrefixes) {
          ++peer.prefixes_left_out;
          continue;
        }
        peer.allowed_ips.push_back(prefix.get<std::string>());
      }
    }
    if (const auto name = element.find("name"); name != element.end() && name->is_string())
      peer.name = name->get<std::string>();
    out.push_back(std::move(peer));
  }
  return out;
}

std::string mesh_peers_request(std::string_view address, std::string_view token) {
  std::string request = "GET /api/v1/mesh/peers HTTP/1.1\r\n";
  request += "Host: " + std::string(address) + "\r\n";
  request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  return request;
}

Result<Resp> decode_resp(std::string_view body) {
  auto fields = parse_record(body, "Resp", kRespFields);
  if (!fields) return fail(fields.error());
  // The inner optional needs no test, because a required field that may not be null has a value
  // whenever parse_record succeeds.
  return Resp{std::move(*(*fields)[0])};
}

std::vector<MeshPeer> fetch_mesh_peers(const ControlTarget& target, std::string_view token,
                                       const ShutdownFlag* stop) {
  const auto reply =
      control_exchange(target, mesh_peers_request(target.address, token), stop, kPeerListTimeLimit);
  if (!reply) return {};
  const auto body = reply_body(*reply);
  if (!body) return {};
  const auto resp = decode_resp(*body);
  if (!resp) return {};
  return parse_mesh_peers(resp->peers);
}

}  // namespace ostrel
