#include "connection/status_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <expected>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

#include "base/decimal.hpp"
#include "base/os_error.hpp"
#include "connection/record.hpp"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "status-";
constexpr std::string_view kSuffix = ".sock";
// A socket being set up: ".{final name}.{pid}.new".
constexpr std::string_view kNewSuffix = ".new";

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<void> prepare_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error_text());
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open " + folder + ": " + last_os_error_text());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return fail("cannot read " + folder + ": " + last_os_error_text());
  if (st.st_uid != ::geteuid()) return fail(folder + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return fail("cannot make " + folder + " private: " + last_os_error_text());
  }
  return {};
}

// A connection to a status socket, or the errno that refused it
// (ECONNREFUSED: nobody listens there any more; ETIMEDOUT: the backlog stayed
// full until the deadline).
struct Connected {
  UniqueFd fd;
  int error = 0;
};

Connected connect_to(const std::string& path, Clock::time_point deadline) {
  const auto address = unix_address(path);
  if (!address) return {{}, ENAMETOOLONG};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, errno};
  const auto attempt = [&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0
               ? 0
               : errno;
  };
  int error = attempt();
  // A full backlog (EAGAIN): the connection's loop has not come round yet.
  while (error == EAGAIN && Clock::now() < deadline) {
    ::usleep(10'000);
    error = attempt();
  }
  if (error == EAGAIN) error = ETIMEDOUT;
  if (error != 0) return {{}, error};
  return {std::move(fd), 0};
}

// Everything until the other side closes, within the deadline and the size
// limit.
Result<std::string> read_answer(int fd, Clock::time_point deadline) {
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("no answer in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      return fail(last_os_error_text());
  }
}

struct Entry {
  std::string name;
  std::string path;
};

// The folder's entries whose names pass `keep`, sorted by name; none when
// there is no folder; the errno when it cannot be read.
std::expected<std::vector<Entry>, int> list_folder(const std::string& folder,
                                                   const std::function<bool(std::string_view)>& keep) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<Entry>{};
    return std::unexpected(errno);
  }
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (keep(name)) entries.push_back({name, folder + "/" + name});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

bool is_status_name(std::string_view name) {
  return starts_with(name, kPrefix) && ends_with(name, kSuffix);
}

// The pid in ".{name}.{pid}.new"; 0 when there is none.
pid_t temporary_owner(std::string_view name) {
  if (!starts_with(name, ".") || !ends_with(name, kNewSuffix)) return 0;
  name.remove_suffix(kNewSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const auto pid = parse_digits(name.substr(dot + 1), std::numeric_limits<pid_t>::max());
  return pid ? static_cast<pid_t>(*pid) : 0;
}

bool stale(const std::string& path) {
  return connect_to(path, Clock::now() + std::chrono::milliseconds(100)).error == ECONNREFUSED;
}

}  // namespace

std::string status_socket_name(std::uint64_t net_namespace, std::int64_t pid, std::uint64_t socket) {
  return std::string(kPrefix) + std::to_string(net_namespace) + "-" + std::to_string(pid) + "-" +
         std::to_string(socket) + std::string(kSuffix);
}

Result<StatusSocket> StatusSocket::open(const std::string& folder) {
  if (auto ready = prepare_folder(folder); !ready) return fail(ready.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + last_os_error_text());
  // The socket's own inode tells apart two connections of one process.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("socket: " + last_os_error_text());
  const std::string name = status_socket_name(this_process().net_namespace, ::getpid(), st.st_ino);
  const std::string path = folder + "/" + name;
  const std::string temporary =
      folder + "/." + name + "." + std::to_string(::getpid()) + std::string(kNewSuffix);
  const auto address = unix_address(temporary);
  if (!address) return fail("socket name too long: " + temporary);

  (void)::unlink(temporary.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("bind " + temporary + ": " + last_os_error_text());
  }
  const auto give_up = [&](const std::string& what) {
    const std::string error = what + ": " + last_os_error_text();
    (void)::unlink(temporary.c_str());
    return fail(error);
  };
  if (::chmod(temporary.c_str(), 0600) != 0) return give_up("chmod " + temporary);
  if (::listen(fd.get(), kStatusAnswersPerWake) != 0) return give_up("listen " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up("rename to " + path);
  return StatusSocket(path, std::move(fd));
}

StatusSocket::~StatusSocket() {
  if (fd_) (void)::unlink(path_.c_str());
}

void StatusSocket::serve(const std::function<std::string()>& answer) const {
  std::optional<std::string> text;
  for (int i = 0; i < kStatusAnswersPerWake; ++i) {
    UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nobody else waits; anything else: the next wake-up
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      continue;  // closed unanswered
    }
    if (!text) text = answer();
    if (text->size() > kMaxStatusAnswer) continue;
    // Room for the whole answer in the socket's send buffer, so the one send
    // below never waits for the client to read.
    const int room = static_cast<int>(text->size() + 65536);
    if (::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
      (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    (void)::send(client.get(), text->data(), text->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Closing leaves what was sent for the client to read, then the end.
  }
}

StatusStandIn::StatusStandIn(const StatusSocket& socket, std::string answer)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) return;
  try {
    thread_ = std::thread([&socket, answer = std::move(answer), wake = wake_.get()] {
      for (;;) {
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) socket.serve([&] { return answer; });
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

std::size_t remove_stale_status_sockets(const std::string& folder) {
  const auto entries = list_folder(folder, [](std::string_view name) {
    return is_status_name(name) || temporary_owner(name) != 0;
  });
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const Entry& e : *entries) {
    bool gone = false;
    if (const pid_t owner = temporary_owner(e.name)) {
      gone = ::kill(owner, 0) != 0 && errno == ESRCH;
    } else {
      gone = stale(e.path);
    }
    if (gone && ::unlink(e.path.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit) {
  const std::string own = std::string(kPrefix) + std::to_string(this_process().net_namespace) + "-";
  const auto entries = list_folder(folder, [&](std::string_view name) {
    return starts_with(name, own) && ends_with(name, kSuffix);
  });
  const auto refused = [](int error) { return error == EACCES || error == EPERM; };
  if (!entries) {
    if (refused(entries.error())) return fail("permission denied: run as root");
    return fail(folder + ": " + os_error_text(entries.error()));
  }
  StatusReport report;
  for (const Entry& e : *entries) {
    const Clock::time_point deadline = Clock::now() + limit;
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
