#include "service/token.hpp"

#include <cerrno>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace ostrel::service {

namespace {
constexpr std::size_t kMaxToken = 64 * 1024;
}

Result<std::string> read_token_descriptor(int fd) {
  char buffer[4096];
  // Room for all of it from the start: no copy is left behind by a growth.
  std::string token;
  token.reserve(kMaxToken + sizeof buffer);
  while (token.size() <= kMaxToken) {
    // A pipe or socket whose writer is still there and says nothing more
    // would hold the service up: only what is there now counts.
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int n_ready = ::poll(&ready, 1, 0);
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready < 0) {
      wipe(token);
      return fail(last_os_error_text());
    }
    if (n_ready == 0) {
      wipe(token);
      return fail("not at its end (give a file, or a pipe whose writing end is closed)");
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sodium_memzero(buffer, sizeof buffer);
      wipe(token);
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    token.append(buffer, static_cast<std::size_t>(n));
  }
  sodium_memzero(buffer, sizeof buffer);
  if (token.size() > kMaxToken) {
    wipe(token);
    return fail("longer than 64 KiB");
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!is_valid_utf8(token)) {
    wipe(token);
    return fail("not valid UTF-8");
  }
  return token;
}

void wipe(std::string& text) {
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace ostrel::service
