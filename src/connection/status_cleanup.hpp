// The status sockets' clean-up: what processes that are gone left in the
// status folder (connection/status_socket.hpp).
#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// Removes the sockets in folder that nobody listens on any more, and the
// temporary names of processes that are gone. Returns how many went.
std::size_t remove_stale_status_sockets(const std::string& folder);

}  // namespace ostrel
