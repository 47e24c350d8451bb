#include "connection/record.hpp"

#include <unistd.h>
#include <utility>

#include "route/resolver.hpp"

namespace ostrel {

Result<CrashRecord> CrashRecord::create(const std::string& folder) {
  if (Result<void> ready = prepare_state_folder(folder); !ready) return fail(ready.error());
  // The thread's id: the process's for the command line, and one of its own
  // for each connection of a process that runs several (the service).
  return CrashRecord(folder + "/" + std::string(kRecordPrefix) + std::to_string(::gettid()) +
                     std::string(kRecordSuffix));
}

CrashRecord::CrashRecord(CrashRecord&& other) noexcept
    : path_(std::move(other.path_)),
      written_(std::exchange(other.written_, false)),
      facts_(std::move(other.facts_)) {
  other.path_.clear();
}

CrashRecord::~CrashRecord() {
  if (written_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> CrashRecord::save(const RouteState& state) {
  facts_.state = state;
  return write();
}

Result<void> CrashRecord::save(const KeptPaths& kept) {
  facts_.kept_paths = kept.added;
  return write();
}

Result<void> CrashRecord::save_kill_switch(bool on) {
  facts_.kill_switch = on;
  return write();
}

Result<void> CrashRecord::write() {
  written_ = true;
  facts_.owner = this_process();
  return write_file_atomically(path_, encode_record(facts_), 0600, Links::NoFollow);
}

}  // namespace ostrel
