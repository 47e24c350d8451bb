// Text from outside (a server's reply, a name it hands out) made safe to show
// on a terminal or in the window: control characters cannot reach either, and
// a long reply body cannot flood them.
//
//   escape_controls("a\x1b[2Jb")          -> "a\\x1b[2Jb"
//   shown_body(std::string(1 << 20, 'x')) -> 512 x, then "… [cut: 1048576 bytes]"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::size_t kShownBodyLimit = 512;

// C0 controls, DEL and C1 controls become "\xHH" (C1 ones, two bytes in
// UTF-8, as "\u0080".."\u009f"), and so do the Unicode marks that reorder
// what follows them (U+200E, U+200F, U+061C, U+202A..U+202E, U+2066..U+2069:
// "\u202e") and the line and paragraph separators U+2028, U+2029. Everything
// else, backslashes included, stays as it is; bytes that are not UTF-8 are
// replaced by U+FFFD.
std::string escape_controls(std::string_view text);

// The first `limit` bytes (backed off to a character boundary), escaped; when
// something was left out, "… [cut: {total} bytes]" follows.
std::string shown_body(std::string_view text, std::size_t limit = kShownBodyLimit);

}  // namespace ostrel
