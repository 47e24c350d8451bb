#include "main/entry.hpp"

#include <csignal>

namespace ostrel {

int run_entry(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

}  // namespace ostrel
