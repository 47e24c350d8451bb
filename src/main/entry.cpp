#include "main/entry.hpp"

#include <csignal>
#include <unistd.h>

namespace ostrel {
namespace {

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run_entry(int argc, char** argv, const FrontEnds& front_ends) {
  std::signal(SIGPIPE, SIG_IGN);
  // Child processes run in their own process group; a terminal with
  // "tostop" set would stop them when they write to it unless this stays
  // ignored (they inherit it).
  std::signal(SIGTTOU, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const FrontEnd front_end = choose_front_end(args);
  if (front_end == FrontEnd::Daemon) return front_ends.daemon ? front_ends.daemon() : 1;
  if (front_end == FrontEnd::Window) {
    return front_ends.window ? front_ends.window() : 0;
  }
  if (const auto json = status_request(args))
    return front_ends.status ? front_ends.status(*json) : 1;
  std::vector<std::string> warnings;
  auto options = parse_cli_options(args, &warnings);
  if (!options) {
    write_stderr(options.error().message);
    return options.error().status;
  }
  for (const std::string& warning : warnings) write_stderr(warning);
  return front_ends.command_line(*options);
}

}  // namespace ostrel
