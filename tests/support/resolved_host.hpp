// A real systemd-resolved on a private system bus (the shared tools'
// with-resolved.sh), for tests of DNS through resolved. It runs in a mount
// namespace of its own (its /run, an /etc whose resolver file is resolved's
// stub) and in the network namespace given, where it keeps running until the
// owner goes.
//
//   auto resolved = ResolvedHost::start("otn-client1");   // "" : this namespace
//   ASSERT_TRUE(resolved) << resolved.error();
//   (*resolved)->run({"resolvectl", "dns", "eth0", "192.168.77.1"});
//   auto ostrel = (*resolved)->start({OSTREL_BINARY, ...});  // sees resolved's bus
//
// with-resolved.sh fetches resolved's package on its first use, which needs
// the network: the build's resolved_fetch test does it before any test that
// needs it (tests/CMakeLists.txt). A host that cannot be started is an error,
// and the test fails.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "testnet.hpp"

namespace ostrel::test {

// A script of tests/tools (systemd-resolved on a private bus, the echoing name server).
std::string test_tool(const std::string& name);

class ResolvedHost {
 public:
  static Result<std::unique_ptr<ResolvedHost>> start(const std::string& netns);
  ~ResolvedHost();
  ResolvedHost(const ResolvedHost&) = delete;
  ResolvedHost& operator=(const ResolvedHost&) = delete;

  // The command inside the host's namespaces (resolvectl on the path), run to its end.
  testnet::Finished run(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The same, started and left running.
  Result<std::unique_ptr<testnet::Process>> start_inside(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env = {}) const;
  // The host's files, as the processes inside see them.
  std::string path(const std::string& inside) const;
  // The bus address for a process outside the host's mount namespace.
  std::string bus_address() const;
  // Stops resolved (the bus stays).
  void stop_resolved();

 private:
  ResolvedHost() = default;
  std::unique_ptr<testnet::Process> holder_;
  pid_t inside_ = -1;    // a process in the host's namespaces
  pid_t resolved_ = -1;  // resolved itself
};

}  // namespace ostrel::test
