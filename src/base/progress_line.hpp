// The program's progress lines on standard error: "[ostrel] {text}".
//
//   write_progress_line("joining server 10.0.0.1:51820...");
//   write_progress_line("shutdown");
#pragma once

#include <string_view>

namespace ostrel {

// "[ostrel] {text}\n" in one write, so that lines from several threads never
// mix; allocates nothing. The text is written as given: escape what came
// from outside first (base/shown_text.hpp).
void write_progress_line(std::string_view text);

}  // namespace ostrel
