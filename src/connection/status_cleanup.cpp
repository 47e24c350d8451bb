/*
 * Deletes status files whose process is gone, judging temporary names by the pid they carry and
 * finished ones by trying to connect.
 */
#include "connection/status_cleanup.hpp"

#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/types.h>
#include <unistd.h>

#include "base/decimal.hpp"
#include "connection/status_folder.hpp"

namespace ostrel {
namespace {

// The pid in ".{name}.{pid}.new"; 0 when there is none.
pid_t temporary_owner(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(kNewStatusSuffix)) return 0;
  name.remove_suffix(kNewStatusSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  // ".a.1234.new" gives 1234. A written 0 also counts as none, so kill never gets 0, which would
  // mean the caller's own process group.
  const auto pid = parse_digits(name.substr(dot + 1), std::numeric_limits<pid_t>::max());
  return pid ? static_cast<pid_t>(*pid) : 0;
}

bool stale(const std::string& path) {
  // Only a refusal counts; a timeout or another error leaves the file.
  return connect_to(path, StatusClock::now() + std::chrono::milliseconds(100)).error == ECONNREFUSED;
}

}  // namespace

std::size_t remove_stale_status_sockets(const std::string& folder) {
  const auto entries = list_status_folder(folder, [](std::string_view name) {
    return is_status_name(name) || temporary_owner(name) != 0;
  });
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const StatusEntry& e : *entries) {
    bool gone = false;
    if (const pid_t owner = temporary_owner(e.name)) {
      // Signal 0 only probes; EPERM would mean the process exists.
      gone = ::kill(owner, 0) != 0 && errno == ESRCH;
    } else {
      gone = stale(e.path);
    }
    if (gone && ::unlink(e.path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace ostrel
