#include "route/resolver.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Writes content into an open file from its start and flushes it.
Result<void> fill(int fd, const std::string& content) {
  if (::ftruncate(fd, 0) != 0) return fail(last_os_error_text());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(last_os_error_text());
  if (!write_all(fd, content)) return fail(last_os_error_text());
  if (::fsync(fd) != 0) return fail(last_os_error_text());
  return {};
}

// A file that holds nothing but one "nameserver ..." line: the form this
// program writes.
bool is_single_nameserver_line(const std::string& content) {
  return content.starts_with("nameserver ") && content.back() == '\n' &&
         content.find('\n') == content.size() - 1;
}

}  // namespace

std::string nameserver_line(const std::string& address) { return "nameserver " + address + "\n"; }

std::string link_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return current;
    const std::string target(buffer, static_cast<std::size_t>(n));
    current = target.front() == '/' ? target : folder_of(current) + "/" + target;
  }
  return current;
}

std::optional<std::string> read_whole_file(const std::string& path, mode_t* mode, Links links) {
  const int no_follow = links == Links::NoFollow ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | no_follow));
  if (!fd) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (mode) *mode = info.st_mode & 07777;
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<void> write_file_atomically(const std::string& path, const std::string& content, mode_t mode,
                                   Links links) {
  const std::string target = links == Links::Follow ? link_target(path) : path;
  const int no_follow = links == Links::NoFollow ? O_NOFOLLOW : 0;
  const std::string folder = folder_of(target);
  std::string temporary = folder + "/." + name_of(target) + ".ostrel-XXXXXX";
  // mkostemp creates the file (O_EXCL): a link planted at its name fails it.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  struct stat old;
  // Without following, only a file of its own keeps its owner (not a link's).
  const bool existed = links == Links::Follow
                           ? ::stat(target.c_str(), &old) == 0
                           : ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  Result<void> filled = fill(fd.get(), content);
  if (filled && ::fchmod(fd.get(), mode) != 0) filled = fail(last_os_error_text());
  if (filled && existed) (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  if (filled && ::fsync(fd.get()) != 0) filled = fail(last_os_error_text());
  if (filled && ::close(fd.release()) != 0) filled = fail(last_os_error_text());
  if (!filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  if (::rename(temporary.c_str(), target.c_str()) == 0) {
    sync_folder(folder);
    return {};
  }
  const int rename_error = errno;
  ::unlink(temporary.c_str());
  if (rename_error != EBUSY && rename_error != EXDEV) return fail(os_error_text(rename_error));
  // Something is mounted over the file: it can only be rewritten in place.
  UniqueFd in_place(::open(target.c_str(), O_WRONLY | O_CLOEXEC | no_follow));
  if (!in_place) return fail(last_os_error_text());
  if (Result<void> r = fill(in_place.get(), content); !r) return r;
  (void)::fchmod(in_place.get(), mode);
  return {};
}

ResolverChange point_resolver_at(const std::string& nameserver, const ResolverFiles& files,
                                 const std::function<void(const ResolverChange&)>& before_write) {
  ResolverChange change;
  const std::string target = link_target(files.resolver);
  struct stat info;
  change.created = ::stat(target.c_str(), &info) != 0 && errno == ENOENT;
  change.nameserver = nameserver;
  if (before_write) before_write(change);

  const auto give_up = [&](const std::string& why) {
    change.nameserver.reset();
    change.created = false;
    change.note = "DNS stays outside the tunnel: " + why;
    if (before_write) before_write(change);
    return change;
  };

  // The new content keeps the file's permissions (a new file gets 0644).
  mode_t mode = 0644;
  if (!change.created) {
    const std::optional<std::string> current = read_whole_file(target, &mode);
    if (!current) return give_up("cannot read " + files.resolver + ": " + last_os_error_text());
    // A backup counts only while the resolver file still holds the line an
    // earlier run wrote; anything else in it is newer than the backup.
    const bool backup_counts = is_single_nameserver_line(*current) &&
                               read_whole_file(files.backup, nullptr, Links::NoFollow).has_value();
    if (!backup_counts) {
      if (Result<void> saved = write_file_atomically(files.backup, *current, mode, Links::NoFollow);
          !saved) {
        return give_up("cannot back up " + files.resolver + " to " + files.backup + ": " +
                       saved.error());
      }
    }
  }
  if (Result<void> written = write_file_atomically(files.resolver, nameserver_line(nameserver), mode);
      !written) {
    // Nothing of ours is in the resolver file; the fresh backup is only a copy.
    if (change.created) ::unlink(target.c_str());
    ::unlink(files.backup.c_str());
    return give_up("cannot write " + files.resolver + ": " + written.error());
  }
  return change;
}

std::string restore_resolver(const ResolverFiles& files, const std::string& nameserver, bool created) {
  const std::string target = link_target(files.resolver);
  const std::optional<std::string> current = read_whole_file(target);
  if (!current) {
    struct stat info;
    const bool gone = ::lstat(target.c_str(), &info) != 0 && errno == ENOENT;
    // Unreadable (or replaced by something that is no file): the backup stays
    // for a later attempt. Removed since: nothing is ours there any more.
    if (!gone) return "";
    if (created) return "";
    mode_t mode = 0644;
    if (const auto saved = read_whole_file(files.backup, &mode, Links::NoFollow)) {
      if (write_file_atomically(files.resolver, *saved, mode)) {
        ::unlink(files.backup.c_str());
        return "restored " + files.resolver;
      }
    }
    return "";
  }
  if (*current != nameserver_line(nameserver)) {
    // Rewritten by someone else since: newer settings win over the backup.
    if (::unlink(files.backup.c_str()) == 0) return "dropped the stale " + files.backup;
    return "";
  }
  mode_t mode = 0644;
  if (const auto saved = read_whole_file(files.backup, &mode, Links::NoFollow)) {
    if (!write_file_atomically(files.resolver, *saved, mode)) return "";
    ::unlink(files.backup.c_str());
    sync_folder(folder_of(files.backup));
    return "restored " + files.resolver;
  }
  if (created && ::unlink(target.c_str()) == 0) return "removed " + files.resolver;
  return "";
}

}  // namespace ostrel
