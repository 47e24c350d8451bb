#include "connection/status_stand_in.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace ostrel {

StatusStandIn::StatusStandIn(const StatusSocket& socket, std::string answer)
    : listening_(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!listening_ || !wake_) return;
  try {
    // The thread uses only what the stand-in owns (and outlives it).
    thread_ =
        std::thread([listening = listening_.get(), wake = wake_.get(), answer = std::move(answer)] {
          for (;;) {
            pollfd fds[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) serve_status_clients(listening, [&] { return answer; });
          }
        });
  } catch (const std::system_error&) {
    // No thread: clients wait until the data plane serves them.
  }
}

StatusStandIn::~StatusStandIn() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace ostrel
