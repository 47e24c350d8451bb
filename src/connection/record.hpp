// Crash recovery: what a connection changed outside its own interface (full-
// tunnel mode's routes, rule and resolver settings; split mode's kept paths;
// the kill switch),
// kept on disk while the connection lives, so that a later start can put it
// back after a kill, a crash or a power cut.
//
//   Result<CrashRecord> record = CrashRecord::create("/var/lib/ostrel");
//   record->save(state);          // before each change (atomic: temp, fsync, rename)
//   ...                           // teardown undoes the changes
//   record.reset();               // clean end: the file goes
//
//   // At every start, before anything else:
//   if (auto line = repair_after_crashes("/var/lib/ostrel", files, kill_switch)) log(*line);
//
// The parts, one job each: who wrote a record (process_identity.hpp), its
// text (record_format.hpp), the full-tunnel lock (full_tunnel_lock.hpp) and
// the repair (repair.hpp). This file writes the record.
#pragma once

#include <string>

#include "base/result.hpp"
#include "connection/full_tunnel_lock.hpp"
#include "connection/process_identity.hpp"
#include "connection/record_format.hpp"
#include "connection/repair.hpp"
#include "route/full_tunnel.hpp"
#include "route/route_policy.hpp"

namespace ostrel {

inline constexpr const char* kStateFolder = "/var/lib/ostrel";

// The records' names in the state folder: "connection-{tid}.record", the id
// of the thread that made it (the process's id for the command line); the
// record itself names its process (process_identity.hpp).
inline constexpr std::string_view kRecordPrefix = "connection-";
inline constexpr std::string_view kRecordSuffix = ".record";

class CrashRecord {
 public:
  // Creates the folder when missing (mode 0700; see prepare_state_folder);
  // no file is written yet.
  static Result<CrashRecord> create(const std::string& folder);
  CrashRecord(CrashRecord&& other) noexcept;
  CrashRecord& operator=(CrashRecord&&) = delete;
  CrashRecord(const CrashRecord&) = delete;
  ~CrashRecord();  // removes the file

  // Replaces the record atomically with this state of full-tunnel mode, or
  // of split mode's kept paths (the other part stays as last saved). The
  // file is replaced, never written through: a link planted at its name goes.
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
  DecodedRecord facts_;
};

}  // namespace ostrel
