#include "connection/repair.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/trusted_file.hpp"
#include "base/unique_fd.hpp"
#include "connection/record.hpp"
#include "route/full_tunnel.hpp"
#include "route/kill_switch.hpp"
#include "route/route_check.hpp"

namespace ostrel {
namespace {

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Split mode's host routes kept outside the tunnel, each only while it is
// still the route that was added.
void remove_kept_paths(const std::vector<HostRoute>& kept, std::vector<std::string>& done) {
  for (const HostRoute& added : kept) {
    if (!host_route_is_ours(added.address, added.gateway, added.device)) continue;
    if (run_ip(ip_args::kept_route_del(added)))
      done.push_back("host route " + added.address + "/32");
  }
}

}  // namespace

std::optional<std::string> repair_after_crashes(const std::string& folder,
                                                const ResolverFiles& files, bool keep_kill_switch) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return std::nullopt;  // no folder: nothing was ever recorded
  // Records in a folder someone else could write may be anyone's: acting on
  // them would let that someone remove routes as root.
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return std::nullopt;
  if (const auto why = distrust_reason(info))
    return "crash records not read: cannot use " + folder + ": " + *why;
  // One repair at a time: two starts must not undo the same record twice.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  std::vector<std::string> names;
  std::vector<std::string> locks;
  if (DIR* listing = ::fdopendir(::dup(dir.get()))) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.starts_with(kRecordPrefix) && name.ends_with(kRecordSuffix)) names.push_back(name);
      if (name.starts_with(kLockPrefix) && name.ends_with(kLockSuffix)) locks.push_back(name);
    }
    ::closedir(listing);
  }
  // A lock file whose holder died stays behind unlocked: it goes (an
  // acquirer that opened it meanwhile sees it gone and makes a new one).
  for (const std::string& name : locks) {
    const std::string path = folder + "/" + name;
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  }
  const std::uint64_t own_net = namespace_inode("/proc/self/ns/net");
  struct Found {
    std::string path;
    DecodedRecord record;
  };
  std::vector<Found> gone;
  std::vector<std::string> reports;
  // A live ostrel of this namespace with a kill switch holds the table.
  bool table_held = false;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // A link (or anything but a file) is no record of ours: it goes unread.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    const auto text = S_ISREG(info.st_mode) ? read_whole_file(path, nullptr, Links::NoFollow)
                                            : std::optional<std::string>();
    if (S_ISREG(info.st_mode) && !text) continue;
    auto record = text ? decode_record(*text) : fail("no file");
    if (!record) {
      ::unlink(path.c_str());
      reports.push_back("removed the unreadable record " + path);
      continue;
    }
    if (liveness(record->owner) != Liveness::Gone) {
      if (record->kill_switch && record->owner.net_namespace == own_net) table_held = true;
      continue;
    }
    // Routes and rules live in the network namespace the record was made in.
    if (record->owner.net_namespace != own_net) continue;
    gone.push_back({path, std::move(*record)});
  }
  for (Found& found : gone) {
    DecodedRecord& record = found.record;
    record.state.files = files;
    std::vector<std::string> done = repair_full_tunnel(record.state);
    remove_kept_paths(record.kept_paths, done);
    const std::string who = "pid " + std::to_string(record.owner.pid);
    bool kept = false;
    if (record.kill_switch && !table_held) {
      const Result<bool> present = kill_switch_present();
      if (present && *present && keep_kill_switch) {
        // Still the dead process's record, now naming only the switch.
        const DecodedRecord rest{
            .owner = record.owner, .state = {}, .kept_paths = {}, .kill_switch = true};
        kept =
            write_file_atomically(found.path, encode_record(rest), 0600, Links::NoFollow).has_value();
        if (kept) {
          table_held = true;
          reports.push_back("kept the kill switch of " + who +
                            ": nothing leaves outside the VPN until this run's own replaces it");
        }
      }
      if (present && *present && !kept) {
        const Result<bool> removed = remove_kill_switch();
        if (removed && *removed) done.push_back("kill switch");
        if (!removed) reports.push_back(removed.error());
      }
    }
    if (!kept) ::unlink(found.path.c_str());
    if (kept && done.empty()) continue;
    reports.push_back(done.empty() ? "nothing left of " + who + " to undo"
                                   : join(done, ", ") + " (left by " + who + ")");
  }
  if (reports.empty()) return std::nullopt;
  ::fsync(dir.get());
  return "repaired what an earlier run left behind: " + join(reports, "; ");
}

}  // namespace ostrel
