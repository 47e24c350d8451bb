#include "connection/status_client.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/trusted_file.hpp"
#include "connection/process_identity.hpp"
#include "connection/status_folder.hpp"
#include "connection/status_socket.hpp"

namespace ostrel {
namespace {

// What the socket has now, appended to `answer`: true once the other side
// has closed (the whole answer is in), false while more may come.
Result<bool> read_available(int fd, std::string& answer) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.size() > kMaxStatusAnswer)
        return fail("answer longer than " + std::to_string(kMaxStatusAnswer) + " bytes");
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return false;
    return fail(last_os_error_text());
  }
}

}  // namespace

Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit) {
  // Only a folder of root's (or this user's) that nobody else can write
  // holds sockets worth asking: anyone else could have put a socket there
  // that answers with a connection of its own making.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return StatusReport{};
    return fail(folder + ": " + last_os_error_text());
  }
  if (S_ISLNK(info.st_mode)) return fail("cannot use " + folder + ": it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail("cannot use " + folder + ": it is no folder");
  if (const auto why = distrust_reason(info)) return fail("cannot use " + folder + ": " + *why);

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
  // Every socket is asked at once, within one deadline for all: a few that
  // never answer cost the limit once, not once each.
  const StatusClock::time_point deadline = StatusClock::now() + limit;
  struct Asked {
    const StatusEntry* entry;
    UniqueFd fd;
    std::string answer;
  };
  std::vector<Asked> asked;
  StatusReport report;
  for (const StatusEntry& e : *entries) {
    // A full backlog is tried again below, until the deadline.
    Connected c = connect_to(e.path, StatusClock::now());
    if (c.error == ECONNREFUSED) {
      (void)::unlink(e.path.c_str());  // its process is gone
      continue;
    }
    if (refused(c.error)) return fail("permission denied: run as root");
    if (c.error == ENOENT) continue;  // it went while we looked
    if (c.error != 0 && c.error != ETIMEDOUT) {
      report.problems.push_back(e.name + ": " + os_error_text(c.error));
      continue;
    }
    asked.push_back({&e, std::move(c.fd), {}});
  }
  std::vector<std::pair<const StatusEntry*, std::string>> answers;
  while (!asked.empty()) {
    std::vector<pollfd> waits;
    bool retry = false;
    for (Asked& a : asked) {
      if (!a.fd) {
        Connected c = connect_to(a.entry->path, StatusClock::now());
        if (c.error == 0) a.fd = std::move(c.fd);
        retry = retry || !a.fd;
      }
      waits.push_back({a.fd ? a.fd.get() : -1, POLLIN, 0});
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - StatusClock::now()).count();
    if (left <= 0) break;
    if (::poll(waits.data(), waits.size(),
               static_cast<int>(retry ? std::min<long>(left, 10) : left)) < 0 &&
        errno != EINTR)
      break;
    for (std::size_t i = asked.size(); i-- > 0;) {
      if (waits[i].revents == 0) continue;
      Asked& a = asked[i];
      const Result<bool> ended = read_available(a.fd.get(), a.answer);
      if (!ended) {
        report.problems.push_back(a.entry->name + ": " + ended.error());
      } else if (!*ended) {
        continue;
      } else if (!a.answer.empty()) {  // empty: it closed as it went away
        answers.emplace_back(a.entry, std::move(a.answer));
      }
      asked.erase(asked.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Asked& a : asked) report.problems.push_back(a.entry->name + ": no answer in time");
  for (auto& [entry, answer] : answers) {
    auto status = parse_status(answer);
    if (!status) {
      report.problems.push_back(entry->name + ": " + status.error());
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
