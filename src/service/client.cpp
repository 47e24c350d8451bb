/*
 * Talks to the service over the system bus for the two things the command line needs: running a
 * connection and asking for the state of those that run. For a connection it registers its signal
 * matches first, sends the call without blocking, then alternates between draining the bus and
 * sleeping until the final state arrives. The bus callbacks only record what they see in one
 * Exchange; the loop in connect_through_service reads it and decides, all on the same thread, so
 * nothing is locked. The status query is one blocking call whose array is parsed entry by entry.
 */
#include "service/client.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "service/interface.hpp"
#include "service/sd_bus_api.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

// A password prompt through polkit may take a while.
constexpr std::uint64_t kConnectCallUsec = 300'000'000;
constexpr std::uint64_t kStatusCallUsec = 30'000'000;

ServiceError error_of(ServiceError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// What an error reply means for the caller.
ServiceError reply_error(const SdBusApi& api, const sd_bus_error& error, int r) {
  // The text is copied out here, so the caller may free the sd_bus_error straight afterwards.
  const std::string text = sd_bus_error_text(error, r);
  if (error.name == nullptr) return error_of(ServiceError::Kind::NoService, text);
  const std::string name = error.name;
  // The bus itself gives these names when nobody owns the service's name or starting it failed.
  // They are kept apart from a refusal by a service that does run.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.starts_with("org.freedesktop.DBus.Error.Spawn."))
    return error_of(ServiceError::Kind::NoService, text);
  if (api.sd_bus_error_has_name(&error, kErrorNotAuthorized))
    return error_of(ServiceError::Kind::NotAuthorized, text);
  return error_of(ServiceError::Kind::Failed, text);
}

// The system bus, closed when the owner goes.
class Bus {
 public:
  // Both failures, a library that does not load and a bus that does not answer, are NoService: in
  // either case no service can be reached.
  static ServiceResult<Bus> open() {
    auto api = load_sd_bus_api();
    if (!api) return std::unexpected(error_of(ServiceError::Kind::NoService, api.error()));
    sd_bus* bus = nullptr;
    if (const int r = api->sd_bus_open_system(&bus); r < 0)
      return std::unexpected(error_of(ServiceError::Kind::NoService,
                                      "cannot reach the system bus: " + os_error_text(-r)));
    return Bus(std::move(*api), bus);
  }
  // The source gives up its pointer, so only one of the two objects closes the bus. The api moves
  // along because the destructor calls through it.
  Bus(Bus&& other) noexcept : api(std::move(other.api)), bus(std::exchange(other.bus, nullptr)) {}
  Bus& operator=(Bus&&) = delete;
  ~Bus() {
    if (bus != nullptr) api.sd_bus_flush_close_unref(bus);
  }

  // A method call of the service's interface.
  sd_bus_message* call(const char* member) {
    // The result carries one reference, which the caller must drop. Null stands for a message that
    // could not be made.
    sd_bus_message* m = nullptr;
    if (api.sd_bus_message_new_method_call(bus, &m, kBusName, kObjectPath, kInterface, member) < 0)
      return nullptr;
    // polkit may ask the user (through an agent of theirs).
    (void)api.sd_bus_message_set_allow_interactive_authorization(m, 1);
    return m;
  }

  // Waits for the bus or the stop, within the bus's own next deadline.
  void wait(const ShutdownFlag& stop) {
    // With a wake descriptor a stop ends the poll at once, so the cap can be 1 s. Without one, or
    // once the stop is set, only the bus is polled and the cap falls to 50 ms, so that the loop
    // soon looks again.
    const bool with_stop = stop.wake_fd() >= 0 && !stop.load();
    const auto limit = bus_wait_limit(api, bus, with_stop ? 1000ms : 50ms);
    pollfd fds[] = {bus_poll_entry(api, bus), {.fd = stop.wake_fd(), .events = POLLIN, .revents = 0}};
    (void)::poll(fds, with_stop ? 2 : 1, static_cast<int>(limit.count()));
  }

  SdBusApi api;
  sd_bus* bus = nullptr;

 private:
  Bus(SdBusApi a, sd_bus* b) : api(std::move(a)), bus(b) {}
};

// The signals and replies of one Connect, as they come.
struct Exchange {
  const SdBusApi* api = nullptr;
  bool replied = false;
  std::optional<ServiceError> refused;
  std::string service;  // the service's unique name, from its reply
  std::uint64_t id = 0;
  struct Signal {
    std::string sender;
    std::uint64_t id = 0;
    bool state = false;  // StateChanged; else Progress
    std::string text;
    std::string error;
  };
  // In order of arrival and unfiltered; connect_through_service keeps the index of the next one to
  // handle.
  std::vector<Signal> signals;
  bool service_gone = false;
  bool disconnect_answered = false;
};

int on_connect_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto& x = *static_cast<Exchange*>(data);
  // Set for an error as well: it says that an answer came, and `refused` says whether it was a bad
  // one. sd-bus delivers a timeout of the call here too, as an error reply.
  x.replied = true;
  if (x.api->sd_bus_message_is_method_error(reply, nullptr) > 0) {
    const sd_bus_error* error = x.api->sd_bus_message_get_error(reply);
    x.refused = error ? reply_error(*x.api, *error, 0)
                      : error_of(ServiceError::Kind::Failed, "an error without a name");
    return 0;
  }
  // Kept because the match for the service's signals names no sender: signals from any other
  // sender are dropped by comparing with this name.
  if (const char* sender = x.api->sd_bus_message_get_sender(reply)) x.service = sender;
  if (x.api->sd_bus_message_read(reply, "t", &x.id) < 0)
    x.refused = error_of(ServiceError::Kind::Failed, "an answer to Connect that does not read");
  return 0;
}

int on_disconnect_reply(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<Exchange*>(data)->disconnect_answered = true;
  return 0;
}

// Queues a Progress or StateChanged signal whichever connection it is about. It cannot sort them,
// since the id and the service's unique name are known only once Connect is answered. The strings
// are copied because the pointers read from a message end with it.
int on_service_signal(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& x = *static_cast<Exchange*>(data);
  Exchange::Signal s;
  if (const char* sender = x.api->sd_bus_message_get_sender(m)) s.sender = sender;
  const char* text = nullptr;
  if (x.api->sd_bus_message_is_signal(m, kInterface, "Progress") > 0) {
    if (x.api->sd_bus_message_read(m, "ts", &s.id, &text) < 0) return 0;
  } else if (x.api->sd_bus_message_is_signal(m, kInterface, "StateChanged") > 0) {
    const char* error = nullptr;
    if (x.api->sd_bus_message_read(m, "tss", &s.id, &text, &error) < 0) return 0;
    s.state = true;
    s.error = error;
  } else {
    return 0;
  }
  s.text = text;
  x.signals.push_back(std::move(s));
  return 0;
}

int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& x = *static_cast<Exchange*>(data);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (x.api->sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // The match's arg0 limits this to the service's well-known name. Comparing the old owner with
  // the name that answered means that the service's first appearance (old owner empty) is not
  // taken for its end.
  if (!x.service.empty() && x.service == old_owner) x.service_gone = true;
  return 0;
}

// Writes the token into a pipe and returns its reading end, so that the
// token never lies in a message on the bus.
Result<UniqueFd> token_pipe(const std::string& token) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
  UniqueFd reading(ends[0]), writing(ends[1]);
  // Nobody reads the pipe while this function writes, so the whole token has to fit in its buffer.
  // 65536 bytes is Linux's usual capacity; for a longer token a larger one is requested.
  if (token.size() > 65536)
    (void)::fcntl(writing.get(), F_SETPIPE_SZ, static_cast<int>(token.size()));
  std::size_t done = 0;
  while (done < token.size()) {
    // A write may take only part of the token or be interrupted by a signal, so `done` counts what
    // went in and the loop goes on from there.
    const ssize_t n = ::write(writing.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the token does not fit in a pipe");
    done += static_cast<std::size_t>(n);
  }
  // The writing end closes as the function returns, which gives the reader its end of file right
  // after the last byte.
  return reading;
}

// Builds the dictionary that the service's read_settings takes apart, with the same names and
// types. `r` keeps the first negative errno: after a failure the remaining steps are skipped. The
// optional server_key and vpn_network are left out when unset, not sent empty.
int append_settings(const SdBusApi& api, sd_bus_message* m, const ConnectSettings& s, int token_fd) {
  int r = api.sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "server", "s", s.server.c_str());
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "token_fd", "h", token_fd);
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "name", "s", s.client_name.c_str());
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "full_tunnel", "b", s.full_tunnel ? 1 : 0);
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "kill_switch", "b", s.kill_switch ? 1 : 0);
  if (r >= 0 && s.server_key)
    r = api.sd_bus_message_append(m, "{sv}", "server_key", "s", s.server_key->c_str());
  if (r >= 0 && s.vpn_network)
    r = api.sd_bus_message_append(m, "{sv}", "vpn_network", "s", s.vpn_network->c_str());
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "control_port", "q", s.control_port);
  if (r >= 0)
    r = api.sd_bus_message_append(m, "{sv}", "mtu", "u", static_cast<std::uint32_t>(s.mtu));
  if (r >= 0) r = api.sd_bus_message_append(m, "{sv}", "listen_port", "q", s.listen_port);
  if (r >= 0) r = api.sd_bus_message_close_container(m);
  return r;
}

}  // namespace

ServiceResult<int> connect_through_service(const ConnectSettings& settings, const ShutdownFlag& stop,
                                           const std::function<void(const std::string&)>& line) {
  auto opened = Bus::open();
  if (!opened) return std::unexpected(opened.error());
  Bus& bus = *opened;
  const SdBusApi& api = bus.api;
  // The callbacks get a pointer to x, so it must stay in place for as long as sd_bus_process may
  // run.
  Exchange x;
  x.api = &api;

  const std::string signals =
      std::string("type='signal',path='") + kObjectPath + "',interface='" + kInterface + "'";
  const std::string owner = std::string(
                                "type='signal',sender='org.freedesktop.DBus',interface='org."
                                "freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                            kBusName + "'";
  // Both matches are in place before Connect goes out, so that neither an early signal nor a
  // sudden end of the service is missed. With a null slot they last as long as the bus connection.
  if (int r = api.sd_bus_add_match(bus.bus, nullptr, signals.c_str(), on_service_signal, &x); r < 0)
    return std::unexpected(error_of(ServiceError::Kind::NoService, os_error_text(-r)));
  if (int r = api.sd_bus_add_match(bus.bus, nullptr, owner.c_str(), on_owner_changed, &x); r < 0)
    return std::unexpected(error_of(ServiceError::Kind::NoService, os_error_text(-r)));

  auto token = token_pipe(settings.token);
  if (!token) return std::unexpected(error_of(ServiceError::Kind::Failed, token.error()));
  sd_bus_message* call = bus.call("Connect");
  int r = call == nullptr ? -ENOMEM : append_settings(api, call, settings, token->get());
  if (r >= 0)
    r = api.sd_bus_call_async(bus.bus, nullptr, call, on_connect_reply, &x, kConnectCallUsec);
  if (call != nullptr) api.sd_bus_message_unref(call);
  token->reset();  // the message holds its own copy of the descriptor until it is sent
  if (r < 0)
    return std::unexpected(error_of(ServiceError::Kind::NoService, "Connect: " + os_error_text(-r)));

  bool disconnect_sent = false;
  std::size_t handled = 0;
  for (;;) {
    // Repeats until sd_bus_process returns 0. Messages may already lie in sd-bus's own queue,
    // where a poll on the socket would not notice them.
    for (;;) {
      r = api.sd_bus_process(bus.bus, nullptr);
      if (r < 0) {
        // Before the reply there is no connection to report on, so the failure is returned as the
        // call's error. Afterwards it becomes one more line and exit status 1.
        if (!x.replied)
          return std::unexpected(error_of(ServiceError::Kind::NoService, os_error_text(-r)));
        line("lost the system bus: " + os_error_text(-r));
        return 1;
      }
      if (r == 0) break;
    }
    if (x.refused) return std::unexpected(*x.refused);
    if (x.replied) {
      // Signals of this connection from the service that answered.
      for (; handled < x.signals.size(); ++handled) {
        const Exchange::Signal& s = x.signals[handled];
        if (s.sender != x.service || s.id != x.id) continue;
        if (!s.state) {
          line(s.text);
        } else if (s.text == kStateDisconnected) {
          // The third string of the signal decides the exit status: empty after a stop gives 0,
          // the text of a failed start gives 1.
          return s.error.empty() ? 0 : 1;
        }
      }
      // Looked at only after the queued signals, so a final "disconnected" that arrived just
      // before the service left still decides the result.
      if (x.service_gone) {
        line("the ostrel service ended");
        return 1;
      }
      // Disconnect needs the id that the reply brings, so a stop during Connect waits for the
      // answer. The loop then goes on, relaying the teardown's lines until the final state comes.
      if (stop.load() && !disconnect_sent) {
        sd_bus_message* end = bus.call("Disconnect");
        int d = end == nullptr ? -ENOMEM : api.sd_bus_message_append(end, "t", x.id);
        if (d >= 0) d = api.sd_bus_call_async(bus.bus, nullptr, end, on_disconnect_reply, &x, 0);
        if (end != nullptr) api.sd_bus_message_unref(end);
        disconnect_sent = true;
      }
    }
    bus.wait(stop);
  }
}

ServiceResult<std::vector<ConnectionStatus>> status_through_service() {
  auto opened = Bus::open();
  if (!opened) return std::unexpected(opened.error());
  Bus& bus = *opened;
  const SdBusApi& api = bus.api;
  sd_bus_message* call = bus.call("Status");
  if (call == nullptr)
    return std::unexpected(error_of(ServiceError::Kind::Failed, "cannot make the call"));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = api.sd_bus_call(bus.bus, call, kStatusCallUsec, &error, &reply);
  api.sd_bus_message_unref(call);
  if (r < 0) {
    ServiceError e = reply_error(api, error, r);
    api.sd_bus_error_free(&error);
    return std::unexpected(e);
  }
  std::vector<ConnectionStatus> connections;
  std::optional<std::string> problem;
  if (api.sd_bus_message_enter_container(reply, 'a', "(ts)") < 0) {
    problem = "an answer to Status that does not read";
  } else {
    std::uint64_t id = 0;
    const char* json = nullptr;
    int n = 0;
    // A read gives a positive number for each entry, 0 at the end of the array and a negative
    // errno for one that does not read. `json` points into the reply, so it is parsed before the
    // reply is released.
    while ((n = api.sd_bus_message_read(reply, "(ts)", &id, &json)) > 0) {
      auto status = parse_status(json);
      if (!status) {
        problem = "connection #" + std::to_string(id) + ": " + status.error();
        break;
      }
      connections.push_back(std::move(*status));
    }
    if (n < 0) problem = "an answer to Status that does not read";
  }
  api.sd_bus_message_unref(reply);
  // One bad entry fails the whole answer: with three connections and an unreadable second, the
  // first is not returned either.
  if (problem) return std::unexpected(error_of(ServiceError::Kind::Failed, *problem));
  return connections;
}

}  // namespace ostrel::service
