// The status socket's stand-in: answers for a connection while no data plane
// serves its status socket (the set-up, a rejoin).
//
//   {
//     StatusStandIn during_set_up(socket, status_answer(so_far));  // a thread of its own
//     ...
//   }  // joined here; the data plane serves the socket from now on
#pragma once

#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "connection/status_socket.hpp"

namespace ostrel {

// Answers every client of a socket with one fixed answer, on a thread of
// its own, from its making until it goes; for the stretches when no data
// plane serves the socket. Without a thread (the system refused one) it
// does nothing and the clients wait. It listens on a descriptor of the socket
// of its own, so the socket's owner may move while it answers.
class StatusStandIn {
 public:
  StatusStandIn(const StatusSocket& socket, std::string answer);
  StatusStandIn(const StatusStandIn&) = delete;
  StatusStandIn& operator=(const StatusStandIn&) = delete;
  ~StatusStandIn();  // stops and joins the thread

 private:
  UniqueFd listening_;  // the socket's, duplicated
  UniqueFd wake_;
  std::thread thread_;  // last: it uses the descriptors above
};

}  // namespace ostrel
