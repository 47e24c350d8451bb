// UTF-8 checks for text that arrives from outside (arguments, environment,
// network replies, command output), and Unicode white space in it.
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

// The length of the Unicode White_Space character (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that starts at text[i]; 0 when none starts there.
std::size_t white_space_at(std::string_view text, std::size_t i);

// The text without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace ostrel
