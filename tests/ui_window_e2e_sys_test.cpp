// The real program's window on the local test network: `ostrel --gui` runs
// in a client namespace and shows itself on a virtual X server; the test
// fills the form and clicks like a user. A wrong token ends in the error box
// with no interface left; the right one brings up the TUN interface, a ping
// through the tunnel passes and the counters move; Disconnect removes the
// interface; a full-tunnel connection closed by closing the window leaves
// the client's routes, rules and resolver file exactly as before.
//
// Screenshots: OSTREL_ARTIFACT_DIR/e2e-{form,connecting,error,dashboard-split,dashboard}.png.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "testnet.hpp"
#include "ui/palette.hpp"
#include "ui/screens.hpp"
#include "ui/window.hpp"
#include "x_robot.hpp"

#ifndef OSTREL_ARTIFACT_DIR
#define OSTREL_ARTIFACT_DIR "."
#endif

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace x_robot;

// A geolocation service on port 80 of a test-network host, answering every
// request with the same JSON body.
class GeoService {
 public:
  GeoService(const std::string& ns, const std::string& body) {
    thread_ = std::thread([this, ns, body] { serve(ns, body); });
    while (!ready_) std::this_thread::sleep_for(10ms);
  }
  ~GeoService() {
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_; }
  bool listening() const { return listening_; }

 private:
  void serve(const std::string& ns, const std::string& body) {
    // Only this thread moves into the host's namespace.
    UniqueFd ns_fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd listener;
    if (ns_fd && setns(ns_fd.get(), CLONE_NEWNET) == 0) {
      listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(80);
      listening_ =
          ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener.get(), 8) == 0;
    }
    ready_ = true;
    if (!listening_) return;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client.get(), POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      (void)!::write(client.get(), reply.data(), reply.size());
      ++requests_;
    }
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, listening_{false}, stop_{false};
  std::atomic<int> requests_{0};
};

bool has_tun(const std::string& ns) {
  return testnet::run_in(ns, {"ip", "-o", "link", "show"}).output.find(": tun") != std::string::npos;
}

// What each thread of a process is waiting in, for a failure message.
std::string thread_states(pid_t pid) {
  std::string text;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const auto first_line = [&](const char* name) {
      std::ifstream in(task.path() / name);
      std::string line;
      std::getline(in, line);
      return line;
    };
    text += task.path().filename().string() + " " + first_line("comm") +
            " wchan=" + first_line("wchan") + " syscall=" + first_line("syscall") + "\n";
  }
  return text;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The window's connection answers `ostrel --status` like the command line's:
// its process, the server it was given, its mode, a handshake and traffic.
void expect_window_status(const std::string& ns, pid_t pid, const std::string& server,
                          const std::string& mode) {
  const auto done =
      testnet::run({"ip", "netns", "exec", ns, OSTREL_BINARY, "--status", "--json"}, 20s);
  ASSERT_EQ(done.status, 0) << done.output;
  const auto document = nlohmann::json::parse(done.output, nullptr, false);
  ASSERT_TRUE(document.is_object()) << done.output;
  ASSERT_EQ(document["connections"].size(), 1u) << done.output;
  const auto& c = document["connections"][0];
  EXPECT_EQ(c["pid"], pid);
  EXPECT_EQ(c["server"], server);
  EXPECT_EQ(c["mode"], mode);
  EXPECT_EQ(c["state"], "connected");
  EXPECT_GT(c["rx_bytes"], 0u);
}

// One client namespace of a fresh test network, a virtual X display and the
// form's layout (where each control is drawn): what every test here starts
// from; open_window() starts the real program's window in the namespace.
class WindowEndToEnd : public testing::Test {
 protected:
  // The network with `options`, the display and the layout.
  void bring_up(const std::vector<std::string>& options) {
    ASSERT_EQ(missing_tools(), "") << "needed, and installed by scripts/setup.sh";
    auto up = testnet::up(options);
    ASSERT_TRUE(up) << up.error();
    net = std::move(*up);
    ns = net.var("TESTNET_CLIENT1");
    before = testnet::routing_state(ns);
    display.emplace();
    ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display->name().c_str(), 1);
    layout = widget_layout();
    // Which screen is up: a spot inside each button, clear of its text.
    connect_fill = ImVec2(layout.box["Connect"].first.x + 6, at["Connect"].y);
    disconnect_fill = ImVec2(layout.box["Disconnect"].first.x + 4, at["Disconnect"].y);
  }

  // `ostrel --gui` in the client namespace on the display, with `env` added
  // to the environment; its window found and focused.
  void open_window(std::vector<std::string> env) {
    env.insert(env.begin(), "DISPLAY=" + display->name());
    auto started = testnet::Process::start({"ip", "netns", "exec", ns, OSTREL_BINARY, "--gui"}, env);
    ASSERT_TRUE(started) << started.error();
    gui = std::move(*started);
    window = wait_for_window(kWindowTitle);
    ASSERT_NE(window.id, 0u) << gui->output();
    window.focus();
  }

  // The form starts filled from the environment, with full-tunnel mode on.
  std::vector<std::string> filled_form() const {
    return {"VPN_SERVER=" + net.var("TESTNET_SERVER"), "VPN_TOKEN=" + net.var("TESTNET_TOKEN"),
            "OSTREL_GEO_HOST=" + net.var("TESTNET_INET_HOST")};
  }

  // The program ended (`status`, from a wait that `how` describes) with
  // status 0, and the client's routes, rules and resolver file are as they
  // were before it started.
  void expect_ended_cleanly(const std::optional<int>& status, const std::string& how) {
    ASSERT_TRUE(status.has_value()) << how;
    EXPECT_EQ(*status, 0) << gui->output();
    EXPECT_EQ(testnet::routing_state(ns), before) << gui->output();
  }

  testnet::Network net;
  std::string ns;
  std::string before;  // the client's routing state before the window
  std::optional<VirtualDisplay> display;
  Layout layout;
  std::map<std::string, ImVec2>& at = layout.centre;
  ImVec2 connect_fill, disconnect_fill;
  std::unique_ptr<testnet::Process> gui;
  XWindow window;
};

TEST_F(WindowEndToEnd, ConnectPingDisconnectAndCloseWhileConnected) {
  // A slow join keeps the connecting screen up long enough to be seen.
  ASSERT_NO_FATAL_FAILURE(bring_up({"--clients", "1", "--join-delay-ms", "1500"}));
  GeoService geo(net.var("TESTNET_INET_NS"),
                 R"({"query":"172.30.0.2","country":"Testland","city":"Otn",)"
                 R"("regionName":"Namespace Valley","isp":"ostrel test network"})");
  ASSERT_TRUE(geo.listening());
  unsetenv("VPN_SERVER");
  unsetenv("VPN_TOKEN");
  const std::filesystem::path artifacts = OSTREL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  std::filesystem::remove(artifacts / "e2e-failure.png");  // from an earlier run
  const auto shot = [&](const XWindow& w, const std::string& name) {
    EXPECT_TRUE(w.screenshot(artifacts / ("e2e-" + name + ".png"))) << name;
  };

  ASSERT_NO_FATAL_FAILURE(open_window({"OSTREL_GEO_HOST=" + net.var("TESTNET_INET_HOST")}));
  shot(window, "form");

  // A wrong token, in split mode: the join's error, and nothing left behind.
  window.click(at[kServerHint]);
  window.type(net.var("TESTNET_SERVER"));
  window.click(at["VPN access token"]);
  window.type("not-the-token");
  window.click(at["Route all traffic through VPN"]);
  window.click(at["Connect"]);
  ASSERT_TRUE(window.wait_for_colour(connect_fill, palette::kAccent, 5s, false))
      << "no connecting screen";
  shot(window, "connecting");
  const bool form_back = window.wait_for_colour(connect_fill, palette::kAccent, 20s);
  shot(window, "error");
  ASSERT_TRUE(form_back) << gui->output();
  EXPECT_FALSE(has_tun(ns));
  EXPECT_EQ(testnet::routing_state(ns), before);

  // The right token: the interface, a ping through the tunnel, counters.
  window.click(at["VPN access token"]);
  window.key("ctrl+a");
  window.type(net.var("TESTNET_TOKEN"));
  window.click(at["Connect"]);
  if (!window.wait_for_colour(disconnect_fill, palette::kDangerRed, 20s)) {
    shot(window, "failure");
    FAIL() << "no dashboard\n" << gui->output() << thread_states(gui->pid());
  }
  EXPECT_TRUE(has_tun(ns));
  const std::string server_tunnel = net.var("TESTNET_SERVER_TUNNEL");
  ASSERT_TRUE(testnet::ping_until_answered(ns, server_tunnel, 15s)) << gui->output();
  // The TX and RX tiles' column (how far down depends on the location card).
  const ImVec2 counters_min(layout.box["tile 1"].first.x, 100);
  const ImVec2 counters_max(layout.box["tile 2"].second.x, 350);
  std::this_thread::sleep_for(1500ms);
  const std::string counters_before = window.pixels(counters_min, counters_max);
  EXPECT_TRUE(testnet::ping(ns, server_tunnel, 3));
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(window.pixels(counters_min, counters_max), counters_before)
      << "the counters did not move";
  shot(window, "dashboard-split");
  expect_window_status(ns, gui->pid(), net.var("TESTNET_SERVER"), "split");

  window.click(at["Disconnect"]);
  EXPECT_TRUE(window.wait_for_colour(connect_fill, palette::kAccent, 5s))
      << "no form after Disconnect";
  EXPECT_TRUE(eventually([&] { return !has_tun(ns); }, 10s));
  EXPECT_TRUE(eventually([&] { return testnet::routing_state(ns) == before; }, 5s))
      << testnet::routing_state(ns);

  // Full tunnel: the internet host through the tunnel, the location from
  // the service there; then the window is closed while connected.
  window.click(at["Route all traffic through VPN"]);
  window.click(at["Connect"]);
  if (!window.wait_for_colour(disconnect_fill, palette::kDangerRed, 20s)) {
    shot(window, "failure");
    FAIL() << "no dashboard in full-tunnel mode\n" << gui->output() << thread_states(gui->pid());
  }
  EXPECT_TRUE(has_tun(ns));
  EXPECT_TRUE(testnet::ping_until_answered(ns, net.var("TESTNET_INET_HOST"), 15s));
  EXPECT_NE(testnet::routing_state(ns), before);
  EXPECT_TRUE(eventually([&] { return geo.requests() > 0; }, 10s));
  std::this_thread::sleep_for(1500ms);
  window.pointer_away();
  std::this_thread::sleep_for(500ms);
  shot(window, "dashboard");
  expect_window_status(ns, gui->pid(), net.var("TESTNET_SERVER"), "full");

  // The window thread is the program's main thread; the rest of the
  // process is the tunnel thread's pump and the renderer's threads.
  const pid_t pid = gui->pid();
  const double window_thread = cpu_percent(pid, pid, 5s);
  const double whole_process = cpu_percent(pid, std::nullopt, 5s);
  std::printf("idle CPU while connected: window thread %.2f%%, whole process %.2f%%\n",
              window_thread, whole_process);

  request_close(display->name(), window.id);
  ASSERT_NO_FATAL_FAILURE(
      expect_ended_cleanly(gui->wait(30s), "the program did not end after its window closed"));
  EXPECT_FALSE(has_tun(ns));
  std::printf("%s", gui->output().c_str());
}

// A stop signal to the window's process while connected in full-tunnel mode
// must not leave the routes, rule, table 100 or resolver file behind.
TEST_F(WindowEndToEnd, StopSignalWhileConnectedRestoresEverything) {
  ASSERT_NO_FATAL_FAILURE(bring_up({"--clients", "1"}));
  ASSERT_NO_FATAL_FAILURE(open_window(filled_form()));
  window.click(at["Connect"]);
  ASSERT_TRUE(window.wait_for_colour(disconnect_fill, palette::kDangerRed, 20s)) << gui->output();
  ASSERT_TRUE(testnet::ping_until_answered(ns, net.var("TESTNET_INET_HOST"), 15s));
  EXPECT_NE(testnet::routing_state(ns), before);

  ::kill(gui->pid(), SIGTERM);
  ASSERT_NO_FATAL_FAILURE(
      expect_ended_cleanly(gui->wait(30s), "the program did not end after SIGTERM"));
  EXPECT_FALSE(has_tun(ns));
}

// Closing the window while it connects to a control server that never
// answers (or that trickles) stops the attempt: the process ends within a
// second, with status 0 and nothing left behind.
TEST_F(WindowEndToEnd, CloseWhileConnectingToAStalledServerEndsWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(bring_up({"--clients", "1"}));
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling server" : "silent server");
    testnet::StallingServer server(ns, 9190, trickle);
    ASSERT_TRUE(server.listening());
    // The form starts filled from the environment, full-tunnel mode on.
    ASSERT_NO_FATAL_FAILURE(
        open_window({"VPN_SERVER=" + net.var("TESTNET_CLIENT1_ADDRESS"), "VPN_TOKEN=t"}));
    window.click(at["Connect"]);
    ASSERT_TRUE(window.wait_for_colour(connect_fill, palette::kAccent, 5s, false))
        << "no connecting screen";
    ASSERT_TRUE(eventually([&] { return server.accepted() > 0; }, 10s));
    std::this_thread::sleep_for(1500ms);

    const auto closed = std::chrono::steady_clock::now();
    request_close(display->name(), window.id);
    const auto status = gui->wait(1000ms);
    ASSERT_TRUE(status.has_value()) << "still running a second after its window closed\n"
                                    << thread_states(gui->pid()) << gui->output();
    std::printf("closed while connecting (%s): ended after %lld ms\n",
                trickle ? "trickling" : "silent",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - closed)
                                           .count()));
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly(status, ""));
    gui.reset();  // before its server goes
  }
}

// Whether any pixel of the window's rectangle has the colour.
bool shows_colour(const XWindow& window, std::pair<ImVec2, ImVec2> box, Rgba colour) {
  const int w = int(box.second.x - box.first.x) + 1, h = int(box.second.y - box.first.y) + 1;
  const std::string rgb = shell("import -window " + window.id_text() + " -crop " + std::to_string(w) +
                                "x" + std::to_string(h) + "+" + std::to_string(int(box.first.x)) +
                                "+" + std::to_string(int(box.first.y)) + " -depth 8 rgb:-");
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (static_cast<std::uint8_t>(rgb[i]) == colour.r &&
        static_cast<std::uint8_t>(rgb[i + 1]) == colour.g &&
        static_cast<std::uint8_t>(rgb[i + 2]) == colour.b)
      return true;
  }
  return false;
}

// The dashboard says "Reconnecting…" (its status dot turns yellow) while the
// connection waits for a network path, and "Connected" (green) once traffic
// flows again; Disconnect works while it reconnects, and nothing is left.
TEST_F(WindowEndToEnd, ReconnectingWhileThePathIsGoneAndDisconnectStillWorks) {
  ASSERT_NO_FATAL_FAILURE(bring_up({"--clients", "1"}));
  const std::string gateway = net.var("TESTNET_LAN_GATEWAY");
  const auto uplink = [&](bool up) {
    EXPECT_EQ(testnet::run({"ip", "-n", ns, "link", "set", "eth0", up ? "up" : "down"}).status, 0);
    if (up) {
      EXPECT_EQ(testnet::run(
                    {"ip", "-n", ns, "route", "replace", "default", "via", gateway, "dev", "eth0"})
                    .status,
                0);
    }
  };

  const auto dot = layout.box["\xe2\x97\x8f"];
  ASSERT_LT(dot.first.x, dot.second.x);

  ASSERT_NO_FATAL_FAILURE(open_window(filled_form()));
  window.click(at["Connect"]);
  ASSERT_TRUE(window.wait_for_colour(disconnect_fill, palette::kDangerRed, 20s)) << gui->output();
  ASSERT_TRUE(testnet::ping_until_answered(ns, net.var("TESTNET_SERVER_TUNNEL"), 15s));
  EXPECT_TRUE(eventually([&] { return shows_colour(window, dot, palette::kOkGreen); }, 5s));

  uplink(false);
  EXPECT_TRUE(eventually([&] { return shows_colour(window, dot, palette::kBusyYellow); }, 10s))
      << gui->output();
  const std::filesystem::path artifacts = OSTREL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(window.screenshot(artifacts / "e2e-reconnecting.png"));
  uplink(true);
  EXPECT_TRUE(testnet::ping_until_answered(ns, net.var("TESTNET_SERVER_TUNNEL"), 20s))
      << gui->output();
  EXPECT_TRUE(eventually([&] { return shows_colour(window, dot, palette::kOkGreen); }, 10s))
      << gui->output();

  uplink(false);
  EXPECT_TRUE(eventually([&] { return shows_colour(window, dot, palette::kBusyYellow); }, 10s));
  window.click(at["Disconnect"]);
  EXPECT_TRUE(eventually([&] { return !has_tun(ns); }, 15s)) << gui->output();
  EXPECT_TRUE(window.wait_for_colour(disconnect_fill, palette::kDangerRed, 10s, false));
  uplink(true);

  request_close(display->name(), window.id);
  ASSERT_NO_FATAL_FAILURE(
      expect_ended_cleanly(gui->wait(30s), "the program did not end after its window closed"));
}

}  // namespace
}  // namespace ostrel
