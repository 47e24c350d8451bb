// Reading a secret (a token) from a file the user names, as the user the
// program runs as, without being led to someone else's file:
//
//   Result<std::string> token = read_secret_file("/etc/ostrel/token", 64 * 1024);
//
// The file must be a regular file owned by the user the program runs as,
// with no access for its group or others. A symbolic link on the way (the
// file itself or a folder above it) is followed only when the folder that
// holds the link is one nobody but root and that user can write: a link
// that another user planted (or could swap) could otherwise point at any
// file the program may read, whose content would then leave as a token.
// Nothing that is not a regular file is opened for reading (a FIFO would
// block until someone writes; a device could be anything).
#pragma once

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace ostrel {

// The file's bytes, at most `limit` of them (longer: an error). Errors name
// the reason: "not a regular file", "owned by user 1000, not by the user
// ostrel runs as (0)", "open to other users (mode 0640); make it its
// owner's only (chmod 600)", "the symbolic link /tmp/x is in a folder other
// users can write; name the file itself", or the system's error text.
Result<std::string> read_secret_file(const std::string& path, std::size_t limit);

}  // namespace ostrel
