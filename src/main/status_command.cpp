#include "main/status_command.hpp"

#include <cstdio>
#include <unistd.h>

#include "service/client.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// How long one connection may take to answer.
constexpr auto kAnswerLimit = 3s;

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// What the service says, for a user who may not read the sockets.
Result<StatusReport> report_through_service() {
  auto connections = service::status_through_service();
  if (connections) return StatusReport{.connections = std::move(*connections), .problems = {}};
  switch (connections.error().kind) {
    case service::ServiceError::Kind::NoService: return fail("permission denied: run as root");
    case service::ServiceError::Kind::NotAuthorized:
      return fail("not authorised by the ostrel service: " + connections.error().text);
    case service::ServiceError::Kind::Failed: break;
  }
  return fail("the ostrel service: " + connections.error().text);
}

}  // namespace

int run_status_command(bool json, const std::string& folder) {
  // The sockets are root's alone; a user without the rights asks the
  // service, which shows what that user may see. Without the service the
  // user learns nothing, not even whether any connection exists.
  const auto report =
      ::geteuid() != 0 ? report_through_service() : read_status_sockets(folder, kAnswerLimit);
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
