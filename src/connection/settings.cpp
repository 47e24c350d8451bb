/*
 * Supplies a client name from the environment or from system randomness.
 */
#include "connection/settings.hpp"

#include <array>
#include <cstdio>

#include "base/utf8.hpp"
#include "engine/keys.hpp"

namespace ostrel {

std::string default_client_name() {
  if (auto name = env_text("VPN_NAME")) return *name;
  std::array<std::uint8_t, 4> bytes{};
  // Without randomness the name is still well formed: "client-0000".
  if (!system_random(bytes)) bytes.fill(0);
  char text[16];
  std::snprintf(text, sizeof text, "client-%02x%02x", bytes[0], bytes[1]);
  return text;
}

}  // namespace ostrel
