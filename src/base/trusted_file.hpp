// Files that the program (running as root) starts or loads must be ones that
// nobody but root, or the program's own user, could have written: owned by
// one of them, and writable neither by the file's group nor by others.
//
//   struct stat st{};
//   if (::fstat(fd, &st) != 0) ...;
//   if (const auto why = distrust_reason(st)) return fail(path + ": " + *why);
//   // why: "owned by user 1000", "writable by its group" or "writable by others"
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>

namespace ostrel {

// Why a file with this status must not be trusted; nothing when it may be.
std::optional<std::string> distrust_reason(const struct stat& st);

}  // namespace ostrel
