// One full-tunnel connection per network namespace: a lock file in the state
// folder, held for the connection's life, released (and its file removed)
// when it ends or the process dies.
//
//   Result<FullTunnelLock> lock = FullTunnelLock::acquire("/var/lib/ostrel");
//   // error: "full-tunnel mode is already in use by another ostrel process (pid 4242)"
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {

class FullTunnelLock {
 public:
  // Error: "full-tunnel mode is already in use by another ostrel process"
  // (with its pid when known).
  static Result<FullTunnelLock> acquire(const std::string& folder);
  FullTunnelLock(FullTunnelLock&& other) noexcept = default;
  FullTunnelLock& operator=(FullTunnelLock&&) = delete;
  ~FullTunnelLock();

 private:
  FullTunnelLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// The lock files' names in the state folder: "full-tunnel-{net ns}.lock".
inline constexpr std::string_view kLockPrefix = "full-tunnel-";
inline constexpr std::string_view kLockSuffix = ".lock";

// Creates the state folder when missing (mode 0700) and checks it: a folder
// of its own (no link), that nobody but root or this user could have
// written into.
Result<void> prepare_state_folder(const std::string& folder);

}  // namespace ostrel
