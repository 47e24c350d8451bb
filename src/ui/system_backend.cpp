#include "ui/connection.hpp"

namespace ostrel {

// The shared connect chain, the location lookup and the packet pump are not
// part of this build yet; until they are, Connect ends in an error that says
// so instead of pretending to connect.
ConnectBackend system_connect_backend() {
  ConnectBackend backend;
  backend.connect = [](const ConnectRequest&) -> Result<LiveTunnel> {
    return fail("connect: this build has no connect chain");
  };
  backend.locate = [](std::shared_ptr<LocationSlot>) {};
  backend.start_thread = start_detached_thread;
  return backend;
}

}  // namespace ostrel
