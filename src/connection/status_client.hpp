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

// Asks every socket of this network namespace in folder, all at once, within
// `limit` for all of them. Stale sockets are removed. Errors: "permission
// denied: run as root" when the folder cannot be read for lack of
// permission; "cannot use {folder}: {why}" for a folder that is a symbolic
// link ("it is a symbolic link"), no folder, or one that another user owns
// or others could write ("owned by user 1000", "writable by others"), whose
// sockets could be anyone's.
Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit);

}  // namespace ostrel
