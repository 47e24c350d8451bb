// The addresses a rejoin may change, as the front ends show them: published
// by the connection after its first join and after each rejoin, read by the
// window every frame.
//
//   std::shared_ptr<const ShownAddresses> now = latest->load();
//   if (now) draw(now->address);
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace ostrel {

struct ShownAddresses {
  std::string address;  // the reply's `address` as received, "10.8.0.2/24"
  std::optional<std::string> address_v6;
  std::string endpoint;  // "host:port"
};

// Replaced as a whole, so a reader never sees half of a change.
using LatestAddresses = std::atomic<std::shared_ptr<const ShownAddresses>>;

}  // namespace ostrel
