// The window's connection state machine, driven through a connect chain that
// the tests script: what Connect copies, what each outcome publishes, the
// order of one connection's teardown and the next one's set-up, closing the
// window mid-connection, and threads that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "ui/gui_app.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// Polls once a millisecond, testing the condition before the deadline, so a condition that already
// holds returns at once and the limit is spent only on failure. It can miss a state that comes and
// goes between two polls; use it for states that last.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A connect chain that records what it is asked, can hold the connect and
// the teardown until the test lets go, and fails where told.
class FakeChain {
 public:
  std::string fail_with;      // non-empty: connect fails with this text
  std::string refuse_thread;  // start_thread refuses names containing this
  bool full_tunnel_reply = true;

  // The callbacks made here keep a raw pointer to this chain, except locate, which shares
  // ownership of its list. So the chain has to outlive the worker and tunnel threads, and the
  // tests close the app before the chain goes away.
  ConnectBackend backend() {
    ConnectBackend b;
    b.connect = [this](const ConnectRequest& request) { return connect(request); };
    // The location thread is detached and may outlive the test (the window
    // never waits for a lookup), so it reaches only what it shares.
    b.locate = [located = located_](std::shared_ptr<LocationSlot> slot) {
      std::lock_guard guard(located->lock);
      located->slots.push_back(std::move(slot));
    };
    b.start_thread = [this](const char* what, std::function<void()> body) -> Result<void> {
      {
        std::lock_guard guard(lock_);
        // The empty check comes first because find("") matches at position 0 of every name:
        // without it, refuse("") would refuse every thread instead of lifting the refusal.
        if (!refuse_thread.empty() && std::string(what).find(refuse_thread) != std::string::npos) {
          // Same shape as a real failure to start a thread: the thread's name, a colon, then the
          // system's text for EAGAIN.
          return fail(std::string(what) + ": " + os_error_text(EAGAIN));
        }
      }
      // Accepted threads are real ones, so the tests run with true concurrency; the lock is
      // already released here and covers only the look at refuse_thread.
      return start_detached_thread(what, std::move(body));
    };
    // With no pause, stop_connection itself reaches Disconnected, which lets tests check the state
    // on the next line. The pause test sets its own value.
    b.disconnect_pause = 0ms;
    return b;
  }

  // Holding makes connect block after it has recorded its request, so a test can see that the
  // worker arrived and still act before the outcome exists.
  void hold_connect(bool hold) { set_flag(connect_held_, hold); }
  void hold_teardown(bool hold) { set_flag(teardown_held_, hold); }
  void refuse(std::string what) {
    std::lock_guard guard(lock_);
    refuse_thread = std::move(what);
  }

  // Returns a copy taken under the lock, so a test can go through it while the worker adds more.
  std::vector<ConnectRequest> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::shared_ptr<LocationSlot>> located() {
    std::lock_guard guard(located_->lock);
    return located_->slots;
  }
  // Counts by prefix: "pump" matches both "pump 1" and "pump end 1", while "pump 1" leaves "pump
  // end 1" out. With ten or more connections "pump 1" would match "pump 10" too.
  int count(const std::string& event) {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const auto& e : events_) n += e.rfind(event, 0) == 0;
    return n;
  }

 private:
  void set_flag(bool& flag, bool value) {
    {
      // The flag changes under the lock the waiters test it with; otherwise a change between a
      // waiter's test and its sleep would go unnoticed and the waiter would stay blocked.
      std::lock_guard guard(lock_);
      flag = value;
    }
    // Both holds share one condition variable, so every waiter is woken and tests its own flag
    // again.
    changed_.notify_all();
  }
  // Takes the lock itself, so it must not be called with lock_ held: the mutex is not recursive.
  // Code that already holds it appends to events_ directly.
  void log(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }

  Result<LiveTunnel> connect(const ConnectRequest& request) {
    int n;
    {
      std::unique_lock guard(lock_);
      // Recorded before the wait, so requests() shows a connect that is still held. The new size
      // is the connection's number, counted from 1, failed attempts included.
      requests_.push_back(request);
      n = static_cast<int>(requests_.size());
      events_.push_back("connect " + std::to_string(n));
      // The wait gives the lock up while it blocks, which is what lets requests() and
      // hold_connect(false) through in the meantime.
      changed_.wait(guard, [this] { return !connect_held_; });
      if (!fail_with.empty()) return fail(fail_with);
    }
    LiveTunnel tunnel;
    tunnel.info.address = "10.8.0." + std::to_string(n + 1) + "/24";
    tunnel.info.server = request.settings.server;
    tunnel.info.endpoint = "127.0.0.1:51820";
    tunnel.info.interface = "tun" + std::to_string(n - 1);
    tunnel.info.stats = std::make_shared<TunnelStats>();
    tunnel.info.location = std::make_shared<LocationSlot>();
    tunnel.info.connected_at = 1700000000;
    tunnel.info.full_tunnel = request.settings.full_tunnel;
    // A copy of the shared flag, because run is called after connect has returned and the request
    // reference may no longer be valid by then.
    const auto stop = request.stop;
    // Like the real chain: pump until stopped, unless the flag is already
    // set, then tear down.
    tunnel.run = [this, stop, n] {
      // A flag set before run starts gives "teardown N" with no pump events, which is how tests
      // tell a connection that was abandoned from one that carried traffic.
      if (!stop->load()) {
        log("pump " + std::to_string(n));
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        log("pump end " + std::to_string(n));
      }
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return !teardown_held_; });
      events_.push_back("teardown " + std::to_string(n));
    };
    return tunnel;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool connect_held_ = false;
  bool teardown_held_ = false;
  std::vector<ConnectRequest> requests_;
  std::vector<std::string> events_;
  struct Located {
    std::mutex lock;
    std::vector<std::shared_ptr<LocationSlot>> slots;
  };
  std::shared_ptr<Located> located_ = std::make_shared<Located>();
};

// Gives each test a fresh chain and an app with a filled-in form. The app's environment variables
// are cleared before creation, so the developer's own settings cannot leak in.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VPN_SERVER");
    unsetenv("VPN_TOKEN");
    app = create_gui_app(chain.backend());
    app.server = "10.0.0.1";
    app.token = "secret";
  }
  // Every thread the test started is done before the chain goes away.
  void TearDown() override {
    // Both holds are lifted before closing: close_gui_app waits for the worker and the teardown,
    // and would block on a hold that a test left behind. Some tests have closed the app already,
    // so this can be the second close.
    chain.hold_connect(false);
    chain.hold_teardown(false);
    close_gui_app(app);
  }

  Kind kind() { return app.status->get().kind; }
  bool reaches(Kind wanted) {
    return eventually([&] { return kind() == wanted; });
  }

  FakeChain chain;
  GuiApp app;
};

// Unset and empty variables both give an empty field, and so do bytes that are not valid UTF-8,
// such as "ok" followed by a lone 0xC3. Surrounding spaces are kept as typed.
TEST(GuiAppCreation, ReadsServerAndTokenFromTheEnvironmentOnce) {
  const struct {
    const char* server;  // nullptr: unset
    const char* token;
    const char* want_server;
    const char* want_token;
  } cases[] = {
      {"10.0.0.1:9190", "tok", "10.0.0.1:9190", "tok"},
      {nullptr, nullptr, "", ""},
      {"", "", "", ""},
      {"\xff\xfe", "ok\xc3", "", ""},
      {" vpn.example.com ", " t ", " vpn.example.com ", " t "},
  };
  setenv("VPN_NAME", "from-env", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_server);
    c.server ? setenv("VPN_SERVER", c.server, 1) : unsetenv("VPN_SERVER");
    c.token ? setenv("VPN_TOKEN", c.token, 1) : unsetenv("VPN_TOKEN");
    GuiApp app = create_gui_app(FakeChain().backend());
    EXPECT_EQ(app.server, c.want_server);
    EXPECT_EQ(app.token, c.want_token);
    EXPECT_EQ(app.client_name, "");  // VPN_NAME is the worker's business
    EXPECT_TRUE(app.full_tunnel);
    EXPECT_FALSE(app.show_token);
    EXPECT_EQ(app.status->get(), ConnectionState{});
    EXPECT_FALSE(app.info->get().has_value());
    EXPECT_FALSE(app.stop->load());
    // A change after creation must not show: the app holds its own copy and does not go back to
    // the environment.
    setenv("VPN_SERVER", "changed later", 1);
    EXPECT_EQ(app.server, c.want_server);
  }
  unsetenv("VPN_NAME");
  unsetenv("VPN_SERVER");
  unsetenv("VPN_TOKEN");
}

TEST(GuiAppCreation, APinnedServerKeyFromTheEnvironmentGoesIntoEveryRequest) {
  FakeChain chain;
  unsetenv("VPN_SERVER_KEY");
  EXPECT_EQ(create_gui_app(chain.backend()).server_key, std::nullopt);
  setenv("VPN_SERVER_KEY", "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=", 1);
  GuiApp app = create_gui_app(chain.backend());
  // Removed before connecting, so the key found in the request can only have come from the app's
  // stored copy.
  unsetenv("VPN_SERVER_KEY");
  app.server = "https://vpn.example.net";
  start_connection(app);
  ASSERT_TRUE(eventually([&] { return chain.requests().size() == 1; }));
  EXPECT_EQ(chain.requests().at(0).settings.server_key,
            "q5m5hxVSQ4B/7Jx3Ic8ZyGeo3Vd7sBHcEYmBOmCe9ns=");
  EXPECT_EQ(chain.requests().at(0).settings.server, "https://vpn.example.net");
  // There is no fixture here to do it: the close ends the pump and waits for the teardown while
  // the local chain still exists.
  close_gui_app(app);
}

TEST_F(ConnectionTest, ConnectCopiesTheFormAndPublishesTheConnection) {
  app.server = " host.example ";
  app.token = "t";
  app.client_name = " ";
  app.full_tunnel = false;
  app.kill_switch = true;  // left ticked from before: without full tunnel it does not count
  const auto first_flag = app.stop;
  // Keeps the worker inside connect, so Connecting can be observed and the form edited before
  // there is a result.
  chain.hold_connect(true);
  start_connection(app);
  EXPECT_EQ(kind(), Kind::Connecting);
  // Each connection gets a new flag; reusing one would let a new connection's reset revive an old
  // pump, or an old stop end the new connection.
  EXPECT_NE(app.stop, first_flag);
  ASSERT_TRUE(eventually([&] { return chain.requests().size() == 1; }));

  // Edits after the click never reach the running worker.
  app.server = "edited";
  app.full_tunnel = true;
  chain.hold_connect(false);
  ASSERT_TRUE(reaches(Kind::Connected));

  const ConnectRequest request = chain.requests().at(0);
  EXPECT_EQ(request.settings.server, " host.example ");
  EXPECT_EQ(request.settings.token, "t");
  EXPECT_EQ(request.settings.client_name, " ");
  EXPECT_FALSE(request.settings.full_tunnel);
  EXPECT_FALSE(request.settings.kill_switch);
  EXPECT_FALSE(request.settings.vpn_network.has_value());
  EXPECT_EQ(request.settings.mtu, 1420u);
  EXPECT_EQ(request.settings.control_port, 9190);
  EXPECT_EQ(request.settings.listen_port, 0);
  // Compares the pointers, not the values: Disconnect can only reach the pump if the request
  // shares the app's own flag.
  EXPECT_EQ(request.stop, app.stop);

  const auto info = app.info->get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->address, "10.8.0.2/24");
  EXPECT_EQ(info->server, " host.example ");
  EXPECT_FALSE(info->full_tunnel);
  // The lookup runs on its own thread and may not have reported yet when Connected appears, hence
  // the polling. The slot must be the very object the published info holds, or the window would
  // never see the result.
  ASSERT_TRUE(eventually([&] { return chain.located().size() == 1; }));
  EXPECT_EQ(chain.located().at(0), info->location);
  EXPECT_TRUE(eventually([&] { return chain.count("pump 1") == 1; }));
}

TEST_F(ConnectionTest, FailedAttemptShowsItsTextAndLeavesNothingRunning) {
  const char* texts[] = {
      "join failed: connect 10.0.0.1:9190: Connection refused (os error 111) \xe2\x80\x94 ",
      "endpoint: failed to lookup address information: Name or service not known",
      "invalid IP '10.8.0.300': invalid IPv4 address syntax",
      "internet setup failed: could not detect default gateway",
      "UDP bind: Address already in use (os error 98)",
  };
  int attempts = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    chain.fail_with = text;
    const auto flag_before = app.stop;
    start_connection(app);
    ++attempts;
    ASSERT_TRUE(reaches(Kind::Error));
    EXPECT_EQ(app.status->get().message, text);
    EXPECT_FALSE(app.info->get().has_value());
    EXPECT_NE(app.stop, flag_before);  // every attempt has its own flag
    // The error may show slightly before the gate opens, so this waits. A gate left shut would
    // make the next attempt wait for a teardown that never comes.
    EXPECT_TRUE(eventually([&] { return app.last_teardown->is_open(); }));
  }
  EXPECT_EQ(static_cast<int>(chain.requests().size()), attempts);
  EXPECT_EQ(chain.count("pump"), 0);
  EXPECT_TRUE(chain.located().empty());

  // A text with the server's escape sequences reaches the window escaped.
  chain.fail_with = "invalid CIDR: 10.8.0.2\x1b]0;owned\x07\n";
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Error));
  EXPECT_EQ(app.status->get().message, "invalid CIDR: 10.8.0.2\\x1b]0;owned\\x07\\x0a");
  ++attempts;
  EXPECT_TRUE(eventually([&] { return app.last_teardown->is_open(); }));

  // The form works again at once.
  chain.fail_with.clear();
  start_connection(app);
  EXPECT_TRUE(reaches(Kind::Connected));
}

TEST_F(ConnectionTest, DisconnectStopsThePumpTearsDownAndShowsTheForm) {
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  ASSERT_TRUE(eventually([&] { return chain.count("pump 1") == 1; }));
  const auto flag = app.stop;
  stop_connection(app);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(kind(), Kind::Disconnected);
  EXPECT_FALSE(app.info->get().has_value());
  ASSERT_TRUE(eventually([&] { return app.last_teardown->is_open(); }));
  // The exact list also rules out a second teardown or a pump that starts again.
  EXPECT_EQ(chain.events(),
            (std::vector<std::string>{"connect 1", "pump 1", "pump end 1", "teardown 1"}));
}

// Disconnect is called in a frame: it never sleeps through the pause. The
// dashboard stays until the pause has passed; the first frame after it shows
// the form.
TEST_F(ConnectionTest, DisconnectPauseIsCountedByTheFramesNotSlept) {
  ConnectBackend paused = chain.backend();
  paused.disconnect_pause = 500ms;
  // Replaced before the connection starts; the backend is shared as const, so the pause is changed
  // by swapping in a new one.
  app.backend = std::make_shared<const ConnectBackend>(std::move(paused));
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  const auto flag = app.stop;

  stop_connection(app);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(kind(), Kind::Connected) << "Disconnect waited out its pause";
  // Passing the time in lets the test move past the pause without sleeping. While the pause runs,
  // the result is the time remaining; an empty result means nothing is left to wait for.
  const auto left = finish_disconnect(app, std::chrono::steady_clock::now());
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(kind(), Kind::Connected);

  stop_connection(app);  // a second click during the pause changes nothing
  // One second ahead is beyond the 500 ms pause, so this call completes the disconnect. Had the
  // second click restarted the pause, it would still have ended by then.
  EXPECT_FALSE(finish_disconnect(app, std::chrono::steady_clock::now() + 1s).has_value());
  EXPECT_EQ(kind(), Kind::Disconnected);
  EXPECT_FALSE(app.info->get().has_value());
  EXPECT_FALSE(finish_disconnect(app).has_value());
}

TEST_F(ConnectionTest, NextConnectionWaitsForThePreviousTeardown) {
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  const auto first_flag = app.stop;

  chain.hold_teardown(true);
  stop_connection(app);  // returns although the teardown is still held
  EXPECT_EQ(kind(), Kind::Disconnected);
  start_connection(app);
  EXPECT_EQ(kind(), Kind::Connecting);
  std::this_thread::sleep_for(100ms);
  // The worker records its request on entering connect, so a count still at 1 shows that it is
  // waiting for the first teardown and has not begun.
  EXPECT_EQ(chain.requests().size(), 1u) << "connected while the old teardown was running";

  chain.hold_teardown(false);
  ASSERT_TRUE(reaches(Kind::Connected));
  const auto events = chain.events();
  // A missing event yields the end position, so a teardown that never happened fails the
  // comparison below.
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(at("teardown 1"), at("connect 2"));
  EXPECT_TRUE(first_flag->load());
  EXPECT_FALSE(app.stop->load());
}

TEST_F(ConnectionTest, ClosingWhileConnectedWaitsForTheTeardown) {
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  ASSERT_TRUE(eventually([&] { return chain.count("pump 1") == 1; }));
  chain.hold_teardown(true);
  // Closing blocks until the teardown is done, so it runs on another thread while this one checks
  // that it is still waiting and then lifts the hold.
  auto closed = std::async(std::launch::async, [&] { close_gui_app(app); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  // The pump has already ended although the teardown is held: closing sets the stop flag first and
  // waits afterwards.
  EXPECT_EQ(chain.count("pump end 1"), 1);
  chain.hold_teardown(false);
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(chain.count("teardown 1"), 1);
}

TEST_F(ConnectionTest, ClosingJustAfterDisconnectStillWaitsForTheTeardown) {
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  chain.hold_teardown(true);
  stop_connection(app);
  auto closed = std::async(std::launch::async, [&] { close_gui_app(app); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  chain.hold_teardown(false);
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(chain.count("teardown 1"), 1);
}

TEST_F(ConnectionTest, WorkerFinishingAfterTheWindowClosedTearsItsConnectionDown) {
  chain.hold_connect(true);
  start_connection(app);
  ASSERT_TRUE(eventually([&] { return chain.requests().size() == 1; }));
  auto closed = std::async(std::launch::async, [&] { close_gui_app(app); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  chain.hold_connect(false);
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  // The stop flag was set while connect was held, so the finished tunnel is run only to undo its
  // set-up: teardown without a pump.
  EXPECT_EQ(chain.events(), (std::vector<std::string>{"connect 1", "teardown 1"}));
  EXPECT_NE(kind(), Kind::Connected);
  EXPECT_TRUE(chain.located().empty());
}

TEST_F(ConnectionTest, ThreadsThatCannotStartEndInAnErrorAndUndoTheirSetUp) {
  const std::string refused = os_error_text(EAGAIN);
  const struct {
    const char* thread;
    bool connected;  // the chain ran, so its connection must be torn down
  } cases[] = {
      {"connection worker", false},
      {"tunnel thread", true},
      {"location thread", true},  // the tunnel may have pumped a little first
  };
  int connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    chain.refuse(c.thread);
    start_connection(app);
    ASSERT_TRUE(reaches(Kind::Error));
    EXPECT_EQ(app.status->get().message,
              std::string("could not start the ") + c.thread + ": " + refused);
    EXPECT_FALSE(app.info->get().has_value());
    // Checked without polling: by the time the error shows, the undoing must be complete.
    EXPECT_TRUE(app.last_teardown->is_open());
    EXPECT_EQ(app.stop->load(), c.connected);  // the flag also ends a mesh refresh thread
    if (c.connected) ++connects;
    // The refused worker never reaches connect, so it leaves the number at 0, which matches no
    // event; the tunnel case is then connection 1 and the location case connection 2.
    const std::string n = " " + std::to_string(connects);
    EXPECT_EQ(chain.count("connect" + n), c.connected ? 1 : 0);
    EXPECT_EQ(chain.count("teardown" + n), c.connected ? 1 : 0);
    // Holds whether or not the tunnel got to pump before it was stopped: the counts are both 0 or
    // both 1.
    EXPECT_EQ(chain.count("pump" + n), chain.count("pump end" + n));
    if (c.connected) {
      EXPECT_EQ(chain.events().back(), "teardown" + n);
    }
  }
  EXPECT_TRUE(chain.located().empty());
}

TEST_F(ConnectionTest, RefusedWorkerKeepsTheWaitForTheEarlierTeardown) {
  start_connection(app);
  ASSERT_TRUE(reaches(Kind::Connected));
  chain.hold_teardown(true);
  stop_connection(app);

  chain.refuse("connection worker");
  start_connection(app);
  // No polling needed: a worker that cannot start is reported by start_connection itself, before
  // it returns.
  ASSERT_EQ(kind(), Kind::Error);
  chain.refuse("");
  start_connection(app);
  std::this_thread::sleep_for(100ms);
  // The failed attempt in between must pass on the wait for connection 1. If it left an open gate
  // behind, this third start would connect while the held teardown was still pending.
  EXPECT_EQ(chain.requests().size(), 1u);
  chain.hold_teardown(false);
  EXPECT_TRUE(reaches(Kind::Connected));
}

}  // namespace
}  // namespace ostrel
