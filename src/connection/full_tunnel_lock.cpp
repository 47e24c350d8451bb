/*
 * Lets one process at a time hold full-tunnel mode in a network namespace, by an flock on a file
 * named after the namespace's inode. Acquiring checks the folder, opens and locks the file,
 * confirms that the path still leads to it and then writes the pid for others to report. The lock
 * decides, not the file's existence, so a leftover file can be locked again. The returned object
 * owns path and descriptor, and its end removes the one before closing the other.
 */
#include "connection/full_tunnel_lock.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.hpp"
#include "base/os_error.hpp"
#include "base/trusted_file.hpp"
#include "connection/process_identity.hpp"
#include "route/resolver.hpp"

namespace ostrel {

Result<void> prepare_state_folder(const std::string& folder) {
  // A folder that already exists passes on to the same checks as a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error_text());
  }
  struct stat info;
  // With lstat a symbolic link is seen as itself and fails the folder test below.
  if (::lstat(folder.c_str(), &info) != 0)
    return fail("cannot use " + folder + ": " + last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return fail("cannot use " + folder + ": it is no folder");
  if (const auto why = distrust_reason(info)) return fail("cannot use " + folder + ": " + *why);
  return {};
}

Result<FullTunnelLock> FullTunnelLock::acquire(const std::string& folder) {
  if (Result<void> ready = prepare_state_folder(folder); !ready) return fail(ready.error());
  const std::string path = folder + "/" + std::string(kLockPrefix) +
                           std::to_string(namespace_inode("/proc/self/ns/net")) +
                           std::string(kLockSuffix);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Opened without O_TRUNC, so a process that loses the race leaves the holder's pid readable.
    // O_CLOEXEC matters because an inherited descriptor would keep the lock alive in a started
    // program.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail("cannot open " + path + ": " + last_os_error_text());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail("cannot lock " + path + ": " + last_os_error_text());
      std::string error = "full-tunnel mode is already in use by another ostrel process";
      if (const auto holder = read_whole_file(path, nullptr, Links::NoFollow);
          holder && !holder->empty()) {
        const std::string first = holder->substr(0, holder->find('\n'));
        // The file may be empty or half written at this moment, so the pid is named only when the
        // first line parses as a number.
        if (parse_digits(first, UINT64_MAX)) error += " (pid " + first + ")";
      }
      return fail(error);
    }
    // The previous holder may have removed the file between our open and our
    // lock: then the lock is on a file nobody else can find. Try again.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::ftruncate(fd.get(), 0);
    (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return FullTunnelLock(path, std::move(fd));
  }
  return fail("cannot lock " + path + ": it keeps changing");
}

// A moved-from lock holds no descriptor and so leaves the file to its new owner. The descriptor
// closes after this body, as a member.
FullTunnelLock::~FullTunnelLock() {
  // Removed while still locked, so nobody can take a lock on it in between.
  if (fd_ && !path_.empty()) ::unlink(path_.c_str());
}

}  // namespace ostrel
