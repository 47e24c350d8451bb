// Mesh mode: direct WireGuard sessions with the network's other clients on a
// second UDP socket. The packet pump calls these three hooks; a null
// MeshState* in the pump means mesh mode is off.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel {

struct TunDevice;
struct MeshState;

// Sends the packet read from the TUN interface to the mesh peer whose
// prefixes hold its destination; false when no mesh peer took it (the pump
// then sends it to the server).
bool route_to_mesh(MeshState& mesh, std::span<const std::uint8_t> packet);

// Handles every datagram waiting on the mesh socket.
void receive_from_mesh(MeshState& mesh, const TunDevice& tun);

// Runs the engine timers of every mesh link (called under the server
// instance's lock).
void tick_mesh_timers(MeshState& mesh);

}  // namespace ostrel
