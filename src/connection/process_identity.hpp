// Who wrote a crash record: a process named by pid, start time and
// namespaces, so that a pid used again by another process is told apart.
//
//   ProcessIdentity me = this_process();
//   if (liveness(record.owner) == Liveness::Gone) repair(record);
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace ostrel {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, /proc/{pid}/stat field 22
  std::uint64_t pid_namespace = 0;
  std::uint64_t net_namespace = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

ProcessIdentity this_process();

enum class Liveness { Alive, Gone, Unknown };
// Unknown for a process of another pid namespace (it cannot be looked up).
Liveness liveness(const ProcessIdentity& process);

// The inode of a namespace file such as "/proc/self/ns/net"; 0 when unknown.
std::uint64_t namespace_inode(const char* path);

}  // namespace ostrel
