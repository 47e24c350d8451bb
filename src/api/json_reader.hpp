// The one JSON reader of the program: everything the control server or the
// geolocation service sends is read here. It builds nlohmann::json values but
// does its own parsing, because every error must name where it was found:
//
//   parse_json_value("[1,]")
//     -> "trailing comma at line 1 column 4"
//   parse_record(R"({"a":true})", "Thing", fields)   // `a` declared as string
//     -> "invalid type: boolean `true`, expected a string at line 1 column 9"
//
// A position is "line L column C", counted from 1 in bytes: the last byte the
// reader had consumed when it found the error, or the byte it was looking at
// when the error is about that byte. An empty text gives column 0. Errors that
// concern a whole record ("missing field `x`", "duplicate field `x`",
// "invalid length n, ...") take the position reached once the reader has
// finished with the record's closing bracket where it could.
//
// Hostile nesting cannot exhaust the stack: a value nested deeper than
// `kMaxNesting` containers is refused with "recursion limit exceeded".
// Members a record does not know are skipped without building anything and
// without that limit, since skipping needs no stack.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ostrel {

// Containers (arrays and objects, the record itself included) may nest 127
// deep; the 128th opening bracket is refused.
inline constexpr int kMaxNesting = 128;

// Exactly one JSON value with optional JSON whitespace (space, tab, CR, LF)
// around it.
Result<nlohmann::json> parse_json_value(std::string_view text);

// Field rules of a record read from an object (members by name, any order,
// unknown ones ignored) or from an array (fields in declaration order).
enum class FieldType { string, boolean, sequence };

struct FieldRule {
  std::string_view name;
  FieldType type;
  bool nullable = false;  // null reads as no value
  bool required = false;  // absent or left out of the array form is an error
};

// One entry per rule, in rule order: the value read, or none when the field
// was absent, null or left out. Strings and booleans come back as JSON
// strings and booleans, sequences as JSON arrays.
using FieldValues = std::vector<std::optional<nlohmann::json>>;

// Reads exactly one record, with optional whitespace around it.
Result<FieldValues> parse_record(std::string_view text, std::string_view record_name,
                                 std::span<const FieldRule> fields);

}  // namespace ostrel
