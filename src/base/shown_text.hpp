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

// C0 controls and DEL become "\xHH"; the characters that show nothing or
// change how the rest shows become "\uHHHH" (above U+FFFF "\UHHHHHHHH"): the
// C1 controls ("\u009b"), every format character (Unicode's category Cf:
// the marks that reorder text such as U+202E, the zero-width ones U+200B..
// U+200D and U+2060, the byte order mark U+FEFF, the soft hyphen, the tag
// characters U+E0000..U+E007F, ...), the line and paragraph separators
// U+2028, U+2029, and the letters and symbols drawn as nothing (the Hangul
// fillers U+115F, U+1160, U+3164, U+FFA0; the blank Braille pattern
// U+2800). One table in shown_text.cpp lists them. Everything else,
// backslashes included, stays as it is; bytes that are not UTF-8 are
// replaced by U+FFFD.
std::string escape_controls(std::string_view text);

// The first `limit` bytes (backed off to a character boundary), escaped; when
// something was left out, "… [cut: {total} bytes]" follows.
std::string shown_body(std::string_view text, std::size_t limit = kShownBodyLimit);

}  // namespace ostrel
