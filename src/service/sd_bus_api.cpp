#include "service/sd_bus_api.hpp"

#include <optional>

#include "base/os_error.hpp"

namespace ostrel {

Result<SdBusApi> load_sd_bus_api() {
  auto library = SharedLibrary::open("libsystemd.so.0");
  if (!library) return fail(library.error());
  SdBusApi api{.library = std::make_shared<SharedLibrary>(std::move(*library))};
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
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  start.x.start.vtable_format_reference = api.vtable_format;
  return start;
}

std::string sd_bus_error_text(const sd_bus_error& error, int r) {
  if (error.message != nullptr && *error.message != '\0') return error.message;
  if (error.name != nullptr) return error.name;
  return os_error_text(r < 0 ? -r : r);
}

}  // namespace ostrel
