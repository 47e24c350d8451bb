/*
 * Decides whether a route or rule still reads word for word as this program makes it. Each check
 * asks ip through read_ip, cuts the output into lines of words and compares them with the expected
 * words, so runs of blanks do not matter. The words are views, not copies: the output and the
 * argument strings must outlive the comparison.
 */
#include "route/route_check.hpp"

#include <string_view>
#include <vector>

namespace ostrel {
namespace {

std::vector<std::vector<std::string_view>> lines_of_words(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // Running one step past the end lets a last line without a newline be stored too; blank lines
  // yield nothing.
  while (at <= text.size()) {
    if (at == text.size() || text[at] == '\n') {
      if (!words.empty()) lines.push_back(std::move(words));
      words.clear();
      ++at;
      continue;
    }
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    const std::size_t end = text.find_first_of(" \t\n", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    words.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return lines;
}

// Words must agree in number, order and spelling, so a line with an extra "proto static" is no
// match. When ip gives no output to read, the answer is false, as for a missing route.
bool lists_line(const IpArgs& query, const std::vector<std::vector<std::string_view>>& wanted) {
  const auto shown = read_ip(query);
  if (!shown) return false;
  for (const auto& line : lines_of_words(*shown)) {
    for (const auto& form : wanted)
      if (line == form) return true;
  }
  return false;
}

}  // namespace

bool host_route_is_ours(const std::string& address, const std::optional<std::string>& gateway,
                        const std::string& device) {
  std::vector<std::vector<std::string_view>> forms;
  if (family_of_address(address) == AF_INET6) {
    // IPv6 routes always show their metric (1024 unless asked otherwise)
    // and router preference.
    if (!gateway) return false;
    forms.push_back({address, "via", *gateway, "dev", device, "metric", "1024", "pref", "medium"});
    return lists_line({"-6", "route", "show", "exact", address + "/128"}, forms);
  }
  if (gateway) {
    forms.push_back({address, "via", *gateway, "dev", device});
  } else {
    // Without a gateway both spellings count, with and without the link scope.
    forms.push_back({address, "dev", device});
    forms.push_back({address, "dev", device, "scope", "link"});
  }
  return lists_line({"route", "show", "exact", address + "/32"}, forms);
}

bool table_default_is_ours(const std::string& gateway, const std::string& device) {
  return lists_line({"route", "show", "table", "100", "exact", "0.0.0.0/0"},
                    {{"default", "via", gateway, "dev", device}});
}

std::optional<std::string> table_rule_priority(const std::string& address) {
  const auto shown = read_ip({"rule", "show"});
  if (!shown) return std::nullopt;
  for (const auto& line : lines_of_words(*shown)) {
    if (line.size() != 5 || !line[0].ends_with(':') || line[1] != "from" || line[2] != address ||
        line[3] != "lookup" || line[4] != "100") {
      continue;
    }
    return std::string(line[0].substr(0, line[0].size() - 1));
  }
  return std::nullopt;
}

namespace ip_args {
IpArgs rule_del_from_at(const std::string& local_address, const std::string& priority) {
  return {"rule", "del", "pref", priority, "from", local_address, "table", "100"};
}
}  // namespace ip_args

}  // namespace ostrel
