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
// One file per job: the server here, the stand-in in status_stand_in, the
// command's client in status_client, the clean-up in status_cleanup, and
// what they share (names, listing, connecting) in status_folder.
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

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "connection/status_folder.hpp"

namespace ostrel {

inline constexpr const char* kStatusFolder = "/run/ostrel";
// The largest answer either side handles (a thousand mesh links take a
// small part of it).
inline constexpr std::size_t kMaxStatusAnswer = 8 << 20;
// Clients answered per wake-up of the data plane; more wait for the next.
inline constexpr int kStatusAnswersPerWake = 16;

// Answers the clients waiting now on the listening socket, up to
// kStatusAnswersPerWake: each one of this user's gets answer() (made once per
// call, only when someone waits) and is closed; others are closed unanswered.
// Never waits.
void serve_status_clients(int listening, const std::function<std::string()>& answer);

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

  // serve_status_clients on this socket.
  void serve(const std::function<std::string()>& answer) const;

 private:
  StatusSocket(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace ostrel
