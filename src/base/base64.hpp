// Standard Base64 with padding, as keys travel in the control API and on the
// command line.
//
//   std::string text = base64_encode(key);   // 44 characters for 32 bytes, ends in "="
//   Result<std::vector<std::uint8_t>> bytes = base64_decode(text);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ostrel {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict standard Base64: groups of four, canonical padding, no trailing
// bits. The error is the decoder's text ("Invalid symbol 32, offset 5.",
// "Invalid input length: 5", "Invalid last symbol 66, offset 42.",
// "Invalid padding").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrel
