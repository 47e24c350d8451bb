// The mesh peer list: the other clients this one may reach directly. It comes
// once in the join reply (`mesh_peers`) and then from a refresh request every
// 30 seconds. Best effort: every failure is an empty list.
//
//   std::vector<MeshPeer> peers = fetch_mesh_peers(*plan.control, token);
//   std::vector<MeshPeer> initial = parse_mesh_peers(*joined->mesh_peers);
#pragma once

#include <chrono>
#include <cstddef>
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

// The whole peer-list exchange: half the refresh interval, so that a server
// that answers slowly costs one refresh, never the next one too.
inline constexpr std::chrono::milliseconds kPeerListTimeLimit{15'000};

// The most peers a list is read for: the first this many distinct key texts
// (the peer table holds no more links than this), so a list of any length
// costs the memory of this many peers.
inline constexpr std::size_t kMaxListedPeers = 1024;
// The most prefixes taken from one peer. A mesh client claims its own
// tunnel address and perhaps a few networks behind it; 64 is far more than
// that, and 1,024 peers with 64 prefixes each keep the routing trie within a
// few megabytes (each prefix adds at most one trie node per bit below the
// VPN network's prefix).
inline constexpr std::size_t kMaxPeerPrefixes = 64;

struct MeshPeer {
  std::string public_key;                // Base64 key text, not checked here
  std::vector<std::string> allowed_ips;  // prefixes as given (the first kMaxPeerPrefixes), maybe none
  std::string name;                      // empty when the server gives none
  std::optional<std::string> endpoint;  // "ip:port" as given, not checked here
  std::size_t prefixes_left_out = 0;    // listed beyond kMaxPeerPrefixes

  friend bool operator==(const MeshPeer&, const MeshPeer&) = default;
};

// The peer-list reply.
struct Resp {
  nlohmann::json peers = nlohmann::json::array();  // always an array
};

// The peers among `peers` (a JSON array; anything else gives none), in order.
// Elements that are not objects, or whose `public_key` is not a string, are
// left out; members of the wrong kind read as absent. Only the first
// kMaxListedPeers distinct key texts are kept (a key listed again is kept
// each time, as later entries may carry endpoints), and of each peer the
// first kMaxPeerPrefixes prefix texts.
std::vector<MeshPeer> parse_mesh_peers(const nlohmann::json& peers);

std::string mesh_peers_request(std::string_view address, std::string_view token);

// Decoded by the same rules as the join reply; `peers` is required.
Result<Resp> decode_resp(std::string_view body);

// Never fails: any failure (a reply not complete within
// kPeerListTimeLimit included) gives the empty list.
std::vector<MeshPeer> fetch_mesh_peers(const ControlTarget& target, std::string_view token,
                                       const ShutdownFlag* stop = nullptr);

}  // namespace ostrel
