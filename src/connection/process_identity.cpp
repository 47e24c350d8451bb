/*
 * Names a process by facts read from /proc and later tells whether that same process still runs.
 * this_process gathers the facts; liveness compares them with what /proc shows now, checking the
 * namespace first, since a pid has a meaning only inside its own pid namespace.
 */
#include "connection/process_identity.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.hpp"
#include "route/resolver.hpp"

namespace ostrel {
namespace {

// Field 22 of /proc/{pid}/stat; none when the process does not exist.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything.
  std::size_t at = text->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  // The last ")" closes field 2, so each space found after it leads to the next field; 20 steps
  // bring at to the space before field 22.
  int field = 2;
  while (field < 22) {
    at = text->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
    ++field;
  }
  const std::string_view rest = std::string_view(*text).substr(at + 1);
  const auto value = parse_digits(rest.substr(0, rest.find_first_of(" \n")), UINT64_MAX);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::uint64_t namespace_inode(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

ProcessIdentity this_process() {
  ProcessIdentity me;
  me.pid = ::getpid();
  me.start_time = start_time_of(me.pid).value_or(0);
  me.pid_namespace = namespace_inode("/proc/self/ns/pid");
  me.net_namespace = namespace_inode("/proc/self/ns/net");
  return me;
}

Liveness liveness(const ProcessIdentity& process) {
  if (process.pid_namespace != namespace_inode("/proc/self/ns/pid")) return Liveness::Unknown;
  const auto started = start_time_of(process.pid);
  if (!started) {
    // A missing start time alone does not prove the process gone. Signal 0 sends nothing and only
    // tests the pid, and EPERM also means that it exists.
    if (::kill(process.pid, 0) == 0 || errno == EPERM) return Liveness::Unknown;
    return Liveness::Gone;
  }
  // The same pid with another start time is another process.
  return *started == process.start_time ? Liveness::Alive : Liveness::Gone;
}

}  // namespace ostrel
