/*
 * Sets SO_MARK through one setsockopt call, whose failure becomes false.
 */
#include "base/socket_mark.hpp"

#include <sys/socket.h>

namespace ostrel {

bool mark_own_socket(int fd) {
  const std::uint32_t mark = kOwnSocketMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace ostrel
