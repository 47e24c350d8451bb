#include "connection/record.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "route/kill_switch.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kMagic = "ostrel-record 1";
constexpr std::string_view kRecordPrefix = "connection-";
constexpr std::string_view kRecordSuffix = ".record";
constexpr std::string_view kLockPrefix = "full-tunnel-";
constexpr std::string_view kLockSuffix = ".lock";

std::uint64_t namespace_inode(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// Field 22 of /proc/{pid}/stat; none when the process does not exist.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything.
  std::size_t at = text->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  int field = 2;
  while (field < 22) {
    at = text->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
    ++field;
  }
  std::uint64_t value = 0;
  const char* begin = text->data() + at + 1;
  const auto [end, error] = std::from_chars(begin, text->data() + text->size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

bool is_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A value that fits on one record line.
bool one_line(const std::string& value) {
  return !value.empty() && value.find('\n') == std::string::npos;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

}  // namespace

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
    if (::kill(process.pid, 0) == 0 || errno == EPERM) return Liveness::Unknown;
    return Liveness::Gone;
  }
  // The same pid with another start time is another process.
  return *started == process.start_time ? Liveness::Alive : Liveness::Gone;
}

std::string encode_record(const ProcessIdentity& owner, const RouteState& state,
                          const std::vector<IpArgs>& kept_paths, bool kill_switch) {
  std::string text(kMagic);
  text += "\n";
  const auto line = [&](std::string_view key, const std::string& value) {
    if (!one_line(value)) return;
    text += key;
    text += ' ';
    text += value;
    text += '\n';
  };
  line("pid", std::to_string(owner.pid));
  line("start", std::to_string(owner.start_time));
  line("pid-ns", std::to_string(owner.pid_namespace));
  line("net-ns", std::to_string(owner.net_namespace));
  line("gateway", state.gateway);
  line("device", state.device);
  line("tun", state.tun_name);
  for (const std::string& address : state.kept_paths) line("host-route", address);
  if (state.rule_from) line("rule-from", *state.rule_from);
  if (state.table_route) line("table-route", "1");
  if (state.dns_server) line("dns-server", *state.dns_server);
  if (state.resolved_link) line("resolved-link", std::to_string(*state.resolved_link));
  if (kill_switch) line("kill-switch", "1");
  if (state.resolver_created) line("resolver-created", "1");
  line("resolver", state.files.resolver);
  line("backup", state.files.backup);
  for (const IpArgs& args : kept_paths) {
    const bool plain = std::all_of(args.begin(), args.end(), [](const std::string& a) {
      return !a.empty() && a.find_first_of(" \n") == std::string::npos;
    });
    if (plain && args.size() >= 3 && args[0] == "route" && args[1] == "add") line("kept-path", join(args, " "));
  }
  text += "end\n";
  return text;
}

Result<DecodedRecord> decode_record(const std::string& text) {
  DecodedRecord record;
  std::string_view rest = text;
  bool first = true;
  bool ended = false;
  int identity_fields = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return fail("unterminated line");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != kMagic) return fail("not a record");
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return fail("bad line");
    const std::string_view key = line.substr(0, space);
    const std::string value(line.substr(space + 1));
    std::uint64_t number = 0;
    RouteState& s = record.state;
    if (key == "pid" || key == "start" || key == "pid-ns" || key == "net-ns") {
      if (!is_number(value, number)) return fail("bad number");
      ++identity_fields;
      if (key == "pid") record.owner.pid = static_cast<pid_t>(number);
      if (key == "start") record.owner.start_time = number;
      if (key == "pid-ns") record.owner.pid_namespace = number;
      if (key == "net-ns") record.owner.net_namespace = number;
    } else if (key == "gateway") {
      s.gateway = value;
    } else if (key == "device") {
      s.device = value;
    } else if (key == "tun") {
      s.tun_name = value;
    } else if (key == "host-route") {
      s.kept_paths.push_back(value);
    } else if (key == "rule-from") {
      s.rule_from = value;
    } else if (key == "table-route") {
      s.table_route = value == "1";
    } else if (key == "dns-server") {
      s.dns_server = value;
    } else if (key == "resolved-link") {
      if (!is_number(value, number) || number == 0 || number > INT32_MAX) return fail("bad link");
      s.resolved_link = static_cast<int>(number);
    } else if (key == "kill-switch") {
      record.kill_switch = value == "1";
    } else if (key == "resolver-created") {
      s.resolver_created = value == "1";
    } else if (key == "resolver") {
      s.files.resolver = value;
    } else if (key == "backup") {
      s.files.backup = value;
    } else if (key == "kept-path") {
      IpArgs args;
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t space = value.find(' ', start);
        args.push_back(value.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
      }
      if (args.size() < 3 || args[0] != "route" || args[1] != "add") return fail("bad kept path");
      record.kept_paths.push_back(std::move(args));
    } else {
      return fail("unknown key");
    }
  }
  // A record cut short (which an atomic write never leaves) is not trusted.
  if (!ended || identity_fields != 4 || record.owner.pid <= 0) return fail("incomplete record");
  return record;
}

Result<CrashRecord> CrashRecord::create(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error_text());
  }
  return CrashRecord(folder + "/" + std::string(kRecordPrefix) + std::to_string(::getpid()) +
                     std::string(kRecordSuffix));
}

CrashRecord::CrashRecord(CrashRecord&& other) noexcept
    : path_(std::move(other.path_)),
      written_(std::exchange(other.written_, false)),
      state_(std::move(other.state_)),
      kept_(std::move(other.kept_)),
      kill_switch_(other.kill_switch_) {
  other.path_.clear();
}

CrashRecord::~CrashRecord() {
  if (written_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> CrashRecord::save(const RouteState& state) {
  state_ = state;
  return write();
}

Result<void> CrashRecord::save(const KeptPaths& kept) {
  kept_ = kept.added;
  return write();
}

Result<void> CrashRecord::save_kill_switch(bool on) {
  kill_switch_ = on;
  return write();
}

Result<void> CrashRecord::write() {
  written_ = true;
  return write_file_atomically(path_, encode_record(this_process(), state_, kept_, kill_switch_), 0600);
}

Result<FullTunnelLock> FullTunnelLock::acquire(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error_text());
  }
  const std::string path = folder + "/" + std::string(kLockPrefix) +
                           std::to_string(namespace_inode("/proc/self/ns/net")) +
                           std::string(kLockSuffix);
  for (int attempt = 0; attempt < 10; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail("cannot open " + path + ": " + last_os_error_text());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail("cannot lock " + path + ": " + last_os_error_text());
      std::string error = "full-tunnel mode is already in use by another ostrel process";
      if (const auto holder = read_whole_file(path); holder && !holder->empty()) {
        std::uint64_t pid = 0;
        const std::string first = holder->substr(0, holder->find('\n'));
        if (is_number(first, pid)) error += " (pid " + first + ")";
      }
      return fail(error);
    }
    // The previous holder may have removed the file between our open and our
    // lock: then the lock is on a file nobody else can find. Try again.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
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

FullTunnelLock::~FullTunnelLock() {
  // Removed while still locked, so nobody can take a lock on it in between.
  if (fd_ && !path_.empty()) ::unlink(path_.c_str());
}

std::optional<std::string> repair_after_crashes(const std::string& folder, bool keep_kill_switch) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;  // no folder: nothing was ever recorded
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
    const auto text = read_whole_file(path);
    if (!text) continue;
    auto record = decode_record(*text);
    if (!record) {
      ::unlink(path.c_str());
      reports.push_back("removed the unreadable record " + path);
      continue;
    }
    const Liveness state = liveness(record->owner);
    if (state != Liveness::Gone) {
      if (record->kill_switch && record->owner.net_namespace == own_net) table_held = true;
      continue;
    }
    // Routes and rules live in the network namespace the record was made in.
    if (record->owner.net_namespace != own_net) continue;
    gone.push_back({path, std::move(*record)});
  }
  for (Found& found : gone) {
    const DecodedRecord& record = found.record;
    std::vector<std::string> done = repair_full_tunnel(record.state);
    for (IpArgs removal : record.kept_paths) {
      removal[1] = "del";
      if (run_ip(removal)) done.push_back("host route " + removal[2]);
    }
    const std::string who = "pid " + std::to_string(record.owner.pid);
    bool kept = false;
    if (record.kill_switch && !table_held) {
      const Result<bool> present = kill_switch_present();
      if (present && *present && keep_kill_switch) {
        // Still the dead process's record, now naming only the switch.
        DecodedRecord rest{.owner = record.owner, .state = {}, .kept_paths = {}, .kill_switch = true};
        kept = write_file_atomically(found.path, encode_record(rest.owner, rest.state, {}, true), 0600)
                   .has_value();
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
