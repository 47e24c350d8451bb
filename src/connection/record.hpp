// Crash recovery: what a connection changed outside its own interface (full-
// tunnel mode's routes, rule and resolver file; split mode's kept paths), kept on disk while the connection lives, so that a later start
// can put it back after a kill, a crash or a power cut.
//
//   Result<CrashRecord> record = CrashRecord::create("/var/lib/ostrel");
//   record->save(state);          // before each change (atomic: temp, fsync, rename)
//   ...                           // teardown undoes the changes
//   record.reset();               // clean end: the file goes
//
//   // At every start, before anything else:
//   if (auto line = repair_after_crashes("/var/lib/ostrel")) log(*line);
//
// A record names its process by pid, start time and namespaces. Only records
// whose process is certainly gone (and that were written in this network
// namespace) are repaired, so two live processes never undo each other's
// work. The folder is locked while a repair runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "route/full_tunnel.hpp"
#include "route/route_policy.hpp"

namespace ostrel {

inline constexpr const char* kStateFolder = "/var/lib/ostrel";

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

// kept_paths: split mode's host routes around the tunnel ("route add ..."
// argument lists, route/route_policy.hpp). kill_switch: the kill switch's
// table is (or is about to be) in place.
std::string encode_record(const ProcessIdentity& owner, const RouteState& state,
                          const std::vector<IpArgs>& kept_paths = {}, bool kill_switch = false);
struct DecodedRecord {
  ProcessIdentity owner;
  RouteState state;
  std::vector<IpArgs> kept_paths;
  bool kill_switch = false;
};
Result<DecodedRecord> decode_record(const std::string& text);

class CrashRecord {
 public:
  // Creates the folder when missing (mode 0700); no file is written yet.
  static Result<CrashRecord> create(const std::string& folder);
  CrashRecord(CrashRecord&& other) noexcept;
  CrashRecord& operator=(CrashRecord&&) = delete;
  CrashRecord(const CrashRecord&) = delete;
  ~CrashRecord();  // removes the file

  // Replaces the record atomically with this state of full-tunnel mode, or
  // of split mode's kept paths (the other part stays as last saved).
  Result<void> save(const RouteState& state);
  Result<void> save(const KeptPaths& kept);
  // The kill switch is about to go in (before it does) or is gone.
  Result<void> save_kill_switch(bool on);
  const std::string& path() const { return path_; }

 private:
  explicit CrashRecord(std::string path) : path_(std::move(path)) {}
  Result<void> write();
  std::string path_;
  bool written_ = false;
  RouteState state_;
  std::vector<IpArgs> kept_;
  bool kill_switch_ = false;
};

// One full-tunnel connection per network namespace: held for the
// connection's life, released (and its file removed) when it ends or the
// process dies.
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

// Repairs what processes that are gone left behind and removes their
// records. Returns one line saying what was repaired, or none when there
// was nothing to do.
//
// A kill switch such a process left stays in place when this start asks for
// the switch again (keep_kill_switch), so no gap opens before this run's own
// replaces it; its record is then kept, naming only the switch, for a later
// start to settle. Otherwise the table goes. A table that a live ostrel of
// this network namespace holds is never touched.
std::optional<std::string> repair_after_crashes(const std::string& folder,
                                                bool keep_kill_switch = false);

}  // namespace ostrel
