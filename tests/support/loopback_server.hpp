// Scripted TCP servers on loopback for tests of anything that talks HTTP.
//
//   LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n{}"));
//   auto reply = http_exchange(server.address(), request);
//   EXPECT_EQ(server.request(), request);      // the bytes the client sent
//
// The server accepts on 127.0.0.1:0 (or [::1]:0) in a thread of its own and
// handles its connections one after the other with the same script. A request
// is read up to the end of its header and then as many body bytes as its
// Content-Length names, so the client need not close its side first.
//
// Also here: a port that refuses every connection, and a listener whose full
// accept queue makes the kernel drop new connection attempts (a connect to it
// hangs until the client's own time limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace ostrel::testing {

struct ServerScript {
  // Sent after the request has arrived, in one piece.
  std::string reply;
  // Further pieces, each after its pause (to show that the reply is read
  // until the server closes, not until the first piece).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> more;
  // Read the request before replying. Off: reply at once.
  bool read_request = true;
  // Keep the connection open after the reply until the client closes it.
  bool hold_open = false;
  // Close with a reset as soon as the first bytes of the request arrive.
  bool reset = false;

  ServerScript then(std::chrono::milliseconds pause, std::string piece) const {
    ServerScript next = *this;
    next.more.emplace_back(pause, std::move(piece));
    return next;
  }
  ServerScript holding_open() const {
    ServerScript next = *this;
    next.hold_open = true;
    return next;
  }
  ServerScript without_reading() const {
    ServerScript next = *this;
    next.read_request = false;
    return next;
  }
};

// Reads the request, sends `reply`, closes.
inline ServerScript replying(std::string reply) {
  ServerScript script;
  script.reply = std::move(reply);
  return script;
}
// Reads the request and never answers; closes when the client does.
inline ServerScript never_answering() { return replying("").holding_open(); }
// Resets every connection once its first bytes have arrived.
inline ServerScript resetting() {
  ServerScript script;
  script.reset = true;
  return script;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerScript script, const char* bind_address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}" or "[::1]:{port}".
  std::string address() const;

  // The request of the first connection, once that connection is over
  // (waits up to 30 seconds; "" when none came).
  std::string request();
  // The requests of all connections handled so far.
  std::vector<std::string> requests();

 private:
  void serve();
  void handle(int connection);
  // Waits until `fd` is readable or the server stops; false when stopping.
  bool wait_readable(int fd, int timeout_ms);

  ServerScript script_;
  std::string bind_address_;
  UniqueFd listener_;
  UniqueFd stop_;  // an eventfd, readable once the server stops
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that is bound but not listening: every connection to it
// is refused at once.
struct RefusingPort {
  RefusingPort();
  UniqueFd socket;
  std::uint16_t port = 0;
  std::string address() const;
};

// A listener on 127.0.0.1 with an accept queue of one that is already full:
// the kernel drops every further connection attempt, so a client's connect
// neither completes nor fails.
struct SilentListener {
  SilentListener();
  UniqueFd listener;
  UniqueFd filler;
  std::uint16_t port = 0;
  std::string address() const;
};

}  // namespace ostrel::testing
