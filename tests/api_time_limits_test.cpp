// The 10-second limits: a connect that never completes, a reply followed by
// silence, and no reply at all; and the limits of a whole exchange (join 20 s,
// peer list 15 s) for a server that trickles its reply, never silent for 10 s.
// Every case waits out a limit, so they run side by side and the whole test
// takes the longest limit.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "api/join.hpp"
#include "api/location.hpp"
#include "api/mesh_peers.hpp"
#include "base/stop.hpp"
#include "control_setting.hpp"
#include "loopback_server.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::never_answering;
using testing::replying;
using testing::SilentListener;

const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
const std::string join_reply =
    "HTTP/1.1 200 OK\r\n\r\n{\"address\":\"10.0.0.2/24\",\"server_public_key\":\"k\"}";
const GeoLocation earlier{"192.0.2.7", "Earlier", "Before", "", ""};

struct Case {
  std::string name;
  std::chrono::milliseconds at_least;
  std::function<std::string()> run;  // the outcome, as text
  std::string outcome;
};

std::string text_of(const Result<std::string>& r) {
  return r ? "reply " + *r : "error " + r.error();
}

TEST(TimeLimits, ExchangesEndAfterTheirLimits) {
  LoopbackServer holding(replying("HTTP/1.1 200 OK\r\n\r\n{}").holding_open());
  LoopbackServer silent_server(never_answering());
  SilentListener unreachable;
  LoopbackServer join_holding(replying(join_reply).holding_open());
  LoopbackServer join_silent(never_answering());
  LoopbackServer tls_silent(never_answering());
  // A byte every 2 s (every 500 ms for the short limit), for far longer than any limit.
  const auto trickling = [](const std::string& header, std::chrono::milliseconds pause) {
    auto script = replying(header);
    for (int i = 0; i < 60; ++i) script = script.then(pause, "x");
    return script;
  };
  LoopbackServer trickle_short(trickling("HTTP/1.1 200 OK\r\n\r\n", 500ms));
  LoopbackServer trickle_join(trickling("HTTP/1.1 200 OK\r\n\r\n{\"address\":", 2s));
  LoopbackServer trickle_peers(trickling("HTTP/1.1 200 OK\r\n\r\n{\"peers\":[", 2s));
  // The location thread reads the setting when its delay is over.
  setenv(kGeoHostVariable, unreachable.address().c_str(), 1);
  auto slot = std::make_shared<LocationSlot>();
  publish_location(*slot, earlier);

  const auto server_of = [&](const std::string& address) {
    return address.substr(0, address.rfind(':')) + ":1";
  };

  std::vector<Case> cases = {
      {"reply, then the connection stays open", 10s,
       [&] { return text_of(http_exchange(holding.address(), request)); },
       "reply HTTP/1.1 200 OK\r\n\r\n{}"},
      {"accepted, never answered", 10s,
       [&] { return text_of(http_exchange(silent_server.address(), request)); }, "reply "},
      {"connect never completes", 10s,
       [&] { return text_of(http_exchange(unreachable.address(), request)); },
       "error connect " + unreachable.address() + ": connection timed out"},
      {"TLS handshake never answered", 10s,
       [&] { return text_of(https_exchange(tls_silent.address(), "control.test", request)); },
       "error tls " + tls_silent.address() + ": handshake timed out"},
      {"join reply, then the connection stays open", 10s,
       [&] {
         const auto r = join(server_of(join_holding.address()), join_holding.port(), "t", "k", "n");
         return r ? "joined " + r->address : "error " + r.error();
       },
       "joined 10.0.0.2/24"},
      {"join never answered", 10s,
       [&] {
         const auto r = join(server_of(join_silent.address()), join_silent.port(), "t", "k", "n");
         return r ? "joined " + r->address : "error " + r.error();
       },
       "error invalid response: no header terminator"},
      {"peer list server unreachable", 10s,
       [&] {
         return std::to_string(fetch_mesh_peers(unreachable.address(), unreachable.port, "t").size());
       },
       "0"},
      {"a reply trickled byte by byte past the exchange's limit", 3s,
       [&] { return text_of(http_exchange(trickle_short.address(), request, nullptr, 3s)); },
       "error read " + trickle_short.address() + ": timed out after 3 s"},
      {"a join reply trickled past 20 s", kJoinTimeLimit,
       [&] {
         const auto r = join(server_of(trickle_join.address()), trickle_join.port(), "t", "k", "n");
         return r ? "joined " + r->address : "error " + r.error();
       },
       "error read " + trickle_join.address() + ": timed out after 20 s"},
      {"a peer list trickled past 15 s", kPeerListTimeLimit,
       [&] {
         ShutdownFlag stop;
         return std::to_string(
             fetch_mesh_peers(server_of(trickle_peers.address()), trickle_peers.port(), "t", &stop)
                 .size());
       },
       "0"},
      {"location service unreachable", 12s,
       [&] {
         lookup_location(slot);
         const auto seen = current_location(*slot);
         return seen ? seen->country : "nothing";
       },
       "Earlier"},
  };

  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> runs;
  for (auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto start = std::chrono::steady_clock::now();
      std::string outcome = c.run();
      return std::make_pair(std::move(outcome), std::chrono::steady_clock::now() - start);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [outcome, elapsed] = runs[i].get();
    EXPECT_EQ(outcome, cases[i].outcome);
    // The limit was waited out, not cut short; and the call did come back.
    EXPECT_GE(elapsed, cases[i].at_least - 100ms);
    EXPECT_LT(elapsed, cases[i].at_least + 10s);
  }
  unsetenv(kGeoHostVariable);
}

}  // namespace
}  // namespace ostrel
