// The program's entry, shared by the executable and the tests.
#pragma once

#include <functional>

#include "main/options.hpp"

namespace ostrel {

struct FrontEnds {
  std::function<int()> window;                         // returns the exit status once closed
  std::function<int(const CliOptions&)> command_line;  // returns the exit status
  std::function<int(bool json)> status;                // --status; returns the exit status
  std::function<int()> daemon;                         // --daemon; returns the exit status
};

// Ignores SIGPIPE, chooses the front end and runs it; returns the exit status.
int run_entry(int argc, char** argv, const FrontEnds& front_ends);

}  // namespace ostrel
