// The window's links to the rest of the program: the records and operations
// of other modules that the window's state and screens name.
//
// The location record and its slot belong to the control-API module; until it
// lands, this header holds a stand-in with the same names, members and
// meaning, so the window and its tests build now. It gives way to
// "api/location.hpp".
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "vpn/byte_count.hpp"
#include "wg/pump.hpp"

namespace ostrel {
namespace ui_standin {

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
  std::mutex mutex;
  std::optional<GeoLocation> location;
};

// A copy of the slot's content.
inline std::optional<GeoLocation> current_location(LocationSlot& slot) {
  std::lock_guard guard(slot.mutex);
  return slot.location;
}

}  // namespace ui_standin

using ui_standin::current_location;
using ui_standin::GeoLocation;
using ui_standin::LocationSlot;

}  // namespace ostrel
