#include "connection/status_client.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <tuple>
#include <unistd.h>

#include "base/os_error.hpp"
#include "connection/process_identity.hpp"
#include "connection/status_folder.hpp"
#include "connection/status_socket.hpp"

namespace ostrel {
namespace {

// Everything until the other side closes, within the deadline and the size
// limit.
Result<std::string> read_answer(int fd, StatusClock::time_point deadline) {
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.size() > kMaxStatusAnswer)
        return fail("answer longer than " + std::to_string(kMaxStatusAnswer) + " bytes");
      continue;
    }
    if (n == 0) return answer;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(last_os_error_text());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - StatusClock::now()).count();
    if (left <= 0) return fail("no answer in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      return fail(last_os_error_text());
  }
}

}  // namespace

Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit) {
  const std::string own =
      std::string(kStatusPrefix) + std::to_string(this_process().net_namespace) + "-";
  const auto entries = list_status_folder(folder, [&](std::string_view name) {
    return name.starts_with(own) && name.ends_with(kStatusSuffix);
  });
  const auto refused = [](int error) { return error == EACCES || error == EPERM; };
  if (!entries) {
    if (refused(entries.error())) return fail("permission denied: run as root");
    return fail(folder + ": " + os_error_text(entries.error()));
  }
  StatusReport report;
  for (const StatusEntry& e : *entries) {
    const StatusClock::time_point deadline = StatusClock::now() + limit;
    Connected c = connect_to(e.path, deadline);
    if (c.error == ECONNREFUSED) {
      (void)::unlink(e.path.c_str());  // its process is gone
      continue;
    }
    if (refused(c.error)) return fail("permission denied: run as root");
    if (c.error == ENOENT) continue;  // it went while we looked
    if (c.error != 0) {
      report.problems.push_back(
          e.name + ": " + (c.error == ETIMEDOUT ? "no answer in time" : os_error_text(c.error)));
      continue;
    }
    auto answer = read_answer(c.fd.get(), deadline);
    if (!answer) {
      report.problems.push_back(e.name + ": " + answer.error());
      continue;
    }
    if (answer->empty()) continue;  // it closed as it went away
    auto status = parse_status(*answer);
    if (!status) {
      report.problems.push_back(e.name + ": " + status.error());
      continue;
    }
    report.connections.push_back(std::move(*status));
  }
  // By interface, then pid: one order whatever the folder listed first.
  std::sort(report.connections.begin(), report.connections.end(),
            [](const ConnectionStatus& a, const ConnectionStatus& b) {
              return std::tie(a.interface, a.pid) < std::tie(b.interface, b.pid);
            });
  return report;
}

}  // namespace ostrel
