/*
 * Runs the service's end of the bus interface: one thread serves the bus and owns the table of
 * connections, and each connection has a thread of its own. A call is first authorised, at once
 * for root and the group or after polkit's answer, and only then carried out. Connection threads
 * do not use the bus; they push events into a queue that wakes the loop, which logs them and
 * signals the caller. In the other direction the loop sets a job's stop flag and reads its live
 * state under its lock. The process ends on a stop signal or when idle.
 */
#include "service/daemon.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/os_error.hpp"
#include "base/privileges.hpp"
#include "base/progress_line.hpp"
#include "base/shown_text.hpp"
#include "base/stop.hpp"
#include "base/stop_signals.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "connection/connection.hpp"
#include "connection/plan.hpp"
#include "connection/repair.hpp"
#include "connection/settings.hpp"
#include "connection/status.hpp"
#include "connection/status_cleanup.hpp"
#include "connection/status_socket.hpp"
#include "engine/keys.hpp"
#include "service/caller.hpp"
#include "service/interface.hpp"
#include "service/sd_bus_api.hpp"
#include "service/token.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the connections' states are looked at for StateChanged.
constexpr auto kStateCheck = 500ms;
// How long polkit may take, with a password asked for and without.
constexpr std::uint64_t kPolkitInteractiveUsec = 300'000'000;
constexpr std::uint64_t kPolkitUsec = 25'000'000;

// The process-wide stop: SIGTERM, SIGINT, SIGHUP, SIGQUIT.
ShutdownFlag g_stop;

// A signal handler is given nothing but the signal number, so the flag it sets has to be a global.
extern "C" void request_daemon_stop(int) { g_stop.store(true); }

void write_line(const std::string& text) { write_progress_line(escape_controls(text)); }

// What a connection's thread tells the bus loop.
struct Event {
  // A thread pushes its lines, then one State, then Ended as its very last act. The loop joins the
  // thread and erases the job on Ended, so nothing may follow it.
  enum class Kind { Line, State, Ended };
  std::uint64_t id = 0;
  Kind kind = Kind::Line;
  std::string text;   // the line, or the state
  std::string error;  // with the last state, after a failed start
};

// Hands events from the connections' threads to the bus loop. The mutex guards the list, and the
// eventfd lets the loop sleep in poll on the bus and the queue together.
class EventQueue {
 public:
  // Non-blocking because take() runs on each pass of the loop, mostly with the counter at 0, where
  // a blocking read would stop the whole service.
  EventQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void push(Event event) {
    {
      // The event is in the list before the counter is raised, so a loop woken by the counter
      // finds it.
      std::lock_guard guard(lock_);
      events_.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  std::vector<Event> take() {
    // The counter is cleared before the list is taken. A push in between then costs one needless
    // wake-up; in the opposite order its wake-up would be swallowed and the event would lie there
    // until the poll timed out.
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    std::lock_guard guard(lock_);
    return std::exchange(events_, {});
  }
  int fd() const { return wake_.get(); }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
  UniqueFd wake_;
};

// One connection the service runs.
struct Job {
  std::uint64_t id = 0;
  uid_t owner = 0;
  std::string user;
  std::string caller;  // the caller's unique bus name: the signals go there
  std::string server;
  bool full_tunnel = false;
  std::int64_t started = 0;
  ShutdownFlag stop;
  std::thread thread;
  // Mutable so that the const status() can take it.
  mutable std::mutex lock;
  Connection* connection = nullptr;  // while it runs (under lock)
  // The bus loop's own: the last state sent, and the caller's presence.
  std::string last_state;
  sd_bus_track* track = nullptr;
  const SdBusApi* api = nullptr;  // for the track

  // The lock is held for the whole of connection->status(), because run_job clears the pointer
  // under the same lock before it destroys the connection. While there is none, during the start
  // and the teardown, the answer is made from the job's own fields.
  ConnectionStatus status() const {
    std::lock_guard guard(lock);
    if (connection != nullptr) return connection->status();
    ConnectionStatus s;
    s.pid = ::getpid();
    s.server = server;
    s.full_tunnel = full_tunnel;
    s.started = started;
    return s;
  }
};

// The connection's thread: the command line's session, with its lines sent
// to the bus loop.
void run_job(Job& job, ConnectSettings settings, EventQueue& events) {
  const std::uint64_t id = job.id;
  const auto line = [&events, id](std::string_view text) {
    events.push({.id = id, .kind = Event::Kind::Line, .text = std::string(text), .error = {}});
  };
  ConnectPlan plan = command_line_plan(std::move(settings));
  // Moving a short string copies its characters instead of handing over a buffer, so the source is
  // wiped as well.
  wipe(settings.token);
  plan.log = [line](const std::string& text) { line(text); };
  plan.loop_log = line;
  if (const auto repaired =
          repair_after_crashes(plan.state_folder, plan.resolver_files, plan.settings.kill_switch))
    line(*repaired);
  (void)remove_stale_status_sockets(plan.status_folder);
  line("joining server " + plan.settings.server + "...");
  std::string error;
  auto connection = establish_connection(plan, job.stop);
  if (!connection) {
    // After a stop `error` stays empty, and that is how the client tells a wanted end (exit status
    // 0) from a failed start (1).
    if (job.stop.load()) {
      line("shutdown");
    } else {
      error = connection.error();
      line(error);
    }
  } else {
    {
      std::lock_guard guard(job.lock);
      // From here on status() and follow_states see the live connection. The lock is released
      // before run(), which lasts as long as the connection and would otherwise block both.
      job.connection = connection->get();
    }
    (*connection)->run(job.stop);
    {
      std::lock_guard guard(job.lock);
      // Taking the lock waits for a status() in progress, so no reader still holds the pointer
      // when the connection is destroyed below.
      job.connection = nullptr;
    }
    connection->reset();  // the teardown
  }
  wipe(plan.settings.token);
  // Sent after the teardown, so "disconnected" tells the caller that it is over, and the
  // teardown's lines come before it.
  events.push({.id = id, .kind = Event::Kind::State, .text = kStateDisconnected, .error = error});
  events.push({.id = id, .kind = Event::Kind::Ended, .text = {}, .error = {}});
}

// The settings of a Connect call; the token read from the call or the
// caller's descriptor, the bytes in the call overwritten.
Result<ConnectSettings> read_settings(const SdBusApi& api, sd_bus_message* m) {
  ConnectSettings settings;
  const auto bad = [](const std::string& text) { return fail(text); };
  int r = api.sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return bad("the settings must be a{sv}");
  // Entering an entry gives a positive number, 0 at the end of the array and a negative errno on
  // failure; the last two are told apart after the loop.
  while ((r = api.sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key_text = nullptr;
    if (api.sd_bus_message_read(m, "s", &key_text) < 0) return bad("a setting without its name");
    const std::string key = key_text;
    char type = 0;
    const char* contents = nullptr;
    // The variant's type is looked at before it is entered, so that a wrong type gets a message
    // naming the setting instead of a failed read.
    if (api.sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || contents == nullptr)
      return bad("setting " + key + " without its value");
    static const std::map<std::string, std::string> kTypes = {
        {"server", "s"},       {"token", "ay"},      {"token_fd", "h"},    {"name", "s"},
        {"full_tunnel", "b"},  {"kill_switch", "b"}, {"server_key", "s"},  {"vpn_network", "s"},
        {"control_port", "q"}, {"mtu", "u"},         {"listen_port", "q"},
    };
    const auto known = kTypes.find(key);
    // An unknown name is refused, not ignored, so a misspelt kill_switch cannot start a connection
    // without one.
    if (known == kTypes.end()) return bad("unknown setting " + key);
    // For example, an mtu sent as "q" is answered with "setting mtu must be of type u".
    if (known->second != contents)
      return bad("setting " + key + " must be of type " + known->second);
    if (api.sd_bus_message_enter_container(m, 'v', contents) < 0)
      return bad("setting " + key + " unreadable");
    int read = 0;
    if (known->second == "s") {
      const char* value = nullptr;
      read = api.sd_bus_message_read(m, "s", &value);
      if (read >= 0) {
        if (key == "server") settings.server = value;
        if (key == "name") settings.client_name = value;
        if (key == "server_key") settings.server_key = std::string(value);
        if (key == "vpn_network") settings.vpn_network = std::string(value);
      }
    } else if (known->second == "b") {
      // sd-bus stores a "b" as an int; a bool here would be too small for what it writes.
      int value = 0;
      read = api.sd_bus_message_read(m, "b", &value);
      if (key == "full_tunnel") settings.full_tunnel = value != 0;
      if (key == "kill_switch") settings.kill_switch = value != 0;
    } else if (known->second == "q") {
      std::uint16_t value = 0;
      read = api.sd_bus_message_read(m, "q", &value);
      if (key == "control_port") settings.control_port = value;
      if (key == "listen_port") settings.listen_port = value;
    } else if (known->second == "u") {
      std::uint32_t value = 0;
      read = api.sd_bus_message_read(m, "u", &value);
      settings.mtu = value;
    } else if (known->second == "ay") {
      const void* bytes = nullptr;
      std::size_t size = 0;
      read = api.sd_bus_message_read_array(m, 'y', &bytes, &size);
      if (read >= 0 && size > 0) {
        // `token` and `token_fd` fill the same string. When both are given, or one twice, the
        // later one stands and the earlier is wiped first.
        wipe(settings.token);
        settings.token.assign(static_cast<const char*>(bytes), size);
        // The received message is this process's memory; the token leaves
        // no copy in it.
        sodium_memzero(const_cast<void*>(bytes), size);
      }
    } else {
      int fd = -1;
      // The descriptor read here still belongs to the message, which closes it when it is freed.
      read = api.sd_bus_message_read(m, "h", &fd);
      if (read >= 0) {
        auto token = read_token_descriptor(fd);
        if (!token) {
          wipe(settings.token);
          return bad("token_fd: " + token.error());
        }
        wipe(settings.token);
        settings.token = std::move(*token);
      }
    }
    // Two containers are open at this point: the first exit leaves the variant, the second the
    // dictionary entry.
    if (read < 0 || api.sd_bus_message_exit_container(m) < 0 ||
        api.sd_bus_message_exit_container(m) < 0) {
      wipe(settings.token);
      return bad("setting " + key + " unreadable");
    }
  }
  if (r < 0 || api.sd_bus_message_exit_container(m) < 0) {
    wipe(settings.token);
    return bad("the settings must be a{sv}");
  }

  // Checks on the settings as a whole wait until here because the entries may come in any order:
  // kill_switch may well precede the full_tunnel it needs. Only the first problem found is
  // reported.
  std::optional<std::string> problem;
  if (settings.server.empty()) {
    problem = "the setting server is required";
  } else if (!is_valid_utf8(settings.token)) {
    problem = "the token is not valid UTF-8";
  } else if (settings.kill_switch && !settings.full_tunnel) {
    problem = "the kill switch needs full-tunnel mode (full_tunnel)";
  } else if (settings.server_key) {
    // Decoded only to see that it can be; the settings keep the text as it was given.
    if (auto key = decode_public_key(*settings.server_key, KeyText::MayRunLonger); !key)
      problem = "server_key: " + key.error();
  }
  if (problem) {
    wipe(settings.token);
    return bad(*problem);
  }
  if (settings.client_name.empty()) settings.client_name = default_client_name();
  return settings;
}

class Daemon;

// A call waiting for polkit's answer.
struct PendingCheck {
  Daemon* daemon = nullptr;
  const SdBusApi* api = nullptr;
  sd_bus_message* call = nullptr;  // referenced
  const char* method = "";
  Caller caller;
  // The rest of the method, run with the kept call once polkit has said yes.
  std::function<void(sd_bus_message*, const Caller&)> then;
  PendingCheck() = default;
  // The destructor drops the one reference to the call, and a copy would drop it a second time.
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;
  ~PendingCheck() {
    if (call != nullptr) api->sd_bus_message_unref(call);
  }
};

// Declared ahead of Daemon because kMembers and Daemon name them, while their bodies need the
// whole class.
int on_connect(sd_bus_message* m, void* daemon, sd_bus_error*);
int on_disconnect(sd_bus_message* m, void* daemon, sd_bus_error*);
int on_status(sd_bus_message* m, void* daemon, sd_bus_error*);
int on_polkit_reply(sd_bus_message* reply, void* pending, sd_bus_error*);
int on_caller_gone(sd_bus_track* track, void* job);

// The object's members, after the first entry (vtable_start's).
const sd_bus_vtable kMembers[] = {
    SD_BUS_METHOD("Connect", "a{sv}", "t", on_connect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Disconnect", "t", "", on_disconnect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Status", "", "a(ts)", on_status, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("StateChanged", "tss", 0),
    SD_BUS_SIGNAL("Progress", "ts", 0),
    SD_BUS_VTABLE_END,
};
// The six entries of kMembers (three methods, two signals, the end mark) and the start entry make
// 7.
constexpr std::size_t kVtableSize = std::size(kMembers) + 1;

std::array<sd_bus_vtable, kVtableSize> make_vtable(const SdBusApi& api) {
  std::array<sd_bus_vtable, kVtableSize> vtable{};
  // The start entry needs the loaded library, so it cannot stand in the constant table and is put
  // in front of it here.
  vtable[0] = vtable_start(api, 0);
  std::copy(std::begin(kMembers), std::end(kMembers), vtable.begin() + 1);
  return vtable;
}

class Daemon {
 public:
  // vtable_ is built from api_, not from the parameter, which has been moved from by then. This
  // relies on api_ being declared before vtable_.
  Daemon(SdBusApi api, sd_bus* bus) : api_(std::move(api)), bus_(bus), vtable_(make_vtable(api_)) {}
  // The bus is given the addresses of this object and of its vtable_, so a Daemon has to stay
  // where it was made.
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    // The order matters: the threads end and their last signals go out while the bus is open, then
    // the waiting calls are released, and the bus is closed last.
    stop_all();
    pending_.clear();
    api_.sd_bus_flush_close_unref(bus_);
  }

  // Offers the object and takes the name. Error: "{what}: {cause}".
  Result<void> start() {
    int r =
        api_.sd_bus_add_object_vtable(bus_, nullptr, kObjectPath, kInterface, vtable_.data(), this);
    if (r < 0) return fail("cannot offer " + std::string(kObjectPath) + ": " + os_error_text(-r));
    // The name is requested after the object is in place, so a caller who finds the name finds the
    // methods too.
    r = api_.sd_bus_request_name(bus_, kBusName, 0);
    if (r < 0) return fail("cannot own " + std::string(kBusName) + ": " + os_error_text(-r));
    return {};
  }

  // The bus loop, until a stop signal or idleness.
  int run() {
    Clock::time_point next_state_check = Clock::now() + kStateCheck;
    while (!g_stop.load()) {
      // Empties sd-bus's queue before sleeping: messages already read from the socket would not
      // make poll return.
      for (;;) {
        const int r = api_.sd_bus_process(bus_, nullptr);
        if (r < 0) {
          write_line("service: the bus connection failed: " + os_error_text(-r));
          return 1;
        }
        if (r == 0) break;
      }
      deliver_events();
      const Clock::time_point now = Clock::now();
      if (now >= next_state_check) {
        follow_states();
        next_state_check = now + kStateCheck;
      }
      // While a connection or an unanswered check exists, the idle time starts anew on each pass,
      // so it counts from the moment both are gone.
      if (!jobs_.empty() || !pending_.empty()) last_activity_ = now;
      if (now - last_activity_ >= kIdleExit) {
        write_line("service: idle, ending");
        return 0;
      }
      const auto until_work = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(next_state_check, last_activity_ + kIdleExit) - now);
      // The stop's descriptor comes last so that it can be left off by passing a count of 2 when
      // there is none.
      pollfd fds[] = {
          bus_poll_entry(api_, bus_),
          {.fd = events_.fd(), .events = POLLIN, .revents = 0},
          {.fd = g_stop.wake_fd(), .events = POLLIN, .revents = 0},
      };
      // The cast to milliseconds rounds down: with 0.4 ms left it gives 0, and poll would return
      // at once, again and again, until the time had come. The added 1 ms sleeps past the deadline
      // instead. Without a wake descriptor the stop flag is simply looked at every 50 ms.
      const int timeout =
          g_stop.wake_fd() < 0
              ? 50
              : static_cast<int>(bus_wait_limit(api_, bus_, std::max(until_work, 0ms) + 1ms).count());
      // A signal may interrupt the poll; that is no failure, and the loop's condition then sees
      // the stop.
      if (::poll(fds, g_stop.wake_fd() < 0 ? 2 : 3, timeout) < 0 && errno != EINTR) {
        write_line("service: poll: " + last_os_error_text());
        return 1;
      }
    }
    write_line("service: stopping");
    return 0;
  }

  void handle_connect(sd_bus_message* m) {
    // authorise may run this function before it returns or much later from polkit_answered, so the
    // call is passed in as a parameter and not captured.
    authorise(m, "Connect", [this](sd_bus_message* call, const Caller& c) { connect(call, c); });
  }
  void handle_disconnect(sd_bus_message* m) {
    authorise(m, "Disconnect",
              [this](sd_bus_message* call, const Caller& c) { disconnect(call, c); });
  }
  void handle_status(sd_bus_message* m) {
    authorise(m, "Status", [this](sd_bus_message* call, const Caller& c) { status(call, c); });
  }

  // Ends a check that authorise began, with the method itself or a refusal. An error from polkit,
  // such as its absence from the bus, or an answer that does not read counts as a refusal.
  void polkit_answered(PendingCheck* check, sd_bus_message* reply) {
    std::optional<std::string> why;
    if (api_.sd_bus_message_is_method_error(reply, nullptr) > 0) {
      const sd_bus_error* error = api_.sd_bus_message_get_error(reply);
      why = "polkit: " + (error ? sd_bus_error_text(*error, 0) : std::string("error"));
    } else {
      int authorised = 0, challenge = 0;
      // The answer is one structure: whether the caller is authorised, whether it could be after a
      // challenge, and details. Only the first decides; an open challenge is still a refusal.
      if (api_.sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
          api_.sd_bus_message_read(reply, "bb", &authorised, &challenge) < 0) {
        why = "polkit: an answer that does not read";
      } else if (!authorised) {
        why = std::string("polkit does not allow ") + kPolkitAction;
      }
    }
    if (why) {
      refuse(check->call, check->method, check->caller, *why);
    } else {
      // The caller's sees_all is still false here, so a user let in by polkit reaches only the
      // connections of the same uid.
      check->then(check->call, check->caller);
    }
    // Destroys the check and with it the reference to the call, so `check` must not be used after
    // this line.
    pending_.remove_if([check](const auto& p) { return p.get() == check; });
  }

 private:
  // Runs `then` once the caller is known to be allowed; otherwise replies
  // with the refusal and logs it.
  void authorise(sd_bus_message* m, const char* method,
                 std::function<void(sd_bus_message*, const Caller&)> then) {
    // A call that ends in a refusal also puts off the idle exit.
    last_activity_ = Clock::now();
    Caller caller;
    sd_bus_creds* creds = nullptr;
    const int r = api_.sd_bus_query_sender_creds(
        m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_SUPPLEMENTARY_GIDS | SD_BUS_CREDS_UNIQUE_NAME, &creds);
    uid_t uid = 0;
    if (r < 0 || api_.sd_bus_creds_get_euid(creds, &uid) < 0) {
      if (creds != nullptr) api_.sd_bus_creds_unref(creds);
      caller.user = "an unknown caller";
      // The field starts as 0, which is root, so an unknown caller is given -1, a uid that no user
      // has. The log shows it as 4294967295.
      caller.uid = static_cast<uid_t>(-1);
      refuse(m, method, caller, "the bus did not say who called");
      return;
    }
    caller.uid = uid;
    caller.user = user_name(uid);
    if (const char* sender = api_.sd_bus_message_get_sender(m)) caller.bus_name = sender;
    const gid_t* gids = nullptr;
    const int n_gids = api_.sd_bus_creds_get_supplementary_gids(creds, &gids);
    std::vector<gid_t> groups;
    if (n_gids >= 0) {
      // The list belongs to `creds`, so it is copied before that is released below.
      groups.assign(gids, gids + n_gids);
    } else {
      // sd-bus learns no groups from a dbus-daemon; the bus itself tells.
      groups = bus_groups(caller.bus_name);
    }
    const bool member = in_group(groups, kGroup);
    api_.sd_bus_creds_unref(creds);
    // Root and the group need no polkit: the method runs before authorise returns, and they may
    // see and end everybody's connections.
    if (uid == 0 || member) {
      caller.sees_all = true;
      then(m, caller);
      return;
    }
    // Others: whatever polkit says, where it runs.
    auto check = std::make_unique<PendingCheck>();
    check->daemon = this;
    check->api = &api_;
    // The reference keeps the call alive after its handler has returned, so that it can still be
    // answered when polkit replies.
    check->call = api_.sd_bus_message_ref(m);
    check->method = method;
    check->caller = caller;
    check->then = std::move(then);
    // A password prompt is allowed only if the caller's own message permits it; this also selects
    // the longer of the two timeouts.
    const bool interactive = api_.sd_bus_message_get_allow_interactive_authorization(m) > 0;
    sd_bus_message* ask = nullptr;
    int q = api_.sd_bus_message_new_method_call(bus_, &ask, "org.freedesktop.PolicyKit1",
                                                "/org/freedesktop/PolicyKit1/Authority",
                                                "org.freedesktop.PolicyKit1.Authority",
                                                "CheckAuthorization");
    // The arguments follow the signature: the subject is a bus name given in a dictionary of 1
    // entry, then come the action, 0 details, the flag that permits a prompt and an empty
    // cancellation id. Naming the caller by its unique bus name lets polkit find out for itself
    // who that is.
    if (q >= 0)
      q = api_.sd_bus_message_append(ask, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                     caller.bus_name.c_str(), kPolkitAction, 0,
                                     interactive ? 1u : 0u, "");
    // Asked without waiting, because a prompt can take minutes and the loop has other connections
    // to serve. The callback gets a bare pointer; it runs only from a later sd_bus_process, by
    // which time pending_ owns the check.
    if (q >= 0)
      q = api_.sd_bus_call_async(bus_, nullptr, ask, on_polkit_reply, check.get(),
                                 interactive ? kPolkitInteractiveUsec : kPolkitUsec);
    if (ask != nullptr) api_.sd_bus_message_unref(ask);
    // A question that could not be sent is a refusal. The check was not added to pending_, so it
    // goes with this return.
    if (q < 0) {
      refuse(m, method, caller, "cannot ask polkit: " + os_error_text(-q));
      return;
    }
    pending_.push_back(std::move(check));
  }

  // The caller's groups as the bus daemon has them (GetConnectionCredentials'
  // UnixGroupIDs, which it took from the socket); none when it cannot say.
  std::vector<gid_t> bus_groups(const std::string& name) {
    std::vector<gid_t> groups;
    sd_bus_message* ask = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = api_.sd_bus_message_new_method_call(bus_, &ask, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetConnectionCredentials");
    if (r >= 0) r = api_.sd_bus_message_append(ask, "s", name.c_str());
    // This call blocks the bus loop, for at most 5 s. If it fails the list stays empty, the caller
    // does not count as a member and polkit decides.
    if (r >= 0) r = api_.sd_bus_call(bus_, ask, 5'000'000, &error, &reply);
    if (r >= 0) r = api_.sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r >= 0 && api_.sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      r = api_.sd_bus_message_read(reply, "s", &key);
      // Each entry is a name and a variant. Only this one is opened; the others are skipped whole,
      // since an entry can be left only when all of it has been read.
      if (r >= 0 && std::string(key) == "UnixGroupIDs" &&
          api_.sd_bus_message_enter_container(reply, 'v', "au") >= 0) {
        const void* ids = nullptr;
        std::size_t size = 0;
        if (api_.sd_bus_message_read_array(reply, 'u', &ids, &size) >= 0) {
          const auto* first = static_cast<const std::uint32_t*>(ids);
          // The size is in bytes: 12 bytes are 3 group ids.
          groups.assign(first, first + size / sizeof(std::uint32_t));
        }
        r = api_.sd_bus_message_exit_container(reply);
      } else if (r >= 0) {
        r = api_.sd_bus_message_skip(reply, "v");
      }
      if (r >= 0) r = api_.sd_bus_message_exit_container(reply);
    }
    if (ask != nullptr) api_.sd_bus_message_unref(ask);
    if (reply != nullptr) api_.sd_bus_message_unref(reply);
    api_.sd_bus_error_free(&error);
    return groups;
  }

  // The reason goes to the log alone; the caller gets a general text that names the group and the
  // polkit action.
  void refuse(sd_bus_message* m, const char* method, const Caller& caller, const std::string& why) {
    write_line("service: refused " + std::string(method) + " by " + caller.user + " (uid " +
               std::to_string(static_cast<long long>(caller.uid)) + "): " + why);
    api_.sd_bus_reply_method_errorf(
        m, kErrorNotAuthorized,
        "not authorised: only root, members of the group %s and users polkit allows (action %s) "
        "may use the ostrel service",
        kGroup, kPolkitAction);
  }

  void connect(sd_bus_message* m, const Caller& caller) {
    // The settings are read and checked before anything is created, so a bad call leaves no job
    // behind and uses up no id.
    auto settings = read_settings(api_, m);
    if (!settings) {
      api_.sd_bus_reply_method_errorf(m, kErrorInvalidSettings, "%s", settings.error().c_str());
      return;
    }
    // On the heap because the track's callback and the thread hold the job's address; the later
    // move into jobs_ moves only the pointer.
    auto job = std::make_unique<Job>();
    job->id = next_id_++;
    job->owner = caller.uid;
    job->user = caller.user;
    job->caller = caller.bus_name;
    job->server = settings->server;
    job->full_tunnel = settings->full_tunnel;
    job->started = unix_now();
    job->api = &api_;
    // The track calls on_caller_gone when the caller leaves the bus, so that no connection
    // outlives the program that asked for it.
    if (api_.sd_bus_track_new(bus_, &job->track, on_caller_gone, job.get()) < 0 ||
        api_.sd_bus_track_add_sender(job->track, m) < 0) {
      // The settings have not gone to a thread yet, so the token is wiped here.
      wipe(settings->token);
      if (job->track != nullptr) api_.sd_bus_track_unref(job->track);
      api_.sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "cannot follow the caller");
      return;
    }
    write_line("connect #" + std::to_string(job->id) + " by " + caller.user + " (uid " +
               std::to_string(caller.uid) + "): server " + settings->server +
               (settings->full_tunnel ? ", full tunnel" : "") +
               (settings->kill_switch ? ", kill switch" : ""));
    // Answered before the first signal and before the thread starts, so the caller knows the id by
    // the time anything arrives about it.
    api_.sd_bus_reply_method_return(m, "t", job->id);
    // follow_states sends only what differs from last_state, so the first state is both noted and
    // sent here.
    job->last_state = "connecting";
    signal(*job, "StateChanged", job->last_state, nullptr);
    // Taken now because `job` is empty after the move into the map. The thread may push events
    // before that move, but they are delivered on this same thread, after connect has returned.
    Job& running = *job;
    running.thread = std::thread([&running, this, s = std::move(*settings)]() mutable {
      run_job(running, std::move(s), events_);
    });
    jobs_.emplace(running.id, std::move(job));
  }

  Job* visible_job(std::uint64_t id, const Caller& caller) {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return nullptr;
    // Another user's connection gives the same answer as an id that does not exist, so a caller
    // cannot find out which ids are in use.
    if (!caller.sees_all && found->second->owner != caller.uid) return nullptr;
    return found->second.get();
  }

  void disconnect(sd_bus_message* m, const Caller& caller) {
    std::uint64_t id = 0;
    if (api_.sd_bus_message_read(m, "t", &id) < 0) {
      api_.sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Disconnect takes an id (t)");
      return;
    }
    Job* job = visible_job(id, caller);
    if (job == nullptr) {
      api_.sd_bus_reply_method_errorf(m, kErrorNoSuchConnection, "no connection #%llu",
                                      static_cast<unsigned long long>(id));
      return;
    }
    write_line("disconnect #" + std::to_string(id) + " by " + caller.user + " (uid " +
               std::to_string(caller.uid) + ")");
    // Only asks for the end and answers at once. The job stays in the table while its thread tears
    // down, and its last signals follow later; a repeated Disconnect finds it again and changes
    // nothing.
    job->stop.store(true);
    api_.sd_bus_reply_method_return(m, "");
  }

  void status(sd_bus_message* m, const Caller& caller) {
    sd_bus_message* reply = nullptr;
    int r = api_.sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = api_.sd_bus_message_open_container(reply, 'a', "(ts)");
    // The map is ordered by id, so the answer lists the connections in the order in which they
    // were made.
    for (const auto& [id, job] : jobs_) {
      if (r < 0) break;
      if (!caller.sees_all && job->owner != caller.uid) continue;
      const std::string answer = status_answer(job->status());
      r = api_.sd_bus_message_append(reply, "(ts)", id, answer.c_str());
    }
    if (r >= 0) r = api_.sd_bus_message_close_container(reply);
    if (r >= 0) r = api_.sd_bus_send(bus_, reply, nullptr);
    if (reply != nullptr) api_.sd_bus_message_unref(reply);
    // A reply that failed halfway is dropped and the caller gets an error in its place, not a
    // shortened list.
    if (r < 0)
      api_.sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", os_error_text(-r).c_str());
  }

  // A signal for the connection's caller alone.
  void signal(const Job& job, const char* member, const std::string& text, const std::string* error) {
    sd_bus_message* message = nullptr;
    int r = api_.sd_bus_message_new_signal(bus_, &message, kObjectPath, kInterface, member);
    // With a destination set, the bus passes the signal to that one client and does not broadcast
    // it.
    if (r >= 0) r = api_.sd_bus_message_set_destination(message, job.caller.c_str());
    // A D-Bus string is UTF-8; a line may carry a server's bytes.
    const std::string shown = utf8_lossy(text);
    if (r >= 0) {
      // There are three shapes: StateChanged with an error text, StateChanged with "" in its
      // place, and Progress, which has no third string. The temporary string from utf8_lossy lives
      // until the append has copied it.
      r = error != nullptr ? api_.sd_bus_message_append(message, "tss", job.id, shown.c_str(),
                                                        utf8_lossy(*error).c_str())
          : std::string(member) == "StateChanged"
              ? api_.sd_bus_message_append(message, "tss", job.id, shown.c_str(), "")
              : api_.sd_bus_message_append(message, "ts", job.id, shown.c_str());
    }
    if (r >= 0) (void)api_.sd_bus_send(bus_, message, nullptr);
    if (message != nullptr) api_.sd_bus_message_unref(message);
  }

  void deliver_events() {
    for (Event& event : events_.take()) {
      const auto found = jobs_.find(event.id);
      if (found == jobs_.end()) continue;
      Job& job = *found->second;
      switch (event.kind) {
        case Event::Kind::Line:
          write_line("#" + std::to_string(job.id) + " " + event.text);
          signal(job, "Progress", event.text, nullptr);
          break;
        case Event::Kind::State:
          // Noting the final state here stops follow_states from sending another one for this job.
          job.last_state = event.text;
          signal(job, "StateChanged", event.text, &event.error);
          break;
        case Event::Kind::Ended:
          // Ended is the last thing the thread does, so this join hardly waits. It cannot be left
          // out: destroying a std::thread that is still joinable ends the process.
          if (job.thread.joinable()) job.thread.join();
          write_line("#" + std::to_string(job.id) + " ended");
          if (job.track != nullptr) api_.sd_bus_track_unref(job.track);
          // `job` refers to the erased object from here on and must not be used again.
          jobs_.erase(found);
          break;
      }
    }
  }

  // Looks at the state of each running connection and signals the changes. A state that comes and
  // goes between two looks is not reported.
  void follow_states() {
    for (auto& [id, job] : jobs_) {
      if (job->last_state == kStateDisconnected) continue;
      bool running = false;
      {
        // Held only for this look at the pointer. job->status() below takes the same lock, which
        // is not recursive, so keeping it would hang the loop.
        std::lock_guard guard(job->lock);
        running = job->connection != nullptr;
      }
      if (!running) continue;
      const std::string now(state_name(job->status().state));
      if (now == job->last_state) continue;
      job->last_state = now;
      signal(*job, "StateChanged", now, nullptr);
    }
  }

  void stop_all() {
    // All stops are set before the first join, so the teardowns run side by side and the wait is
    // that of the slowest, not the sum.
    for (auto& [id, job] : jobs_) job->stop.store(true);
    for (auto& [id, job] : jobs_)
      if (job->thread.joinable()) job->thread.join();
    // The loop no longer runs, so the last lines and the "disconnected" states that the threads
    // queued are sent from here.
    deliver_events();
    (void)api_.sd_bus_flush(bus_);
    for (auto& [id, job] : jobs_)
      if (job->track != nullptr) api_.sd_bus_track_unref(job->track);
    jobs_.clear();
  }

  SdBusApi api_;
  sd_bus* bus_ = nullptr;
  // The bus keeps a pointer to this table instead of a copy, so it has to live until the bus is
  // closed.
  const std::array<sd_bus_vtable, kVtableSize> vtable_;
  EventQueue events_;
  // This table and pending_ are used by the bus loop's thread alone and need no lock; a
  // connection's thread knows only its own Job and events_.
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  std::list<std::unique_ptr<PendingCheck>> pending_;
  std::uint64_t next_id_ = 1;
  Clock::time_point last_activity_ = Clock::now();
};

int on_connect(sd_bus_message* m, void* daemon, sd_bus_error*) {
  static_cast<Daemon*>(daemon)->handle_connect(m);
  // A positive result tells sd-bus that the call has been handled, even when the answer is an
  // error or is still to come.
  return 1;
}
int on_disconnect(sd_bus_message* m, void* daemon, sd_bus_error*) {
  static_cast<Daemon*>(daemon)->handle_disconnect(m);
  return 1;
}
int on_status(sd_bus_message* m, void* daemon, sd_bus_error*) {
  static_cast<Daemon*>(daemon)->handle_status(m);
  return 1;
}
int on_polkit_reply(sd_bus_message* reply, void* pending, sd_bus_error*) {
  auto* check = static_cast<PendingCheck*>(pending);
  // The check is destroyed inside this call.
  check->daemon->polkit_answered(check, reply);
  return 1;
}
// `job` is still alive here: the track is released before its job is erased, and a released track
// makes no more calls.
int on_caller_gone(sd_bus_track* track, void* job) {
  // Called while the track is empty: once is enough.
  auto* j = static_cast<Job*>(job);
  j->api->sd_bus_track_unref(track);
  // Cleared so that the Ended event does not release the track a second time.
  j->track = nullptr;
  // If the stop was already asked for, the caller's leaving is nothing new and is not logged as a
  // disconnect.
  if (!j->stop.load()) {
    write_line("disconnect #" + std::to_string(j->id) + ": " + j->user + " (uid " +
               std::to_string(j->owner) + ") left the bus");
    j->stop.store(true);
  }
  return 0;
}

}  // namespace

// Sets the service up step by step and runs it. Returns 0 after a stop signal or an idle end, and
// 1 when a step of the start or the bus connection fails.
int run_daemon() {
  if (auto allowed = require_network_admin(); !allowed) {
    write_line(allowed.error());
    return 1;
  }
  // Installed before the bus is opened: a signal that comes during the start stays noted in
  // g_stop, and run() then ends at once.
  on_stop_signals(request_daemon_stop);

  auto api = load_sd_bus_api();
  if (!api) {
    write_line("service: " + api.error());
    return 1;
  }
  // What connections of an earlier run (this service's or the command
  // line's) left behind when they ended without their teardown.
  if (const auto repaired = repair_after_crashes(kStateFolder)) write_line(*repaired);
  (void)remove_stale_status_sockets(kStatusFolder);

  sd_bus* bus = nullptr;
  if (const int r = api->sd_bus_open_system(&bus); r < 0) {
    write_line("service: cannot reach the system bus: " + os_error_text(-r));
    return 1;
  }
  // The daemon owns the bus from here and closes it in its destructor, also when start() fails.
  // `api` has been moved from and must not be used any more.
  Daemon daemon(std::move(*api), bus);
  if (auto started = daemon.start(); !started) {
    write_line("service: " + started.error());
    return 1;
  }
  write_line(std::string("service: ") + kBusName + " ready");
  return daemon.run();
}

}  // namespace ostrel::service
