#include "ui/gui_app.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "base/shown_text.hpp"
#include "base/utf8.hpp"

namespace ostrel {

void TeardownLatch::open() {
  {
    std::lock_guard guard(lock_);
    open_ = true;
  }
  opened_.notify_all();
}

void TeardownLatch::wait() {
  std::unique_lock guard(lock_);
  opened_.wait(guard, [this] { return open_; });
}

bool TeardownLatch::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return opened_.wait_for(guard, limit, [this] { return open_; });
}

bool TeardownLatch::is_open() {
  std::lock_guard guard(lock_);
  return open_;
}

Result<void> start_detached_thread(const char* what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(std::string(what) + ": " + os_error_text(e.code().value()));
  }
}

GuiApp create_gui_app(ConnectBackend backend) {
  GuiApp app;
  app.server = env_text("VPN_SERVER").value_or("");
  app.token = env_text("VPN_TOKEN").value_or("");
  app.server_key = env_text("VPN_SERVER_KEY");
  app.full_tunnel = true;
  app.show_token = false;
  app.status = std::make_shared<StatusSlot>();
  app.info = std::make_shared<InfoSlot>();
  app.stop = std::make_shared<ShutdownFlag>(false);
  app.last_teardown = std::make_shared<TeardownLatch>();
  app.last_teardown->open();
  if (!backend.start_thread) backend.start_thread = start_detached_thread;
  app.backend = std::make_shared<const ConnectBackend>(std::move(backend));
  return app;
}

void start_connection(GuiApp& app) {
  ConnectRequest request;
  request.settings.server = app.server;
  request.settings.token = app.token;
  request.settings.client_name = app.client_name;
  request.settings.full_tunnel = app.full_tunnel;
  request.settings.kill_switch = app.full_tunnel && app.kill_switch;
  request.settings.server_key = app.server_key;
  request.stop = std::make_shared<ShutdownFlag>(false);
  request.status = app.status;
  request.info = app.info;
  request.previous = app.last_teardown;
  request.released = std::make_shared<TeardownLatch>();
  request.backend = app.backend;

  app.stop = request.stop;
  app.status->set({ConnectionState::Kind::Connecting, {}});

  auto released = request.released;
  auto status = app.status;
  const auto started = app.backend->start_thread("could not start the connection worker",
                                                 [request = std::move(request)]() mutable {
                                                   run_connection_worker(std::move(request));
                                                 });
  if (!started) {
    // Nothing was set up; the next connection still waits for the previous
    // teardown, so the latch of record stays the previous one.
    status->set(ConnectionState::error(started.error()));
    return;
  }
  app.last_teardown = std::move(released);
}

void take_action(GuiApp& app, WindowAction action) {
  switch (action) {
    case WindowAction::None: break;
    case WindowAction::Connect: start_connection(app); break;
    case WindowAction::Disconnect: stop_connection(app); break;
  }
}

void stop_connection(GuiApp& app) {
  if (app.form_returns_at) return;
  app.stop->store(true);
  const auto now = std::chrono::steady_clock::now();
  app.form_returns_at = now + app.backend->disconnect_pause;
  (void)finish_disconnect(app, now);
}

std::optional<std::chrono::steady_clock::duration> finish_disconnect(
    GuiApp& app, std::chrono::steady_clock::time_point now) {
  if (!app.form_returns_at) return std::nullopt;
  if (now < *app.form_returns_at) return *app.form_returns_at - now;
  app.form_returns_at.reset();
  app.status->set({ConnectionState::Kind::Disconnected, {}});
  app.info->set(std::nullopt);
  return std::nullopt;
}

void close_gui_app(GuiApp& app) {
  app.stop->store(true);
  app.last_teardown->wait();
}

void run_tunnel_thread(LiveTunnel tunnel, std::shared_ptr<TeardownLatch> released) {
  tunnel.run();
  // Drop every share of the connection before telling anyone it is gone.
  tunnel = LiveTunnel{};
  released->open();
}

void run_connection_worker(ConnectRequest request) {
  const ConnectBackend& backend = *request.backend;
  const auto released = request.released;

  // The previous connection may still be restoring routes and the resolver
  // file; changing anything before it is done would let it undo our work.
  request.previous->wait();

  Result<LiveTunnel> connected = backend.connect(request);
  if (!connected) {
    // The text may carry the server's words: no control character of theirs
    // reaches the window.
    request.status->set(ConnectionState::error(escape_controls(connected.error())));
    released->open();
    return;
  }
  if (request.stop->load()) {
    // The window was closed while we connected: nobody will ever show or
    // stop this connection, so undo it at once (the flag is set, so it does
    // not pump).
    run_tunnel_thread(std::move(*connected), released);
    return;
  }

  ConnectionInfo info = connected->info;
  auto tunnel = std::make_shared<LiveTunnel>(std::move(*connected));
  const auto tunnel_started =
      backend.start_thread("could not start the tunnel thread", [tunnel, released]() mutable {
        LiveTunnel own = std::move(*tunnel);
        tunnel.reset();
        run_tunnel_thread(std::move(own), std::move(released));
      });
  if (!tunnel_started) {
    // The flag also ends the mesh refresh thread, if one was started.
    request.stop->store(true);
    run_tunnel_thread(std::move(*tunnel), released);
    tunnel.reset();
    request.status->set(ConnectionState::error(tunnel_started.error()));
    return;
  }

  const auto locate = backend.locate;
  const auto location_started =
      backend.start_thread("could not start the location thread", [locate, slot = info.location] {
        if (locate) locate(slot);
      });
  if (!location_started) {
    // The tunnel thread already runs: stop it and report only once its
    // teardown has put everything back.
    request.stop->store(true);
    released->wait();
    request.status->set(ConnectionState::error(location_started.error()));
    return;
  }

  request.info->set(std::move(info));
  request.status->set({ConnectionState::Kind::Connected, {}});
}

}  // namespace ostrel
