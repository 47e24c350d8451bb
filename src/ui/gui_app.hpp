// The window's state and its connection: shared slots, the Connect and
// Disconnect actions and the threads they start. The window thread only
// copies the slots once per frame and calls the actions; everything slow runs
// on a worker.
//
//   GuiApp app = create_gui_app(system_connect_backend());
//   take_action(app, draw_frame(app, ui));    // after the frame: Connect or Disconnect
//   start_connection(app);                    // Connect: state Connecting, worker runs
//   ConnectionState now = app.status->get();  // every frame
//   stop_connection(app);                     // Disconnect
//   finish_disconnect(app);                   // every frame: the form after the pause
//   close_gui_app(app);                       // window closed: stop, wait for teardown
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/location.hpp"
#include "base/result.hpp"
#include "base/stop.hpp"
#include "connection/settings.hpp"
#include "connection/shown_addresses.hpp"
#include "tunnel/pump.hpp"  // TunnelStats

namespace ostrel {

struct ConnectionState {
  enum class Kind { Disconnected, Connecting, Connected, Error };
  Kind kind = Kind::Disconnected;
  std::string message;  // why the last attempt failed; Error only

  static ConnectionState error(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// One value behind a lock, held only to copy or replace the whole value.
template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

// The details of a live connection, published once by its worker.
struct ConnectionInfo {
  std::string address;   // the join reply's address as received, "10.8.0.2/24"
  std::string server;    // the server setting of the request
  std::string endpoint;  // socket address every datagram goes to
  std::string interface;
  std::optional<std::string> address_v6;
  std::shared_ptr<TunnelStats> stats;
  std::shared_ptr<LocationSlot> location;
  std::uint64_t connected_at = 0;  // wall clock, whole seconds since 1970
  bool full_tunnel = false;
  // Set by the connection while it joins again or waits for a network path
  // (the dashboard then says "Reconnecting…"); none: never.
  std::shared_ptr<const std::atomic<bool>> reconnecting;
  // The addresses of the connection's latest join: after a rejoin they
  // replace address, address_v6 and endpoint above; none: never.
  std::shared_ptr<const LatestAddresses> latest;
};

using StatusSlot = Slot<ConnectionState>;
using InfoSlot = Slot<std::optional<ConnectionInfo>>;

// Opened when a connection has released everything it set up: after its
// tunnel thread's teardown, or when its attempt ended without a tunnel. The
// next connection's worker waits for it before it touches the system, so an
// old teardown can never undo a new connection's routes or resolver file.
class TeardownLatch {
 public:
  void open();
  void wait();
  bool wait_for(std::chrono::milliseconds limit);
  bool is_open();

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A connection brought up by the connect chain and not yet pumping.
struct LiveTunnel {
  ConnectionInfo info;
  // Moves packets until the request's stop flag is set, then undoes
  // full-tunnel mode, releases the mesh state, drops the engine instance and
  // closes the tunnel socket and the TUN descriptor. With the flag already
  // set it only tears down. Called once.
  std::function<void()> run;
};

struct ConnectRequest;

// What the window's connection needs from the rest of the program. The real
// one runs the shared connect chain; tests hand in one they script.
struct ConnectBackend {
  // The connect sequence up to the tunnel thread. On failure it has already
  // undone its own steps (and wiped the private key) and returns the text.
  std::function<Result<LiveTunnel>(const ConnectRequest&)> connect;
  // Body of the location thread: one lookup into the slot.
  std::function<void(std::shared_ptr<LocationSlot>)> locate;
  // Starts a detached thread; `what` names it in the error text.
  std::function<Result<void>(const char* what, std::function<void()> body)> start_thread;
  // Disconnect's pause before the form returns (the window goes on
  // drawing meanwhile).
  std::chrono::milliseconds disconnect_pause{500};
  // Repairs what earlier runs left behind when the window starts; the line
  // saying what was repaired, if anything. Empty: nothing to repair.
  std::function<std::optional<std::string>()> repair;
};

// Starts body on a new detached thread; "{what}: {system error}" when the
// system refuses.
Result<void> start_detached_thread(const char* what, std::function<void()> body);

// The backend of the real program: the shared connect chain, the location
// lookup and ordinary threads.
ConnectBackend system_connect_backend();

// What the Connect action hands a new worker: copies, so that later edits of
// the form never reach a running worker.
struct ConnectRequest {
  // The form's server, token, client name and full-tunnel choice, and
  // VPN_SERVER_KEY; the window has no field for the others.
  ConnectSettings settings;
  std::shared_ptr<ShutdownFlag> stop;
  std::shared_ptr<StatusSlot> status;
  std::shared_ptr<InfoSlot> info;
  std::shared_ptr<TeardownLatch> previous;  // the previous connection's
  std::shared_ptr<TeardownLatch> released;  // this connection's
  std::shared_ptr<const ConnectBackend> backend;
};

// The window's own state, alive as long as the window.
struct GuiApp {
  std::string server;
  std::string token;
  std::string client_name;
  bool full_tunnel = true;
  // "Block traffic outside the VPN", offered only with full tunnel.
  bool kill_switch = false;
  bool show_token = false;
  std::optional<std::string> server_key;  // VPN_SERVER_KEY, read once
  std::shared_ptr<StatusSlot> status;
  std::shared_ptr<InfoSlot> info;
  std::shared_ptr<ShutdownFlag> stop;
  // The latest connection's latch; open when there has been none.
  std::shared_ptr<TeardownLatch> last_teardown;
  std::shared_ptr<const ConnectBackend> backend;
  // While Disconnect's pause runs: when the form returns.
  std::optional<std::chrono::steady_clock::time_point> form_returns_at;
};

// Reads VPN_SERVER, VPN_TOKEN and VPN_SERVER_KEY once; state Disconnected.
GuiApp create_gui_app(ConnectBackend backend);

// What a click in a frame asks for. The frame only returns it; it is taken
// (take_action) once the frame is drawn, so no thread starts and no state
// changes while the toolkit is inside a frame.
enum class WindowAction { None, Connect, Disconnect };

// Connect: start_connection; Disconnect: stop_connection; None: nothing.
void take_action(GuiApp& app, WindowAction action);

// Connect: copies the form into a request with a new stop flag, sets
// Connecting and starts the worker. Never waits.
void start_connection(GuiApp& app);

// Disconnect: sets the connection's stop flag; the form returns once the
// backend's disconnect pause has passed (finish_disconnect), at once when
// there is none. Never waits; a second Disconnect during the pause changes
// nothing.
void stop_connection(GuiApp& app);

// Once Disconnect's pause has passed: state Disconnected, no details. Called
// every frame; returns the time still left while the pause runs.
std::optional<std::chrono::steady_clock::duration> finish_disconnect(
    GuiApp& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The window is gone: stops whatever connection is running or starting and
// waits until its teardown has finished, so that routes, the policy rule and
// the resolver file are back before the process ends.
void close_gui_app(GuiApp& app);

// Body of the connection worker.
void run_connection_worker(ConnectRequest request);

// Body of the tunnel thread: pump until stopped, then tear down; opens the
// latch once everything is released.
void run_tunnel_thread(LiveTunnel tunnel, std::shared_ptr<TeardownLatch> released);

}  // namespace ostrel
