/*
 * Tests the owner, then the group and other write bits; the first failure is the reason given, so
 * mode 0666 names just the group.
 */
#include "base/trusted_file.hpp"

#include <unistd.h>

namespace ostrel {

std::optional<std::string> distrust_reason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "owned by user " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  return std::nullopt;
}

}  // namespace ostrel
