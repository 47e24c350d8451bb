#include "main/session.hpp"

#include <cstdio>

#include "vpn/keys.hpp"

namespace ostrel {

int run_cli_session(const CliOptions& options) {
  std::fprintf(stderr, "[ostrel] joining server %s...\n", options.server.c_str());
  auto keys = generate_key_pair();
  if (!keys) {
    std::fprintf(stderr, "[ostrel] %s\n", keys.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "[ostrel] public key: %s\n", key_to_text(keys->public_key).c_str());
  std::fprintf(stderr, "[ostrel] connecting is not available in this build yet\n");
  return 1;
}

}  // namespace ostrel
