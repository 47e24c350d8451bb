#include "mesh/mesh.hpp"

namespace ostrel {

// Placeholders until mesh mode lands: no packet goes to a mesh peer.
bool route_to_mesh(MeshState&, std::span<const std::uint8_t>) { return false; }

void receive_from_mesh(MeshState&, const TunDevice&) {}

void tick_mesh_timers(MeshState&) {}

}  // namespace ostrel
