/*
 * Turns numeric ids into answers from the system's group and user databases through the reentrant
 * lookups, growing the buffer when an entry does not fit.
 */
#include "service/caller.hpp"

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <vector>

namespace ostrel::service {

bool in_group(std::span<const gid_t> gids, const char* group) {
  std::vector<char> buffer(16 * 1024);
  struct group entry {};
  struct group* found = nullptr;
  // ERANGE means that the entry outgrew the buffer: it doubles from 16 KiB and the lookup repeats,
  // 16 MiB (1 << 24) being the last size tried.
  while (::getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  return std::find(gids.begin(), gids.end(), found->gr_gid) != gids.end();
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return "uid " + std::to_string(uid);
  return found->pw_name;
}

}  // namespace ostrel::service
