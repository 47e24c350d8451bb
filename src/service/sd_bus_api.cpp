/*
 * Binds the sd-bus functions at run time into one SdBusApi table and offers small helpers that
 * work through it. load_sd_bus_api has to succeed first, because the helpers call the table's
 * pointers unchecked. For an event loop, bus_poll_entry gives what to poll and bus_wait_limit how
 * long.
 */
#include "service/sd_bus_api.hpp"

#include <algorithm>
#include <optional>
#include <time.h>

#include "base/os_error.hpp"

namespace ostrel {

Result<SdBusApi> load_sd_bus_api() {
  auto library = SharedLibrary::open("libsystemd.so.0");
  if (!library) return fail(library.error());
  SdBusApi api{.library = std::make_shared<SharedLibrary>(std::move(*library))};
  // Keeps the first absent symbol only; a table with any gap is never returned.
  std::optional<std::string> missing;
#define OSTREL_SD_BUS_LOOKUP(name)                            \
  api.name = api.library->function<decltype(&::name)>(#name); \
  if (api.name == nullptr && !missing) missing = api.library->missing(#name);
  OSTREL_SD_BUS_FUNCTIONS(OSTREL_SD_BUS_LOOKUP)
#undef OSTREL_SD_BUS_LOOKUP
  api.vtable_format = api.library->function<const unsigned*>("sd_bus_object_vtable_format");
  if (api.vtable_format == nullptr && !missing)
    missing = api.library->missing("sd_bus_object_vtable_format");
  if (missing) return fail(*missing);
  return api;
}

sd_bus_vtable vtable_start(const SdBusApi& api, std::uint64_t flags) {
  sd_bus_vtable start{};
  start.type = _SD_BUS_VTABLE_START;
  start.flags = flags;
  // Tells the library the stride of the entries as compiled here.
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  start.x.start.vtable_format_reference = api.vtable_format;
  return start;
}

pollfd bus_poll_entry(const SdBusApi& api, sd_bus* bus) {
  const int events = api.sd_bus_get_events(bus);
  // An error or an empty event mask falls back to POLLIN, so incoming data still wakes the poll.
  return {.fd = api.sd_bus_get_fd(bus),
          .events = static_cast<short>(events > 0 ? events : POLLIN),
          .revents = 0};
}

std::chrono::milliseconds bus_wait_limit(const SdBusApi& api, sd_bus* bus,
                                         std::chrono::milliseconds most) {
  std::uint64_t until = UINT64_MAX;  // CLOCK_MONOTONIC, in microseconds
  // UINT64_MAX means sd-bus has no deadline; a failed query is treated the same.
  if (api.sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return most;
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::uint64_t now = static_cast<std::uint64_t>(mono.tv_sec) * 1'000'000 +
                            static_cast<std::uint64_t>(mono.tv_nsec) / 1000;
  // Must precede the unsigned subtraction below, which would wrap for a past deadline.
  if (until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so that the deadline has passed on waking.
  const auto left = std::chrono::milliseconds((until - now + 999) / 1000);
  // With 1500 microseconds left and a `most` of 1000 ms, this gives 2 ms.
  return std::min(left, most);
}

std::string sd_bus_error_text(const sd_bus_error& error, int r) {
  if (error.message != nullptr && *error.message != '\0') return error.message;
  if (error.name != nullptr) return error.name;
  // Accepts an errno value of either sign, as sd-bus returns it negated.
  return os_error_text(r < 0 ? -r : r);
}

}  // namespace ostrel
