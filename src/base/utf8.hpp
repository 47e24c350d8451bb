// UTF-8 checks for text that arrives from outside (arguments, environment,
// network replies, command output).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, following the
// "maximal subpart" practice of the Unicode standard.
std::string utf8_lossy(std::string_view bytes);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace ostrel
