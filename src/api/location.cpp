/*
 * Finds out through a geolocation service where this connection appears to come from.
 * lookup_location drives it on its own thread: the setting becomes an address and a Host text,
 * then a request, a reply body and a GeoLocation. Each fallible step answers with an empty
 * optional, so a failure ends the lookup before the slot is touched. Only the slot is shared with
 * the reading thread, and its mutex guards both accessors.
 */
#include "api/location.hpp"

#include <thread>

#include "api/http.hpp"
#include "api/json_reader.hpp"
#include "base/shown_text.hpp"
#include "base/utf8.hpp"

namespace ostrel {
namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

GeoService geo_service(std::string_view setting) {
  // A last colon counts as the port separator only if the text before it has no colon or is
  // bracketed. "geo:8080" gives host "geo"; for "[::1]" the text before the last colon is "[:", so
  // the whole setting is the host and ":80" is appended.
  if (const auto colon = setting.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = setting.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (!host.empty() && (host.find(':') == std::string_view::npos || bracketed))
      return {std::string(setting), std::string(host)};
  }
  return {std::string(setting) + ":80", std::string(setting)};
}

GeoService configured_geo_service() {
  const auto setting = env_text(kGeoHostVariable);
  // A variable set to nothing counts as unset; otherwise the address would become ":80", with no
  // host.
  if (!setting || setting->empty()) return geo_service(kDefaultGeoHost);
  return geo_service(*setting);
}

std::string location_request(std::string_view host) {
  std::string request = "GET " + std::string(kLocationPath) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(host) + "\r\n";
  request += "Connection: close\r\n";
  request += "User-Agent: ostrel\r\n";
  request += "\r\n";
  return request;
}

std::optional<GeoLocation> decode_location(std::string_view body) {
  const auto value = parse_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto ip = string_member(*value, "query");
  auto country = string_member(*value, "country");
  auto city = string_member(*value, "city");
  if (!ip || !country || !city) return std::nullopt;
  return GeoLocation{std::move(*ip), std::move(*country), std::move(*city),
                     string_member(*value, "regionName").value_or(""),
                     string_member(*value, "isp").value_or("")};
}

std::optional<GeoLocation> fetch_location(const GeoService& service) {
  const auto reply = http_exchange(service.address, location_request(service.host));
  if (!reply) return std::nullopt;
  const auto body = reply_body(*reply);
  if (!body) return std::nullopt;
  return decode_location(*body);
}

void publish_location(LocationSlot& slot, GeoLocation location) {
  std::lock_guard lock(slot.mutex);
  slot.location = std::move(location);
}

std::optional<GeoLocation> current_location(LocationSlot& slot) {
  // The copy is made under the lock, so the caller can use it while a lookup replaces the content.
  std::lock_guard lock(slot.mutex);
  return slot.location;
}

// Taking the shared_ptr by value keeps the slot alive for a detached thread even if the window
// lets go of it first.
void lookup_location(std::shared_ptr<LocationSlot> slot) {
  // sleep_for resumes after a signal for the time that is left.
  std::this_thread::sleep_for(kLocationDelay);
  if (auto location = fetch_location(configured_geo_service())) {
    // The service's words go to the window: escaped, and cut when long.
    for (std::string* text :
         {&location->ip, &location->country, &location->city, &location->region, &location->isp})
      *text = shown_body(*text);
    publish_location(*slot, std::move(*location));
  }
}

}  // namespace ostrel
