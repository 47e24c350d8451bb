/*
 * Walks a path one name at a time and reads the file at its end only if it passes the checks.
 * `folder` is the descriptor the next name is opened from and `left` holds the names still to
 * come. A link puts its target's names at the front of `left`, a folder becomes the new `folder`,
 * and the last name is checked by type, owner and mode. Only then is it opened for reading,
 * matched against the checked entry and handed to read_all.
 */
#include "base/secret_file.hpp"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ostrel {
namespace {

// As many links as the kernel itself follows in one path.
constexpr int kMostLinks = 40;

// A folder whose entries nobody but root and this user can change.
bool only_ours(const struct stat& folder) {
  const uid_t owner = folder.st_uid;
  return (owner == 0 || owner == ::geteuid()) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Empty names are dropped, so "/etc//token" gives "etc" and "token", and "/" gives none. "." and
// ".." stay as names for openat to resolve.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The loop ends once more than `limit` bytes are held, so a file of exactly `limit` bytes still
// passes: the next read returns 0.
Result<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return fail("longer than " + std::to_string(limit / 1024) + " KiB");
}

}  // namespace

Result<std::string> read_secret_file(const std::string& path, std::size_t limit) {
  if (path.empty()) return fail(os_error_text(ENOENT));
  // The path is walked one name at a time with descriptors, so that what is
  // checked is what is opened: nothing can be swapped in between.
  UniqueFd folder(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(last_os_error_text());
  std::string walked = path.front() == '/' ? "" : ".";
  std::deque<std::string> left = components(path);
  if (left.empty()) return fail("not a regular file");  // "/" itself
  int links = 0;
  for (;;) {
    const std::string name = left.front();
    left.pop_front();
    // With O_PATH and O_NOFOLLOW a link is opened as itself, so fstat sees the link and not its
    // target.
    UniqueFd here(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!here) return fail(last_os_error_text());
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) return fail(last_os_error_text());
    if (S_ISLNK(st.st_mode)) {
      struct stat holder {};
      if (::fstat(folder.get(), &holder) != 0) return fail(last_os_error_text());
      if (!only_ours(holder)) {
        return fail("the symbolic link " + walked + "/" + name +
                    " is in a folder other users can write; name the file itself");
      }
      if (++links > kMostLinks) return fail(os_error_text(ELOOP));
      char target[4096];
      const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target, sizeof target);
      if (n < 0) return fail(last_os_error_text());
      // readlinkat cuts a long target without an error, so a full buffer may hold only part of it
      // and is refused.
      if (static_cast<std::size_t>(n) == sizeof target) return fail(os_error_text(ENAMETOOLONG));
      const std::string to(target, static_cast<std::size_t>(n));
      std::deque<std::string> rest = components(to);
      rest.insert(rest.end(), left.begin(), left.end());
      // With "token" left and a link to "conf/live", this gives conf, live, token. A relative
      // target goes on from the folder that holds the link, so only an absolute one resets
      // `folder`.
      left = std::move(rest);
      if (!to.empty() && to.front() == '/') {
        folder = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return fail(last_os_error_text());
        walked = "";
      }
      if (left.empty()) return fail("not a regular file");  // a link to "/"
      continue;
    }
    if (!left.empty()) {
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      folder = std::move(here);
      walked += "/" + name;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Stricter than for folders: a file of root's is refused unless the program itself runs as
    // root.
    if (st.st_uid != ::geteuid()) {
      return fail("owned by user " + std::to_string(st.st_uid) +
                  ", not by the user ostrel runs as (" + std::to_string(::geteuid()) + ")");
    }
    if ((st.st_mode & 0077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return fail(std::string("open to other users (mode ") + mode +
                  "); make it its owner's only (chmod 600)");
    }
    // Opened for reading from the same folder, as the same entry: a FIFO
    // swapped in meanwhile does not block (O_NONBLOCK) and is refused below.
    UniqueFd file(::openat(folder.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return fail(last_os_error_text());
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return fail(last_os_error_text());
    // `here` is still open and keeps the inode in use, so its number cannot pass to a new file:
    // equal device and inode mean the same file.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
      return fail("changed while it was read");
    return read_all(file.get(), limit);
  }
}

}  // namespace ostrel
