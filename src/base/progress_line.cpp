/*
 * Hands prefix, text and newline to a single writev, looping only after an interruption or a short
 * write.
 */
#include "base/progress_line.hpp"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace ostrel {

void write_progress_line(std::string_view text) {
  constexpr std::string_view kPrefix = "[ostrel] ";
  iovec parts[] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                   {const_cast<char*>(text.data()), text.size()},
                   {const_cast<char*>("\n"), 1}};
  std::size_t first = 0;
  while (first < std::size(parts)) {
    const ssize_t n =
        ::writev(STDERR_FILENO, parts + first, static_cast<int>(std::size(parts) - first));
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is dropped without a report.
    if (n <= 0) return;
    // A short write: go on after what has been written.
    auto done = static_cast<std::size_t>(n);
    while (first < std::size(parts) && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    // For "shutdown", a write of 12 bytes covers the 9-byte prefix and leaves done at 3, so the
    // next round starts at "tdown".
    if (first < std::size(parts)) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

}  // namespace ostrel
