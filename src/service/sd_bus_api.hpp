// The part of sd-bus the service and its clients use, from libsystemd loaded
// on demand (base/shared_library.hpp): a command line that never talks to
// the service never maps libsystemd. Each function keeps the type of its
// declaration in <systemd/sd-bus.h>.
//
//   Result<SdBusApi> api = load_sd_bus_api();
//   if (!api) return fail(api.error());
//   sd_bus* bus = nullptr;
//   int r = api->sd_bus_open_system(&bus);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>

#include <systemd/sd-bus.h>

#include "base/result.hpp"
#include "base/shared_library.hpp"

namespace ostrel {

#define OSTREL_SD_BUS_FUNCTIONS(X)                      \
  X(sd_bus_open_system)                                 \
  X(sd_bus_flush_close_unref)                           \
  X(sd_bus_flush)                                       \
  X(sd_bus_get_fd)                                      \
  X(sd_bus_get_events)                                  \
  X(sd_bus_get_timeout)                                 \
  X(sd_bus_process)                                     \
  X(sd_bus_request_name)                                \
  X(sd_bus_add_object_vtable)                           \
  X(sd_bus_add_match)                                   \
  X(sd_bus_send)                                        \
  X(sd_bus_call)                                        \
  X(sd_bus_call_async)                                  \
  X(sd_bus_slot_unref)                                  \
  X(sd_bus_track_new)                                   \
  X(sd_bus_track_add_sender)                            \
  X(sd_bus_track_unref)                                 \
  X(sd_bus_query_sender_creds)                          \
  X(sd_bus_creds_get_euid)                              \
  X(sd_bus_creds_get_supplementary_gids)                \
  X(sd_bus_creds_unref)                                 \
  X(sd_bus_message_ref)                                 \
  X(sd_bus_message_unref)                               \
  X(sd_bus_message_new_method_call)                     \
  X(sd_bus_message_new_method_return)                   \
  X(sd_bus_message_new_signal)                          \
  X(sd_bus_message_set_destination)                     \
  X(sd_bus_message_set_allow_interactive_authorization) \
  X(sd_bus_message_get_allow_interactive_authorization) \
  X(sd_bus_message_get_sender)                          \
  X(sd_bus_message_get_member)                          \
  X(sd_bus_message_get_error)                           \
  X(sd_bus_message_is_method_error)                     \
  X(sd_bus_message_is_signal)                           \
  X(sd_bus_message_append)                              \
  X(sd_bus_message_append_array)                        \
  X(sd_bus_message_open_container)                      \
  X(sd_bus_message_close_container)                     \
  X(sd_bus_message_enter_container)                     \
  X(sd_bus_message_exit_container)                      \
  X(sd_bus_message_peek_type)                           \
  X(sd_bus_message_read)                                \
  X(sd_bus_message_read_array)                          \
  X(sd_bus_message_skip)                                \
  X(sd_bus_reply_method_return)                         \
  X(sd_bus_reply_method_errorf)                         \
  X(sd_bus_error_free)                                  \
  X(sd_bus_error_has_name)

struct SdBusApi {
  std::shared_ptr<SharedLibrary> library;
#define OSTREL_SD_BUS_SLOT(name) decltype(&::name) name = nullptr;
  OSTREL_SD_BUS_FUNCTIONS(OSTREL_SD_BUS_SLOT)
#undef OSTREL_SD_BUS_SLOT
  // The library's vtable format, which a vtable's first entry names
  // (SD_BUS_VTABLE_START takes its address at link time; see vtable_start).
  const unsigned* vtable_format = nullptr;
};

// The first entry of an object's vtable, as SD_BUS_VTABLE_START(flags) makes
// it, naming the loaded library's format.
sd_bus_vtable vtable_start(const SdBusApi& api, std::uint64_t flags);

// Error: "cannot load libsystemd.so.0: {reason}", or "{library} has no {symbol}".
Result<SdBusApi> load_sd_bus_api();

// What to poll for the bus, and how long at most before sd-bus has work to
// do again (its next deadline), no longer than `most`.
pollfd bus_poll_entry(const SdBusApi& api, sd_bus* bus);
std::chrono::milliseconds bus_wait_limit(const SdBusApi& api, sd_bus* bus,
                                         std::chrono::milliseconds most);

// The text of an sd-bus error: its message, or its name, or the system's
// text of -r.
std::string sd_bus_error_text(const sd_bus_error& error, int r);

}  // namespace ostrel
