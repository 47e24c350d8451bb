/*
 * Turns a connection's snapshot into JSON and readable text, and reads the JSON back. Writing goes
 * from link_json through status_json, which both the compact answer and the pretty-printed
 * document wrap. Reading goes the other way through Members, which checks each key's presence and
 * type and remembers the first fault, so parse_status can read many fields in a row and test for
 * an error afterwards. The writer and the parser must change together, because a key the parser
 * asks for and does not find refuses the whole answer.
 */
#include "connection/status.hpp"

#include <chrono>
#include <ctime>

#include "api/json_reader.hpp"
#include "base/byte_count.hpp"
#include "base/shown_text.hpp"

namespace ostrel {
namespace {

using Json = nlohmann::json;

// A session is used for at most this long after its handshake (the
// protocol's REJECT_AFTER_TIME); a younger handshake means a live session.
constexpr std::int64_t kSessionLifetime = 180;

// An absent time is written as null and its key stays, since nullable_integer accepts null but
// faults on a missing key.
nlohmann::ordered_json optional_time(const std::optional<std::int64_t>& at) {
  if (!at) return nullptr;
  return *at;
}

nlohmann::ordered_json link_json(const MeshLinkStatus& link) {
  nlohmann::ordered_json j;
  j["public_key"] = link.public_key;
  // Both branches are wrapped because the conditional operator needs one common type for a string
  // and a null.
  j["endpoint"] =
      link.endpoint ? nlohmann::ordered_json(*link.endpoint) : nlohmann::ordered_json(nullptr);
  j["allowed_ips"] = link.allowed_ips;
  j["latest_handshake"] = optional_time(link.latest_handshake);
  j["rx_bytes"] = link.rx_bytes;
  j["tx_bytes"] = link.tx_bytes;
  return j;
}

// Reads the members of one object by name, each with its type; the first
// fault is kept and named.
class Members {
 public:
  // Keeps a reference, so the JSON value must outlive this reader. A value that is not an object
  // sets the fault here, and every later read then returns its empty value.
  Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fault("is not an object");
  }
  const std::optional<std::string>& error() const { return error_; }

  // Returns an empty string on a fault as well as for an empty text; only error() tells them
  // apart.
  std::string text(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fault(std::string("`") + key + "` is not a string"), std::string();
    return v->get<std::string>();
  }
  // Null gives none, but the key itself must be there: a missing one is a fault recorded by find.
  std::optional<std::string> nullable_text(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return text(key);
  }
  std::int64_t integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) return fault(std::string("`") + key + "` is not an integer"), 0;
    // The library stores non-negative numbers as unsigned and still calls them integers. One above
    // INT64_MAX, such as 2^63, would turn negative in the conversion below, so it is refused
    // first.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return fault(std::string("`") + key + "` is out of range"), 0;
    }
    return v->get<std::int64_t>();
  }
  std::optional<std::int64_t> nullable_integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return integer(key);
  }
  std::uint64_t count(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return 0;
    // A parsed 5 is unsigned and passes; -5 and 5.0 are not and are refused.
    if (!v->is_number_unsigned()) return fault(std::string("`") + key + "` is not a count"), 0;
    return v->get<std::uint64_t>();
  }
  const Json* array(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) return fault(std::string("`") + key + "` is not an array"), nullptr;
    return v;
  }
  // Later faults are dropped, so the message names the first thing that went wrong.
  void fault(const std::string& what) {
    if (!error_) error_ = where_ + " " + what;
  }

 private:
  // After a fault nothing more is looked up: the remaining reads fall through to their empty
  // values. Null therefore means either an earlier fault or a key missing now.
  const Json* find(const char* key) {
    if (error_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      fault(std::string("has no `") + key + "`");
      return nullptr;
    }
    return &*it;
  }
  const Json& object_;
  std::string where_;
  std::optional<std::string> error_;
};

// Two units at most, the rest cut off: 252 gives "4 min 12 s", and 11045 gives "3 h 4 min" with
// its 5 s dropped.
std::string duration_words(std::int64_t s) {
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

void field(std::string& out, const char* indent, const char* name, const std::string& value) {
  std::string label = std::string(name) + ":";
  // Values line up in column 18 after the indent. "latest handshake:" has 17 characters and just
  // fits; a longer label would still get one space and push its value right.
  label.resize(std::max<std::size_t>(label.size() + 1, 18), ' ');
  out += indent + label + value + "\n";
}

}  // namespace

std::string_view state_name(ConnectionStatus::State state) {
  switch (state) {
    case ConnectionStatus::State::Connecting: return "connecting";
    case ConnectionStatus::State::Connected: return "connected";
    case ConnectionStatus::State::Reconnecting: return "reconnecting";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "connecting";
}

nlohmann::ordered_json status_json(const ConnectionStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = state_name(s.state);
  j["pid"] = s.pid;
  j["server"] = s.server;
  j["endpoint"] = s.endpoint;
  j["interface"] = s.interface;
  j["address"] = s.address;
  j["mode"] = s.full_tunnel ? "full" : "split";
  j["started"] = s.started;
  j["latest_handshake"] = optional_time(s.latest_handshake);
  j["rx_bytes"] = s.rx_bytes;
  j["tx_bytes"] = s.tx_bytes;
  // Set explicitly so that no links come out as [] and not null, which the parser's array() would
  // refuse.
  j["mesh_links"] = nlohmann::ordered_json::array();
  for (const MeshLinkStatus& link : s.mesh_links) j["mesh_links"].push_back(link_json(link));
  return j;
}

std::string status_answer(const ConnectionStatus& status) {
  // The library's default handler throws on text that is not UTF-8; replacing keeps such a text
  // from costing the whole answer.
  return status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string status_document(std::span<const ConnectionStatus> connections) {
  nlohmann::ordered_json document;
  document["connections"] = nlohmann::ordered_json::array();
  for (const ConnectionStatus& c : connections) document["connections"].push_back(status_json(c));
  // Texts from a server that are not UTF-8 come out with U+FFFD in place.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<ConnectionStatus> parse_status(std::string_view text) {
  auto parsed = parse_json_value(text);
  if (!parsed) return fail("unreadable answer: " + parsed.error());
  Members m(*parsed, "the answer");
  ConnectionStatus s;
  const std::string state = m.text("state");
  // After a failed read the state is just an empty string, so it is not compared with the names.
  if (!m.error()) {
    if (state == "connecting")
      s.state = ConnectionStatus::State::Connecting;
    else if (state == "connected")
      s.state = ConnectionStatus::State::Connected;
    else if (state == "reconnecting")
      s.state = ConnectionStatus::State::Reconnecting;
    else
      m.fault("names an unknown state");
  }
  s.pid = m.integer("pid");
  s.server = m.text("server");
  s.endpoint = m.text("endpoint");
  s.interface = m.text("interface");
  s.address = m.text("address");
  const std::string mode = m.text("mode");
  if (!m.error() && mode != "split" && mode != "full") m.fault("names an unknown mode");
  s.full_tunnel = mode == "full";
  s.started = m.integer("started");
  s.latest_handshake = m.nullable_integer("latest_handshake");
  s.rx_bytes = m.count("rx_bytes");
  s.tx_bytes = m.count("tx_bytes");
  // Null here means a fault already recorded in m, which the check after the loop reports.
  if (const Json* links = m.array("mesh_links")) {
    for (const Json& item : *links) {
      // Each link has its own reader, so its faults are worded as the link's and do not show in m.
      Members l(item, "a mesh link");
      MeshLinkStatus link;
      link.public_key = l.text("public_key");
      link.endpoint = l.nullable_text("endpoint");
      if (const Json* ips = l.array("allowed_ips")) {
        for (const Json& ip : *ips) {
          if (!ip.is_string()) {
            l.fault("has an allowed IP that is not a string");
            break;
          }
          link.allowed_ips.push_back(ip.get<std::string>());
        }
      }
      link.latest_handshake = l.nullable_integer("latest_handshake");
      link.rx_bytes = l.count("rx_bytes");
      link.tx_bytes = l.count("tx_bytes");
      // Must be checked per link, before the reader goes out of scope and its fault with it.
      if (l.error()) return fail(*l.error());
      s.mesh_links.push_back(std::move(link));
    }
  }
  // Fields read after a fault hold only zeros and empty texts, so the snapshot is given out only
  // when there was none.
  if (m.error()) return fail(*m.error());
  return s;
}

bool link_is_direct(const MeshLinkStatus& link, std::int64_t now) {
  // The limit is exclusive: a handshake 179 s old counts, one 180 s old does not.
  return link.endpoint && link.latest_handshake && now - *link.latest_handshake < kSessionLifetime;
}

// Same cut-off as duration_words: 7650 gives "2h7m", without the remaining 30 s.
std::string format_uptime(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m";
}

std::string format_handshake_age(const std::optional<std::int64_t>& at, std::int64_t now) {
  if (!at) return "none yet";
  // A handshake later than `now`, possible when the wall clock is set back, shows as "0 s ago".
  return duration_words(std::max<std::int64_t>(now - *at, 0)) + " ago";
}

std::string status_text(const ConnectionStatus& s, std::int64_t now) {
  // What the set-up has not made yet.
  const auto known = [](const std::string& text) {
    return text.empty() ? std::string("not yet") : escape_controls(text);
  };
  std::string out =
      (s.interface.empty() ? std::string("(no interface yet)") : escape_controls(s.interface)) +
      ": " + std::string(state_name(s.state)) + "\n";
  const char* in = "  ";
  field(out, in, "pid", std::to_string(s.pid));
  field(out, in, "server", escape_controls(s.server));
  field(out, in, "endpoint", known(s.endpoint));
  field(out, in, "address", known(s.address));
  field(out, in, "mode", s.full_tunnel ? "full" : "split");
  // Clamped before the cast: a start later than `now` would otherwise become a huge unsigned
  // number.
  field(out, in, "uptime",
        format_uptime(static_cast<std::uint64_t>(std::max<std::int64_t>(now - s.started, 0))));
  field(out, in, "latest handshake", format_handshake_age(s.latest_handshake, now));
  field(out, in, "received", format_byte_count(s.rx_bytes));
  field(out, in, "sent", format_byte_count(s.tx_bytes));
  for (const MeshLinkStatus& link : s.mesh_links) {
    // Direct or not is judged at the same `now` as the ages below, so the lines of one text agree.
    out += "  mesh link " + escape_controls(link.public_key) + ": " +
           (link_is_direct(link, now) ? "direct" : "through the server") + "\n";
    const char* in2 = "    ";
    field(out, in2, "endpoint", link.endpoint ? escape_controls(*link.endpoint) : "unknown");
    std::string ips;
    for (const std::string& ip : link.allowed_ips)
      ips += (ips.empty() ? "" : ", ") + escape_controls(ip);
    field(out, in2, "allowed ips", ips.empty() ? "none" : ips);
    field(out, in2, "latest handshake", format_handshake_age(link.latest_handshake, now));
    field(out, in2, "received", format_byte_count(link.rx_bytes));
    field(out, in2, "sent", format_byte_count(link.tx_bytes));
  }
  return out;
}

// Wall time can jump, unlike a steady clock, so differences taken from it may be negative.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ostrel
