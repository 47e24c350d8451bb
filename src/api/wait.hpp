// The one wait of every blocking exchange with a server (the HTTP exchange
// and the streams built on it): until a socket is ready, a deadline passes
// or the connection's stop is requested, whichever comes first.
//
//   const auto deadline = std::chrono::steady_clock::now() + kReceiveTimeLimit;
//   switch (wait_for_fd(sock, POLLIN, deadline, stop)) {
//     case WaitResult::Ready: ...;              // read now
//     case WaitResult::TimedOut: ...;
//     case WaitResult::Stopped: return fail("stopped");
//     case WaitResult::Failed: return fail(last_os_error_text());
//   }
#pragma once

#include <chrono>

namespace ostrel {

class ShutdownFlag;

enum class WaitResult { Ready, TimedOut, Stopped, Failed };

// Waits until fd reports one of events (poll(2) bits; errors and hang-ups
// count as ready), the deadline passes, or stop (may be null) is set.
// Interruptions by signals neither end the wait nor move the deadline.
// Failed leaves errno set. With fd -1 it only waits for the deadline or the
// stop.
WaitResult wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       const ShutdownFlag* stop);

}  // namespace ostrel
