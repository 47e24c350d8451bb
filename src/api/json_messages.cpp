/*
 * Turns the reader's errors and the values it found into message text. Values of the wrong type
 * are worded first, and the position is added last, when the finished error is rendered. The text
 * of a floating point number is found by trying more and more digits until they read back exactly,
 * then laying those digits out by their exponent.
 */
#include "api/json_messages.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/decimal.hpp"

namespace ostrel {

std::string render(const JsonError& error) {
  return error.message + " at line " + std::to_string(error.line) + " column " +
         std::to_string(error.column);
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F).
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}",
                        static_cast<unsigned char>(text[i + 1]) & 0xFFu);
          out += buffer;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Taken from the sign bit, because -0.0 compares equal to 0 and would lose its sign in a
  // comparison.
  std::string sign = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return sign + "0.0";
  char buffer[64];
  // Precision counts the digits after the first, so 16 means 17 significant digits, which always
  // identify a double. The loop therefore needs no failure case.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  // buffer: d[.ddd]e[+-]xx
  std::string text = buffer;
  const auto e = text.find('e');
  std::string digits;
  // Keeping only digits also drops the decimal separator, whichever one the locale uses.
  for (std::size_t i = 0; i < e; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // "%e" writes the exponent as a sign and at least two digits: "e+05", "e-300".
  const auto magnitude = parse_digits(std::string_view(text).substr(e + 2), 999);
  const int exponent = (text[e + 1] == '-' ? -1 : 1) * static_cast<int>(magnitude.value_or(0));
  // 1500 arrives as "1.5e+03": the digits are "15", the exponent 3 and the point 4, so two zeros
  // are added and the text is "1500.0".
  const int point = exponent + 1;  // digits before the decimal point
  const int length = static_cast<int>(digits.size());
  std::string out;
  // 1e15 has point 16 and is written out; 1e16 has point 17 and goes to the scientific form.
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.0001 has exponent -4 and point -3, so three zeros come before its digit. 0.00001 is still
    // written this way, 1e-6 is not.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return sign + out;
}

std::string describe_number(const nlohmann::json& number) {
  if (number.is_number_float())
    return "floating point `" + shortest_double_text(number.get<double>()) + "`";
  return "integer `" + number.dump() + "`";
}

}  // namespace ostrel
