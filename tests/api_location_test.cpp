// The location lookup against a scripted service on loopback (the service
// host setting points it there).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/location.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using testing::LoopbackServer;
using testing::RefusingPort;
using testing::replying;

// Follows a location lookup from its parts to the whole. decode_location turns a body into a
// GeoLocation or nothing, geo_service splits a setting into the address to connect to and the Host
// name, fetch_location joins the two over a socket, and lookup_location stores the outcome in a
// shared slot. The service is chosen through an environment variable that belongs to the whole
// process, so tests that set it must clear it again.
TEST(DecodeLocation, MemberRules) {
  struct Case {
    std::string body;
    std::optional<GeoLocation> location;
  };
  // query, country and city must be strings, or the result is empty. regionName and isp are
  // optional: absent, null or of another kind, they become empty strings. The array form is not
  // accepted here.
  const Case cases[] = {
      {R"({"query":"192.0.2.1","country":"Iceland","city":"Reykjavik","regionName":"Capital",)"
       R"("isp":"Example Net","other":[1]})",
       GeoLocation{"192.0.2.1", "Iceland", "Reykjavik", "Capital", "Example Net"}},
      {R"({"query":"192.0.2.1","country":"Iceland","city":"Reykjavik"})",
       GeoLocation{"192.0.2.1", "Iceland", "Reykjavik", "", ""}},
      {R"({"query":"192.0.2.1","country":"Iceland","city":"Reykjavik","isp":5,"regionName":null})",
       GeoLocation{"192.0.2.1", "Iceland", "Reykjavik", "", ""}},
      {"{\"query\":\"q\",\"country\":\"c\",\"city\":\"t\"}\n", GeoLocation{"q", "c", "t", "", ""}},
      {R"({"query":"q","country":"c","city":null})", std::nullopt},
      {R"({"query":"q","country":"c"})", std::nullopt},
      {R"({"query":1,"country":"c","city":"t"})", std::nullopt},
      {"{\"query\":\"q\",\"country\":\"c\",\"city\":\"t\"}\nx", std::nullopt},
      {R"([{"query":"q","country":"c","city":"t"}])", std::nullopt},
      {R"("q")", std::nullopt},
      {"", std::nullopt},
      {"<html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_location(c.body), c.location);
  }
}

TEST(GeoServiceSetting, HostAndPort) {
  struct Case {
    const char* setting;
    const char* address;
    const char* host;
  };
  // Port 80 is added when the setting has none. The host loses the port but keeps its brackets,
  // and an unbracketed ::1 is taken whole rather than split at a colon.
  const Case cases[] = {
      {"ip-api.com", "ip-api.com:80", "ip-api.com"},
      {"geo.example.net:8080", "geo.example.net:8080", "geo.example.net"},
      {"127.0.0.1:4000", "127.0.0.1:4000", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1:80", "127.0.0.1"},
      {"[::1]:4000", "[::1]:4000", "[::1]"},
      {"[::1]", "[::1]:80", "[::1]"},
      {"::1", "::1:80", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const GeoService service = geo_service(c.setting);
    EXPECT_EQ(service.address, c.address);
    EXPECT_EQ(service.host, c.host);
  }
  // Cleared first, so that a value from the caller's environment cannot decide the next check.
  unsetenv(kGeoHostVariable);
  EXPECT_EQ(configured_geo_service().address, "ip-api.com:80");
  // Set but empty must act like unset.
  setenv(kGeoHostVariable, "", 1);
  EXPECT_EQ(configured_geo_service().address, "ip-api.com:80");
  setenv(kGeoHostVariable, "127.0.0.1:5", 1);
  EXPECT_EQ(configured_geo_service().address, "127.0.0.1:5");
  unsetenv(kGeoHostVariable);
}

TEST(FetchLocation, SendsTheRequestByteForByte) {
  LoopbackServer server(
      replying("HTTP/1.1 200 OK\r\n\r\n{\"query\":\"q\",\"country\":\"c\",\"city\":\"t\"}"));
  const auto location = fetch_location(geo_service(server.address()));
  EXPECT_EQ(location, (GeoLocation{"q", "c", "t", "", ""}));
  // The Host line has no port, although the server listens on another port than 80: it comes from
  // the host part of the setting.
  EXPECT_EQ(server.request(),
            "GET /json/?fields=query,country,city,regionName,isp HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: close\r\n"
            "User-Agent: ostrel\r\n"
            "\r\n");
}

TEST(FetchLocation, FailuresGiveNothing) {
  const std::string good = "{\"query\":\"q\",\"country\":\"c\",\"city\":\"t\"}";
  // A missing blank line, a byte that is not UTF-8 and a body that is not JSON all end in the same
  // empty result, without a reason.
  for (const std::string& reply : {"HTTP/1.1 200 OK\r\n" + good, "HTTP/1.1 200 OK\r\n\r\n\xFF" + good,
                                   std::string("HTTP/1.1 200 OK\r\n\r\nnot json")}) {
    SCOPED_TRACE(reply);
    LoopbackServer server(replying(reply));
    EXPECT_EQ(fetch_location(geo_service(server.address())), std::nullopt);
  }
  RefusingPort refusing;
  EXPECT_EQ(fetch_location(geo_service(refusing.address())), std::nullopt);
  // A status other than 200 is not looked at.
  LoopbackServer server(replying("HTTP/1.1 429 Too Many Requests\r\n\r\n" + good));
  EXPECT_TRUE(fetch_location(geo_service(server.address())).has_value());
}

// One lookup after the delay; a later success replaces the record (a failure
// leaving it is in api_time_limits_test.cpp).
TEST(LookupLocation, PublishesIntoTheSharedSlot) {
  auto slot = std::make_shared<LocationSlot>();
  // Returns what the slot holds right after the lookup, which works because lookup_location does
  // not return before it has finished.
  const auto lookup_via = [&](const std::string& reply) {
    LoopbackServer server(replying("HTTP/1.1 200 OK\r\n\r\n" + reply));
    // lookup_location takes no service argument, so the variable must be set before the call.
    // setenv copies the text, so the pointer need not outlive this line.
    setenv(kGeoHostVariable, server.address().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    lookup_location(slot);
    unsetenv(kGeoHostVariable);
    // A lower bound only, so a slow machine cannot fail it. With two lookups the test lasts at
    // least twice the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLocationDelay);
    return current_location(*slot);
  };
  EXPECT_EQ(lookup_via(R"({"query":"a","country":"first","city":"x"})"),
            (GeoLocation{"a", "first", "x", "", ""}));
  // The whole record is replaced, with nothing left over from the first lookup.
  EXPECT_EQ(lookup_via(R"({"query":"b","country":"second","city":"y","isp":"p"})"),
            (GeoLocation{"b", "second", "y", "", "p"}));
}

}  // namespace
}  // namespace ostrel
