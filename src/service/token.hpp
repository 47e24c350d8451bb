// A token a caller hands over as an open descriptor (the service never opens
// a path a caller names): read to its end at once, never waiting for a
// writer that has not finished.
#pragma once

#include <string>

#include "base/result.hpp"

namespace ostrel::service {

// The content without the line ends at its end. Errors: "{system error}",
// "not at its end (give a file, or a pipe whose writing end is closed)",
// "longer than 64 KiB", "not valid UTF-8".
Result<std::string> read_token_descriptor(int fd);

// Overwrites the text's bytes, then empties it.
void wipe(std::string& text);

}  // namespace ostrel::service
