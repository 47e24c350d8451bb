// The join and the peer-list fetch from a server setting, as a front end's
// plan makes them: the control target first (connection/plan.hpp's
// plan_for), then the exchange at it. Tests name their servers by setting.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/address.hpp"
#include "api/join.hpp"
#include "api/mesh_peers.hpp"

namespace ostrel {

inline Result<JoinResponse> join(std::string_view server, std::uint16_t control_port,
                                 std::string_view token, std::string_view public_key,
                                 std::string_view name, const ShutdownFlag* stop = nullptr) {
  const auto target = control_target(server, control_port);
  if (!target) return fail(target.error());
  return join_at(*target, token, public_key, name, stop);
}

// An unusable setting gives the empty list, like every other failure.
inline std::vector<MeshPeer> fetch_mesh_peers(std::string_view server, std::uint16_t control_port,
                                              std::string_view token,
                                              const ShutdownFlag* stop = nullptr) {
  const auto target = control_target(server, control_port);
  if (!target) return {};
  return fetch_mesh_peers(*target, token, stop);
}

}  // namespace ostrel
