// The status command's side: asks every running connection of this network
// namespace for its status (connection/status_socket.hpp).
//
//   Result<StatusReport> report = read_status_sockets(kStatusFolder, 3s);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "connection/status.hpp"

namespace ostrel {

struct StatusReport {
  std::vector<ConnectionStatus> connections;  // in interface order
  // One line per socket that was skipped for a reason worth telling (no
  // answer in time, an answer that does not read); stale sockets are not.
  std::vector<std::string> problems;
};

// Asks every socket of this network namespace in folder, each within
// `limit`. Stale sockets are removed. An error only when the folder cannot
// be read for lack of permission: "permission denied: run as root".
Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit);

}  // namespace ostrel
