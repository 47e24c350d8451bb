// The program's progress lines on standard error: "[ostrel] {text}", and
// the one way a part of the program hands its lines to a front end.
//
//   write_progress_line("joining server 10.0.0.1:51820...");
//   write_progress_line("shutdown");
//
//   LogLine log = [](const std::string& line) { write_progress_line(line); };
//   log("mesh mode enabled, port=51821");  // an empty LogLine writes nothing
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrel {

// A front end's writer of lines (without the "[ostrel] " prefix), or none:
// then a line goes nowhere, so its callers need no check of their own.
class LogLine {
 public:
  LogLine() = default;
  template <class Write>
  requires(!std::same_as<std::remove_cvref_t<Write>, LogLine> &&
           std::is_invocable_v<Write&, const std::string&>) LogLine(Write write)
      : write_(std::move(write)) {}

  void operator()(const std::string& line) const {
    if (write_) write_(line);
  }
  explicit operator bool() const { return static_cast<bool>(write_); }

 private:
  std::function<void(const std::string&)> write_;
};

// "[ostrel] {text}\n" in one write, so that lines from several threads never
// mix; allocates nothing. The text is written as given: escape what came
// from outside first (base/shown_text.hpp).
void write_progress_line(std::string_view text);

}  // namespace ostrel
