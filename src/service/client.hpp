// The command line's side of the service (service/interface.hpp), for a
// user who may not change the network: the connection runs in the service
// and its lines come back as they happen.
//
//   auto ran = connect_through_service(settings, stop, write_line);
//   if (!ran && ran.error().kind == ServiceError::Kind::NoService) ...
//   return *ran;   // 0 after a stop, 1 after a failed start
//
//   auto connections = status_through_service();   // Status()
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/stop.hpp"
#include "connection/settings.hpp"
#include "connection/status.hpp"

namespace ostrel::service {

struct ServiceError {
  enum class Kind {
    NoService,      // no system bus, or nobody owns (or can start) the name
    NotAuthorized,  // the service refused the caller
    Failed,         // anything else the service or the bus said
  };
  Kind kind = Kind::Failed;
  std::string text;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// Connect with these settings (the token handed over through a pipe, never
// in the call itself), then each Progress line to `line` until the
// connection is disconnected. When `stop` is set, Disconnect is asked for
// and the teardown's lines are relayed too. Returns the exit status the
// command line gives in-process: 0 after a stop, 1 after a failed start or
// when the service went away ("the ostrel service ended" goes to `line`).
ServiceResult<int> connect_through_service(const ConnectSettings& settings, const ShutdownFlag& stop,
                                           const std::function<void(const std::string&)>& line);

// Status(): the connections the caller may see, in the service's order.
// An answer that does not read is Failed.
ServiceResult<std::vector<ConnectionStatus>> status_through_service();

}  // namespace ostrel::service
