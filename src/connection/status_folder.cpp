/*
 * Builds status socket names, lists a folder's entries and connects to one socket by path.
 * Failures come back as errno numbers rather than text, so that the status client can tell a
 * socket nobody listens on from a missing permission. The functions share no state, and each call
 * stands alone.
 */
#include "connection/status_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel {

std::string status_socket_name(std::uint64_t net_namespace, std::int64_t pid, std::uint64_t socket) {
  return std::string(kStatusPrefix) + std::to_string(net_namespace) + "-" + std::to_string(pid) +
         "-" + std::to_string(socket) + std::string(kStatusSuffix);
}

bool is_status_name(std::string_view name) {
  return name.starts_with(kStatusPrefix) && name.ends_with(kStatusSuffix);
}

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the copy below includes the terminating
  // null: with Linux's 108 bytes, 107 is the longest that fits.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Connected connect_to(const std::string& path, StatusClock::time_point deadline) {
  const auto address = unix_address(path);
  if (!address) return {{}, ENAMETOOLONG};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, errno};
  const auto attempt = [&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0
               ? 0
               : errno;
  };
  // The first attempt ignores the deadline, so a caller passing the present moment, as the status
  // client does, gets one try without sleeping.
  int error = attempt();
  // A full backlog (EAGAIN): the connection's loop has not come round yet.
  while (error == EAGAIN && StatusClock::now() < deadline) {
    ::usleep(10'000);
    error = attempt();
  }
  if (error == EAGAIN) error = ETIMEDOUT;
  if (error != 0) return {{}, error};
  return {std::move(fd), 0};
}

std::expected<std::vector<StatusEntry>, int> list_status_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& keep) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<StatusEntry>{};
    return std::unexpected(errno);
  }
  std::vector<StatusEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    // Copied at once, since the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (keep(name)) entries.push_back({name, folder + "/" + name});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const StatusEntry& a, const StatusEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace ostrel
