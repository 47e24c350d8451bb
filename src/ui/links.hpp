// The window's links to the rest of the program: the few records and
// operations of other modules that the window's state and screens name.
//
// The traffic counters, the stop flag, the location record with its slot and
// the byte-count text belong to the tunnel, control-API and address modules.
// Until those land, this header holds stand-ins with the same names, members
// and meaning, so that the window, its state machine and its tests can be
// built and exercised now; each stand-in gives way to the real header.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel {
namespace ui_standin {

// Traffic counters of one connection, written by the pump, read by the window.
struct TunnelStats {
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};
};

// Set once to end a connection.
using ShutdownFlag = std::atomic<bool>;

// The connection's public location as an outside service sees it.
struct GeoLocation {
  std::string ip;
  std::string country;
  std::string city;
  std::string region;
  std::string isp;
};

// Empty until a lookup succeeds; the lookup only ever replaces the record.
struct LocationSlot {
  std::mutex lock;
  std::optional<GeoLocation> location;
};

// "512 B", "1.5 KB", "2.0 MB", "1.0 GB".
std::string format_byte_count(std::uint64_t count);

}  // namespace ui_standin

using ui_standin::format_byte_count;
using ui_standin::GeoLocation;
using ui_standin::LocationSlot;
using ui_standin::ShutdownFlag;
using ui_standin::TunnelStats;

}  // namespace ostrel
