// Where the connection is seen from the internet: one request to a public
// geolocation service, made on a thread of its own after the window has
// connected, published into a slot the window reads.
//
//   auto slot = std::make_shared<LocationSlot>();
//   std::thread(lookup_location, slot).detach();
//   ...
//   if (auto seen = current_location(*slot)) draw(seen->city);
//
// The service's host is a setting: "ip-api.com" unless the environment
// variable OSTREL_GEO_HOST names another. Its value is a host, reached at port
// 80, or host:port, where the host is a name, an IPv4 address or a bracketed
// IPv6 address (a bare IPv6 address is a host without port). The "Host"
// header carries the host alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct GeoLocation {
  std::string ip;  // the public address the service saw
  std::string country;
  std::string city;
  std::string region;  // empty when the service gives none
  std::string isp;     // the provider, empty when the service gives none

  friend bool operator==(const GeoLocation&, const GeoLocation&) = default;
};

// Shared by the lookup thread and the window; empty until a lookup succeeds,
// never cleared by a lookup.
struct LocationSlot {
  std::mutex mutex;
  std::optional<GeoLocation> location;
};

inline constexpr std::chrono::seconds kLocationDelay{2};
inline constexpr std::string_view kDefaultGeoHost = "ip-api.com";
inline constexpr const char* kGeoHostVariable = "OSTREL_GEO_HOST";
inline constexpr std::string_view kLocationPath = "/json/?fields=query,country,city,regionName,isp";

struct GeoService {
  std::string address;  // for http_exchange, "host:port"
  std::string host;     // for the "Host" header
};

// The service named by a setting value (see above).
GeoService geo_service(std::string_view setting);
// The service named by OSTREL_GEO_HOST, or the default.
GeoService configured_geo_service();

std::string location_request(std::string_view host);

// The location in a reply body, or none when the body is not one JSON object
// whose `query`, `country` and `city` are strings.
std::optional<GeoLocation> decode_location(std::string_view body);

// One exchange with the service, no delay.
std::optional<GeoLocation> fetch_location(const GeoService& service);

// Replaces the slot's content.
void publish_location(LocationSlot& slot, GeoLocation location);
// A copy of the slot's content.
std::optional<GeoLocation> current_location(LocationSlot& slot);

// The whole body of the lookup thread: waits 2 seconds, asks the configured
// service once, publishes a result. Failures leave the slot as it was.
void lookup_location(std::shared_ptr<LocationSlot> slot);

}  // namespace ostrel
