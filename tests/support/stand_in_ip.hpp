// A stand-in for ip(8), run in place of the system's for the owner's lifetime
// (through OSTREL_TEST_IP_PROGRAM, see route/ip.hpp). It
// records every argument list it is started with, prints a prepared output
// for "ip {word1} {word2} ...", and exits with 0 unless told otherwise.
#pragma once

#include <string>
#include <vector>

#include "route/ip.hpp"
#include "sys_helpers.hpp"

namespace ostrel::test {

class StandInIp {
 public:
  StandInIp();

  // Standard output for invocations whose first two arguments are these.
  void set_output(const std::string& first, const std::string& second, const std::string& text);
  // Exit code (or "kill" for SIGKILL) when the arguments, joined by single
  // spaces, are exactly `args`.
  void exit_with(const std::string& args, const std::string& code);
  // Every invocation also writes "stand-in ip: {arguments}" to standard error.
  void complain();

  std::vector<IpArgs> calls() const;
  void clear_calls();

 private:
  TempDir dir_;
  ScopedEnv program_;
};

}  // namespace ostrel::test
