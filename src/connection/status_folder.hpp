// The status folder as each of its jobs sees it (the server, status_socket;
// the stand-in, status_stand_in; the client, status_client; the clean-up,
// status_cleanup): the sockets' names, the folder's listing and a connection
// to one socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <vector>

#include "base/unique_fd.hpp"

namespace ostrel {

using StatusClock = std::chrono::steady_clock;

inline constexpr std::string_view kStatusPrefix = "status-";
inline constexpr std::string_view kStatusSuffix = ".sock";
// A socket being set up: ".{final name}.{pid}.new".
inline constexpr std::string_view kNewStatusSuffix = ".new";

// "status-{net_namespace}-{pid}-{socket}.sock"
std::string status_socket_name(std::uint64_t net_namespace, std::int64_t pid, std::uint64_t socket);
bool is_status_name(std::string_view name);

// None when the path does not fit.
std::optional<sockaddr_un> unix_address(const std::string& path);

// A connection to a status socket, or the errno that refused it
// (ECONNREFUSED: nobody listens there any more; ETIMEDOUT: the backlog stayed
// full until the deadline).
struct Connected {
  UniqueFd fd;
  int error = 0;
};
Connected connect_to(const std::string& path, StatusClock::time_point deadline);

struct StatusEntry {
  std::string name;
  std::string path;
};

// The folder's entries whose names pass `keep`, sorted by name; none when
// there is no folder; the errno when it cannot be read.
std::expected<std::vector<StatusEntry>, int> list_status_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& keep);

}  // namespace ostrel
