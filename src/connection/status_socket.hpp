// The status sockets: each running connection answers on a Unix socket of
// its own under /run/ostrel, and `ostrel --status` asks every one of its
// network namespace.
//
//   // The connection, once it is up; fd() is one more descriptor in the
//   // data plane's wait:
//   Result<StatusSocket> socket = StatusSocket::open(kStatusFolder);
//   {
//     StatusStandIn during_set_up(*socket, answer_so_far);   // a thread of its own
//     ...
//   }
//   socket->serve([&] { return status_json(connection.status()).dump(); });
//
//   // The command:
//   Result<StatusReport> report = read_status_sockets(kStatusFolder, 3s);
//
// The folder is root's own (0700) and each socket 0600; a socket is named
// "status-{network namespace inode}-{pid}-{socket inode}.sock", so the
// command finds the connections of its own namespace by name. A client is
// answered in one non-blocking send of the whole answer and the connection
// is closed at once, without reading anything: a client that never reads,
// never closes or floods the socket with connections cannot hold the data
// plane up. While no data plane runs (the set-up, a rejoin), a StatusStandIn
// answers on a thread of its own with what is known then. A socket nobody
// listens on any more (its process is gone) is removed by the command and by
// the repair at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "connection/status.hpp"

namespace ostrel {

inline constexpr const char* kStatusFolder = "/run/ostrel";
// The largest answer either side handles (a thousand mesh links take a
// small part of it).
inline constexpr std::size_t kMaxStatusAnswer = 8 << 20;
// Clients answered per wake-up of the data plane; more wait for the next.
inline constexpr int kStatusAnswersPerWake = 16;

// "status-{net_namespace}-{pid}-{socket}.sock"
std::string status_socket_name(std::uint64_t net_namespace, std::int64_t pid, std::uint64_t socket);

class StatusSocket {
 public:
  // Creates the folder when missing (0700), refuses one that is not a
  // directory of this user's or that others may write to (and takes group
  // and other permissions off it), then binds and listens under a temporary
  // name and renames the socket into place (0600), so that nobody ever
  // finds it not listening. Non-blocking.
  static Result<StatusSocket> open(const std::string& folder);
  StatusSocket(StatusSocket&& other) noexcept = default;
  StatusSocket& operator=(StatusSocket&&) = delete;
  StatusSocket(const StatusSocket&) = delete;
  ~StatusSocket();  // removes the socket

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Answers the clients waiting now, up to kStatusAnswersPerWake: each one
  // of this user's gets answer() (made once per call, only when someone
  // waits) and is closed; others are closed unanswered. Never waits.
  void serve(const std::function<std::string()>& answer) const;

 private:
  StatusSocket(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Answers every client of a socket with one fixed answer, on a thread of
// its own, from its making until it goes; for the stretches when no data
// plane serves the socket. Without a thread (the system refused one) it
// does nothing and the clients wait.
class StatusStandIn {
 public:
  StatusStandIn(const StatusSocket& socket, std::string answer);
  StatusStandIn(const StatusStandIn&) = delete;
  StatusStandIn& operator=(const StatusStandIn&) = delete;
  ~StatusStandIn();  // stops and joins the thread

 private:
  UniqueFd wake_;
  std::thread thread_;
};

// Removes the sockets in folder that nobody listens on any more, and the
// temporary names of processes that are gone. Returns how many went.
std::size_t remove_stale_status_sockets(const std::string& folder);

struct StatusReport {
  std::vector<ConnectionStatus> connections;  // in interface order
  // One line per socket that was skipped for a reason worth telling (no
  // answer in time, an answer that does not read); stale sockets are not.
  std::vector<std::string> problems;
};

// Asks every socket of this network namespace in folder, each within
// `limit`. Stale sockets are removed. An error only when the folder cannot
// be read for lack of permission: "permission denied: run as root".
Result<StatusReport> read_status_sockets(const std::string& folder, std::chrono::milliseconds limit);

}  // namespace ostrel
