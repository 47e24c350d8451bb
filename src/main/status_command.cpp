#include "main/status_command.hpp"

#include <cstdio>
#include <unistd.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// How long one connection may take to answer.
constexpr auto kAnswerLimit = 3s;

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int run_status_command(bool json, const std::string& folder) {
  // The sockets are root's alone; a user without the rights learns nothing,
  // not even whether any exist.
  if (::geteuid() != 0) {
    write_to(stderr, "ostrel --status: permission denied: run as root\n");
    return 1;
  }
  const auto report = read_status_sockets(folder, kAnswerLimit);
  if (!report) {
    write_to(stderr, "ostrel --status: " + report.error() + "\n");
    return 1;
  }
  for (const std::string& problem : report->problems)
    write_to(stderr, "ostrel --status: " + problem + "\n");
  if (json) {
    write_to(stdout, status_document(report->connections));
  } else {
    const std::int64_t now = unix_now();
    std::string text;
    for (const ConnectionStatus& c : report->connections)
      text += (text.empty() ? "" : "\n") + status_text(c, now);
    write_to(stdout, text);
  }
  if (report->connections.empty()) {
    write_to(stderr, "no running ostrel connection\n");
    return 1;
  }
  return 0;
}

}  // namespace ostrel
