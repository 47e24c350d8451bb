// The JSON reader's error messages: the error as the reader meets it, with
// the position it is given, and how found values are described in them.
//
//   render({"trailing comma", true, 1, 4})  -> "trailing comma at line 1 column 4"
//   describe_number(json(1.5))              -> "floating point `1.5`"
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel {

// An error as the reader meets it. Errors about a whole record are raised
// before the reader knows where the record ends; they get their position
// later (see `Reader::positioned`).
struct JsonError {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Parsed = std::expected<T, JsonError>;

inline std::unexpected<JsonError> unpositioned(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

// "{message} at line {line} column {column}".
std::string render(const JsonError& error);

// A string as it appears inside an "invalid type" message: quoted, with
// quotation marks, backslashes and control characters escaped.
std::string quoted_for_message(std::string_view text);

// The shortest text that reads back as the same double: decimal notation
// ("1.5", "100.0", "0.0001") for moderate magnitudes, otherwise scientific
// ("1e16", "2.5e-7").
std::string shortest_double_text(double value);

// "floating point `1.5`" or "integer `7`".
std::string describe_number(const nlohmann::json& number);

}  // namespace ostrel
