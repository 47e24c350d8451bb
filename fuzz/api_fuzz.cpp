// Arbitrary bytes as replies of the control server and the geolocation
// service: reply_body, the join record, the peer-list record and its peers,
// and the location. Besides "no crash, no leak, no sanitizer report":
//   - every decoding error ends in " at line L column C" naming a byte that
//     exists (or column 0 of a line that exists);
//   - every decoded text is valid UTF-8 (nlohmann's strict dump accepts it);
//   - the reader agrees with nlohmann's own parser on which texts are JSON
//     and on their values, except where it is stricter on purpose (nesting
//     deeper than its limit, numbers beyond double range, a leading BOM,
//     and a NUL byte, where nlohmann's parser sees the end of the text).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "api/join.hpp"
#include "api/json_reader.hpp"
#include "api/location.hpp"
#include "api/mesh_peers.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// "... at line L column C" with L and C inside `text`.
void check_position(std::string_view text, const std::string& error) {
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) broken("error without position", error);
  unsigned long line = 0, column = 0;
  if (std::sscanf(error.c_str() + at, " at line %lu column %lu", &line, &column) != 2)
    broken("malformed position", error);
  std::size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) broken("line beyond the text", error);
    ++start;
  }
  const auto end = text.find('\n', start);
  const std::size_t length = (end == std::string_view::npos ? text.size() : end + 1) - start;
  if (column > length) broken("column beyond the line", error);
}

void check_text(const nlohmann::json& value) {
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception& e) {
    broken("decoded text is not UTF-8", e.what());
  }
}

void decode_all(std::string_view text) {
  if (auto joined = ostrel::decode_join_response(text)) {
    if (!joined->peers.is_array()) broken("peers not an array", text);
    check_text(joined->peers);
    check_text(nlohmann::json(joined->address));
    check_text(nlohmann::json(joined->server_public_key));
    (void)ostrel::peer_allowed_prefixes(joined->peers);
    if (joined->mesh_peers) {
      if (!joined->mesh_peers->is_array()) broken("mesh_peers not an array", text);
      (void)ostrel::parse_mesh_peers(*joined->mesh_peers);
    }
  } else {
    check_position(text, joined.error());
  }

  if (auto resp = ostrel::decode_resp(text)) {
    if (!resp->peers.is_array()) broken("Resp peers not an array", text);
    for (const auto& peer : ostrel::parse_mesh_peers(resp->peers)) {
      check_text(nlohmann::json(peer.public_key));
      check_text(nlohmann::json(peer.allowed_ips));
    }
  } else {
    check_position(text, resp.error());
  }

  if (auto location = ostrel::decode_location(text)) check_text(nlohmann::json(location->city));
}

void compare_with_nlohmann(std::string_view text) {
  const auto mine = ostrel::parse_json_value(text);
  nlohmann::json theirs;
  bool theirs_ok = true;
  try {
    theirs = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  if (mine) {
    check_text(*mine);
    if (!theirs_ok) broken("accepted what nlohmann rejects", text);
    if (*mine != theirs) broken("value differs from nlohmann's", text);
    return;
  }
  check_position(text, mine.error());
  if (!theirs_ok) return;
  const bool stricter = mine.error().starts_with("recursion limit exceeded") ||
                        mine.error().starts_with("number out of range") ||
                        text.starts_with("\xEF\xBB\xBF") ||
                        text.find('\0') != std::string_view::npos;
  if (!stricter) broken("rejected what nlohmann accepts", mine.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode_all(bytes);
  compare_with_nlohmann(bytes);
  if (const auto body = ostrel::reply_body(bytes)) {
    if (body->size() + 4 > bytes.size()) broken("body longer than the reply", bytes);
    decode_all(*body);
  }
  return 0;
}
