/*
 * Parses JSON text in a single forward pass, either into a generic value or into the fields of a
 * record in the order of a rule table. Both entry points make a Reader for one text, run it, check
 * that nothing follows the value and render an error with its position. The steps share one index:
 * they look at the next byte, consume it when it is accepted, and work out line and column from
 * the index when something fails. Containers run a content walk between the opening bracket and a
 * check of the end. Unknown record members go through a separate iterative walk that checks less.
 */
#include "api/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <locale.h>
#include <string>

#include "api/json_messages.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; decode_hex_escape turns that into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate, which parse_unicode_escape ensures.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// strtod in the "C" locale whatever locale the process has chosen.
double decimal_to_double(const std::string& text) {
  // Made once and kept for the life of the process. Under a locale whose decimal sign is a comma,
  // plain strtod would stop at the point and read "1.5" as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Walks one text from front to back. A failed method leaves the index where it stopped, so after a
// failure nothing more is read except the ends of the containers around it, which can supply the
// position of the error.
struct Reader {
  std::string_view text;
  // The number of bytes consumed, which is also the offset of the next byte. It must not pass
  // text.size(), because error_at reads every byte before it.
  std::size_t index = 0;
  // Counts down as containers open; skip_value does not touch it.
  int remaining_depth = kMaxNesting;

  // ---- positions -------------------------------------------------------

  JsonError error_at(std::size_t consumed, std::string message) const {
    // The argument is a count of bytes, so the last one consumed gets a column that starts at 1
    // and counts bytes, not characters. In "[1,]" the closing bracket is the fourth byte: column
    // 4. Right after a newline the column is 0. Lines are counted only when an error is made, so
    // reading itself does not track them.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return JsonError{std::move(message), true, line, consumed - line_start};
  }

  // At the last byte consumed.
  std::unexpected<JsonError> error(std::string message) const {
    return std::unexpected(error_at(index, std::move(message)));
  }

  // At the byte being looked at (the last byte of the text at its end).
  std::unexpected<JsonError> peek_error(std::string message) const {
    return std::unexpected(error_at(std::min(text.size(), index + 1), std::move(message)));
  }

  // Gives a record-level error the position reached now.
  JsonError positioned(JsonError error) const {
    // An error raised deeper down already points at its own byte and keeps that position.
    if (error.has_position) return error;
    return error_at(index, std::move(error.message));
  }

  // ---- bytes -----------------------------------------------------------

  bool at_end() const { return index >= text.size(); }
  // A NUL byte in the text looks the same as the end here, so callers that must tell the two apart
  // ask at_end.
  char peek_or_null() const { return at_end() ? '\0' : text[index]; }
  void eat() { ++index; }

  // Skips JSON whitespace; returns the next byte without consuming it.
  std::optional<char> skip_whitespace() {
    while (!at_end()) {
      const char c = text[index];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index;
    }
    return std::nullopt;
  }

  // The rest of a literal after its first byte.
  Parsed<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error("EOF while parsing a value");
      // Consumed before the comparison, so that the error points at the wrong byte itself: column
      // 4 for "nulx".
      const char c = text[index++];
      if (c != expected) return error("expected ident");
    }
    return {};
  }

  // Fails when the count reaches zero, so at most kMaxNesting - 1 containers are open at once. A
  // failed entry is not counted back, since its error ends the read.
  bool enter_container() { return --remaining_depth > 0; }
  void leave_container() { ++remaining_depth; }

  // ---- strings ---------------------------------------------------------

  Parsed<std::uint16_t> decode_hex_escape() {
    if (text.size() - index < 4) {
      // Moves to the end so that the error is reported at the last byte of the text.
      index = text.size();
      return error("EOF while parsing a string");
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text[index + static_cast<std::size_t>(i)]);
      if (digit < 0) valid = false;
      // A bad digit is -1 and is masked to 15 here, but the value is then dropped. All four bytes
      // are consumed before the refusal, so the error points at the last of them.
      value = static_cast<std::uint16_t>((value << 4) | (digit & 0xF));
    }
    index += 4;
    if (!valid) return error("invalid escape");
    return value;
  }

  // After "\u"; surrogates must come as a proper pair.
  Parsed<void> parse_unicode_escape(std::string& out) {
    const auto first = decode_hex_escape();
    if (!first) return std::unexpected(first.error());
    const std::uint16_t high = *first;
    // A low half cannot come first. Encoding either half alone would put ill-formed UTF-8 into the
    // string.
    if (high >= 0xDC00 && high <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (high < 0xD800 || high > 0xDBFF) {
      append_utf8(out, high);
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = text[index++];
      if (c != expected) return error("unexpected end of hex escape");
    }
    const auto second = decode_hex_escape();
    if (!second) return std::unexpected(second.error());
    const std::uint16_t low = *second;
    if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
                         (static_cast<std::uint32_t>(low) - 0xDC00));
    return {};
  }

  Parsed<void> parse_escape(std::string* out) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = text[index++];
    char decoded;
    switch (c) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u':
        // Pairing is checked only when the text is kept; a lone half in a skipped string passes.
        if (out != nullptr) return parse_unicode_escape(*out);
        // Skipped strings only need the four digits consumed.
        if (const auto skipped = decode_hex_escape(); !skipped)
          return std::unexpected(skipped.error());
        return {};
      default: return error("invalid escape");
    }
    if (out != nullptr) *out += decoded;
    return {};
  }

  // After the opening quotation mark: the string's text into `out`, or, when
  // skipping (`out` null), only past it. The text is meant to be UTF-8
  // already; a string read that is not is refused so that no JSON value ever
  // holds ill-formed text, while a skipped one is not looked into. A control
  // character is reported at itself when reading, at the byte before it when
  // skipping.
  Parsed<void> read_string(std::string* out) {
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text[index]);
      if (c == '"') {
        ++index;
        return {};
      }
      if (c == '\\') {
        ++index;
        if (const auto escaped = parse_escape(out); !escaped) return escaped;
        continue;
      }
      if (c < 0x20) {
        if (out != nullptr) ++index;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // When skipping, bytes from 80 up can be passed one at a time, because no byte of a
      // multi-byte UTF-8 character equals a quotation mark or a backslash.
      if (out == nullptr || c < 0x80) {
        if (out != nullptr) *out += static_cast<char>(c);
        ++index;
        continue;
      }
      // The lead byte gives the length. A stray continuation byte gets length 2 and is then
      // refused by the UTF-8 test; a sequence cut off by the end of the text shows in its size.
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      const std::string_view sequence = text.substr(index, length);
      if (sequence.size() != length || !is_valid_utf8(sequence)) {
        ++index;
        return error("invalid unicode code point");
      }
      *out += sequence;
      index += length;
    }
  }

  // ---- numbers ---------------------------------------------------------

  // Reads a number whose optional minus sign (starting at `start`) has been
  // consumed. When skipping, no value is built and a few messages differ
  // ("invalid number" where parsing says the text ended).
  Parsed<nlohmann::json> scan_number(std::size_t start, bool positive, bool skipping) {
    if (at_end()) {
      if (skipping) return error("invalid number");
      return error("EOF while parsing a value");
    }
    const char first = text[index++];
    bool is_float = false;
    if (first == '0') {
      // Leading zeros are not allowed: "01" is refused at the 1.
      if (is_digit(peek_or_null())) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return error("invalid number");
    }
    if (peek_or_null() == '.') {
      eat();
      is_float = true;
      bool any_digit = false;
      while (is_digit(peek_or_null())) {
        eat();
        any_digit = true;
      }
      if (!any_digit) {
        // "1." at the end of the text was cut short, while "1.x" is simply not a number; the
        // message tells them apart.
        if (skipping || !at_end()) return peek_error("invalid number");
        return peek_error("EOF while parsing a value");
      }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      is_float = true;
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      if (at_end()) {
        if (skipping) return error("invalid number");
        return error("EOF while parsing a value");
      }
      // At least one digit must follow the exponent letter and its optional sign.
      if (!is_digit(text[index++])) return error("invalid number");
      while (is_digit(peek_or_null())) eat();
    }
    // A skipped number is checked for its form only, so 1e400 passes here. The null is a
    // placeholder that read_start drops.
    if (skipping) return nullptr;

    const std::string_view number = text.substr(start, index - start);
    if (!is_float) {
      // Integers keep their exact value while it fits 64 bits: unsigned when
      // positive, signed when negative; -0 and larger magnitudes are floats.
      const std::string_view digits = positive ? number : number.substr(1);
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tells whether magnitude * 10 + digit would pass UINT64_MAX without computing it. For
        // 18446744073709551615 the last step compares 1844674407370955161 with an equal limit and
        // fits; with a final 6 the limit is one lower and the number becomes a float.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits && positive) return nlohmann::json(magnitude);
      // A magnitude of exactly 2^63 is allowed because the smallest int64_t is
      // -9223372036854775808. The unsigned subtraction wraps to the right bits, where negating a
      // signed value could overflow.
      if (fits && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63))
        return nlohmann::json(static_cast<std::int64_t>(0 - magnitude));
    }
    const double value = decimal_to_double(std::string(number));
    // Only overflow is refused; a number too small for a double comes back as zero or close to it
    // and is accepted.
    if (std::isinf(value)) return error("number out of range");
    return nlohmann::json(value);
  }

  // ---- a value's first step ------------------------------------------

  // What a value is, as its first byte says.
  enum class Start { scalar, array, object };

  // The one dispatch on a value's first byte, for reading and skipping
  // alike: a scalar is read whole, into `*value` when given, else only past
  // it (see read_string and scan_number for what skipping checks less); the
  // opening bracket of a container is left unread for the caller's walk.
  Parsed<Start> read_start(char first, nlohmann::json* value) {
    // Expects the index on the literal's first byte, which the switch has already matched, so only
    // the rest is compared.
    const auto literal = [&](std::string_view rest, nlohmann::json read) -> Parsed<Start> {
      eat();
      if (auto ident = parse_ident(rest); !ident) return std::unexpected(ident.error());
      if (value != nullptr) *value = std::move(read);
      return Start::scalar;
    };
    switch (first) {
      case 'n': return literal("ull", nullptr);
      case 't': return literal("rue", true);
      case 'f': return literal("alse", false);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // Includes the minus sign, because scan_number cuts the number's text from here.
        const std::size_t start = index;
        if (first == '-') eat();
        auto number = scan_number(start, first != '-', value == nullptr);
        if (!number) return std::unexpected(number.error());
        if (value != nullptr) *value = std::move(*number);
        return Start::scalar;
      }
      case '"': {
        eat();
        std::string string;
        if (auto read = read_string(value != nullptr ? &string : nullptr); !read)
          return std::unexpected(read.error());
        if (value != nullptr) *value = std::move(string);
        return Start::scalar;
      }
      case '[': return Start::array;
      case '{': return Start::object;
      default: return peek_error("expected value");
    }
  }

  // ---- errors about a value's kind -------------------------------------

  // Reads the value that is there (for scalars) and says what was expected
  // instead.
  std::unexpected<JsonError> invalid_type(std::string_view expected) {
    // Reading a scalar whole lets the message show it and puts the error at its last byte: for
    // {"address": 7} that is the integer 7 at column 13. A malformed scalar reports its own error
    // instead. A container is only named and stays unread, so the position is the byte before its
    // bracket.
    nlohmann::json value;
    const auto start = read_start(peek_or_null(), &value);
    if (!start) return std::unexpected(start.error());
    std::string found;
    if (*start == Start::array) {
      found = "sequence";
    } else if (*start == Start::object) {
      found = "map";
    } else if (value.is_null()) {
      found = "null";
    } else if (value.is_boolean()) {
      found = value.get<bool>() ? "boolean `true`" : "boolean `false`";
    } else if (value.is_number()) {
      found = describe_number(value);
    } else {
      found = "string " + quoted_for_message(value.get<std::string>());
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
  }

  // ---- arrays and objects ----------------------------------------------

  // Before each element: true when one follows, false at the closing "]".
  Parsed<bool> next_element(bool& first) {
    // The closing bracket stays unread for end_array, so asking again at the end gives false
    // again; parse_record_elements relies on that. The flag belongs to the caller and turns false
    // with the first element. "[," passes here as a first element and fails as "expected value"
    // when that element is read.
    std::optional<char> next = skip_whitespace();
    if (next == ']') return false;
    if (next == ',' && !first) {
      eat();
      next = skip_whitespace();
    } else if (next) {
      if (!first) return peek_error("expected `,` or `]`");
      first = false;
    } else {
      return peek_error("EOF while parsing a list");
    }
    if (!next) return peek_error("EOF while parsing a value");
    if (*next == ']') return peek_error("trailing comma");
    return true;
  }

  Parsed<void> end_array() {
    // After a successful walk a comma can stand here only when a record in array form holds more
    // elements than the table has rows, since that walk stops after the last row. The comma is
    // consumed to tell a mere trailing comma from a further element.
    const std::optional<char> next = skip_whitespace();
    if (next == ']') {
      eat();
      return {};
    }
    if (next == ',') {
      eat();
      if (skip_whitespace() == ']') return peek_error("trailing comma");
      return peek_error("trailing characters");
    }
    if (next) return peek_error("trailing characters");
    return peek_error("EOF while parsing a list");
  }

  // Before each member: its name, or none at the closing "}".
  Parsed<std::optional<std::string>> next_key(bool& first) {
    // An error means failure and an empty optional means the end, so callers test both layers. The
    // closing brace is left for end_object.
    std::optional<char> next = skip_whitespace();
    if (next == '}') return std::nullopt;
    if (next == ',' && !first) {
      eat();
      next = skip_whitespace();
    } else if (next) {
      if (!first) return peek_error("expected `,` or `}`");
      first = false;
    } else {
      return peek_error("EOF while parsing an object");
    }
    if (!next) return peek_error("EOF while parsing a value");
    if (*next == '"') {
      eat();
      std::string key;
      if (auto read = read_string(&key); !read) return std::unexpected(read.error());
      return std::optional<std::string>(std::move(key));
    }
    if (*next == '}') return peek_error("trailing comma");
    return peek_error("key must be a string");
  }

  Parsed<void> parse_colon() {
    const std::optional<char> next = skip_whitespace();
    if (next == ':') {
      eat();
      return {};
    }
    if (next) return peek_error("expected `:`");
    return peek_error("EOF while parsing an object");
  }

  Parsed<void> end_object() {
    // A successful walk has stopped at the brace, so the other cases arise after failed contents,
    // whose own error then goes out instead of this one.
    const std::optional<char> next = skip_whitespace();
    if (next == '}') {
      eat();
      return {};
    }
    if (next == ',') return peek_error("trailing comma");
    if (next) return peek_error("trailing characters");
    return peek_error("EOF while parsing an object");
  }

  // Runs `visit` on the contents of the container that starts here, then
  // reads its end. An error of `visit` comes first; record-level errors get
  // the position after the end was read.
  template <class T, class Visit>
  Parsed<T> container(char open, Visit visit) {
    // Generic values recurse through here, so this check bounds the use of the stack.
    if (!enter_container()) return peek_error("recursion limit exceeded");
    eat();
    Parsed<T> contents = visit();
    // Read even after an error, because a record-level error has no position yet and takes the one
    // reached here. {"peers":[]} lacks the address, and that is reported at column 12, the closing
    // brace.
    const Parsed<void> end = open == '[' ? end_array() : end_object();
    leave_container();
    if (!contents) return std::unexpected(positioned(std::move(contents.error())));
    if (!end) return std::unexpected(end.error());
    return contents;
  }

  // ---- generic values --------------------------------------------------

  Parsed<nlohmann::json> parse_value() {
    const std::optional<char> next = skip_whitespace();
    if (!next) return peek_error("EOF while parsing a value");
    nlohmann::json value;
    const auto start = read_start(*next, &value);
    if (!start) return std::unexpected(start.error());
    switch (*start) {
      case Start::scalar: return value;
      case Start::array:
        return container<nlohmann::json>('[', [this] { return parse_array_contents(); });
      case Start::object:
        return container<nlohmann::json>('{', [this] { return parse_object_contents(); });
    }
    return value;
  }

  Parsed<nlohmann::json> parse_array_contents() {
    nlohmann::json array = nlohmann::json::array();
    bool first = true;
    while (true) {
      const auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return array;
      auto element = parse_value();
      if (!element) return element;
      array.push_back(std::move(*element));
    }
  }

  Parsed<nlohmann::json> parse_object_contents() {
    nlohmann::json object = nlohmann::json::object();
    bool first = true;
    while (true) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return object;
      if (auto colon = parse_colon(); !colon) return std::unexpected(colon.error());
      auto value = parse_value();
      if (!value) return value;
      // A repeated member keeps its last value.
      object[std::move(**key)] = std::move(*value);
    }
  }

  // Skips one value of any kind without building it. Iterative: nesting
  // costs one byte of `open` per level, not stack.
  Parsed<void> skip_value() {
    // Holds the brackets still open, the innermost last. For {"a":[1,2]} it grows to "{" and "{[",
    // the ] shortens it to "{", and the } empties it, which ends the walk. The nesting limit does
    // not apply here.
    std::string open;
    while (true) {
      const std::optional<char> next = skip_whitespace();
      if (!next) return peek_error("EOF while parsing a value");
      const auto start = read_start(*next, nullptr);
      if (!start) return std::unexpected(start.error());
      const bool opened = *start != Start::scalar;
      if (opened) {
        open += *next;
        eat();
      }
      if (open.empty()) return {};
      // A comma may follow a finished value but not an opening bracket, so "[," goes on to
      // read_start and fails there.
      bool accept_comma = !opened;
      // Close every container that ends here; stop before the next element
      // or member.
      while (true) {
        const char frame = open.back();
        const std::optional<char> after = skip_whitespace();
        if (after == ',' && accept_comma) {
          // The next byte must now start an element or a name, so a skipped "[1,]" fails as
          // "expected value" and not as "trailing comma".
          eat();
          break;
        }
        if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
          eat();
          open.pop_back();
          if (open.empty()) return {};
          accept_comma = true;
          continue;
        }
        if (after) {
          if (accept_comma)
            return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      // Inside an object a name and a colon come before the next value; in an array the loop goes
      // straight on to it.
      if (open.back() == '{') {
        const std::optional<char> quote = skip_whitespace();
        if (quote == '"') {
          eat();
        } else if (quote) {
          return peek_error("key must be a string");
        } else {
          return peek_error("EOF while parsing an object");
        }
        if (auto key = read_string(nullptr); !key) return key;
        if (auto colon = parse_colon(); !colon) return colon;
      }
    }
  }

  // ---- records ---------------------------------------------------------

  Parsed<std::optional<nlohmann::json>> parse_field(const FieldRule& rule) {
    const std::optional<char> next = skip_whitespace();
    // The literal is still read in full, so "nul" fails. A null leaves the field empty, which the
    // caller cannot tell from an absent one.
    if (rule.nullable && next == 'n') {
      auto null = parse_value();
      if (!null) return std::unexpected(null.error());
      return std::nullopt;
    }
    if (!next) return peek_error("EOF while parsing a value");
    bool fits = false;
    std::string_view expected;
    // The first byte alone decides whether the type fits, and parse_value then checks the rest. A
    // null for a field that is not nullable fits no case and is reported as the wrong type.
    switch (rule.type) {
      case FieldType::string:
        fits = *next == '"';
        expected = "a string";
        break;
      case FieldType::boolean:
        fits = *next == 't' || *next == 'f';
        expected = "a boolean";
        break;
      case FieldType::sequence:
        fits = *next == '[';
        expected = "a sequence";
        break;
    }
    if (!fits) return invalid_type(expected);
    auto value = parse_value();
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
  }

  Parsed<FieldValues> parse_record_members(std::span<const FieldRule> fields) {
    FieldValues values(fields.size());
    // Kept apart from the values because a field given as null has been seen yet stays empty;
    // naming it again is still a duplicate.
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto rule = std::find_if(fields.begin(), fields.end(),
                                     [&](const FieldRule& f) { return f.name == **key; });
      // Unknown names are accepted, repeated or not, so a record may carry members that the table
      // does not list.
      if (rule == fields.end()) {
        if (auto colon = parse_colon(); !colon) return std::unexpected(colon.error());
        if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      const auto at = static_cast<std::size_t>(rule - fields.begin());
      // Raised before the colon is read, so the position is the end of the second name: column 19
      // in {"mesh":true,"mesh":false}.
      if (seen[at]) return unpositioned("duplicate field `" + std::string(rule->name) + "`");
      seen[at] = true;
      if (auto colon = parse_colon(); !colon) return std::unexpected(colon.error());
      auto value = parse_field(*rule);
      if (!value) return std::unexpected(value.error());
      values[at] = std::move(*value);
    }
    // The first missing row in table order is reported, whatever the order of the members in the
    // text.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required)
        return unpositioned("missing field `" + std::string(fields[i].name) + "`");
    }
    return values;
  }

  Parsed<FieldValues> parse_record_elements(std::string_view record_name,
                                            std::span<const FieldRule> fields) {
    FieldValues values(fields.size());
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // A short array is accepted while the rows left over are optional. For the join reply
        // ["a"], row 1 may be absent but row 2 is required, which gives "invalid length 2,
        // expected struct JoinResponse with 10 elements".
        if (!fields[i].required) continue;
        return unpositioned("invalid length " + std::to_string(i) + ", expected struct " +
                            std::string(record_name) + " with " + std::to_string(fields.size()) +
                            (fields.size() == 1 ? " element" : " elements"));
      }
      auto value = parse_field(fields[i]);
      if (!value) return std::unexpected(value.error());
      values[i] = std::move(*value);
    }
    return values;
  }

  Parsed<FieldValues> parse_record(std::string_view record_name, std::span<const FieldRule> fields) {
    const std::optional<char> next = skip_whitespace();
    if (!next) return peek_error("EOF while parsing a value");
    // Both forms fill the same rows: members are matched by name in any order, elements by their
    // place.
    if (*next == '{')
      return container<FieldValues>('{', [&] { return parse_record_members(fields); });
    if (*next == '[')
      return container<FieldValues>('[', [&] { return parse_record_elements(record_name, fields); });
    // A scalar at the top is read and named: the body 7 is reported as an integer where the struct
    // was expected.
    return invalid_type("struct " + std::string(record_name));
  }

  // Only whitespace may follow the value.
  Parsed<void> end() {
    if (skip_whitespace()) return peek_error("trailing characters");
    return {};
  }
};

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text) {
  Reader reader{text};
  auto value = reader.parse_value();
  if (!value) return fail(render(value.error()));
  if (auto end = reader.end(); !end) return fail(render(end.error()));
  return std::move(*value);
}

// On success there is one entry for each rule, in rule order, and it is empty when the field was
// absent or null. A field that is required and not nullable therefore has a value of its rule's
// type, which decode_join_response relies on when it reads such entries without a test.
Result<FieldValues> parse_record(std::string_view text, std::string_view record_name,
                                 std::span<const FieldRule> fields) {
  Reader reader{text};
  auto values = reader.parse_record(record_name, fields);
  if (!values) return fail(render(values.error()));
  if (auto end = reader.end(); !end) return fail(render(end.error()));
  return std::move(*values);
}

}  // namespace ostrel
