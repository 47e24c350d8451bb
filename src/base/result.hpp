// Errors are values: every fallible operation returns Result<T>, whose error
// is one line of text composed as "{stage} {subject}: {cause}".
//
//   Result<TunDevice> tun = open_tun(1420);
//   if (!tun) return std::unexpected(tun.error());
#pragma once

#include <expected>
#include <string>

namespace ostrel {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace ostrel
