// The real window on a virtual X server: opened by run_window with a connect
// chain the test scripts, driven with xdotool like a user would, and
// photographed on every screen. Also checks what the window system sees
// (title, size, minimum size, icon) and how much CPU the idle window uses.
//
// Screenshots go to OSTREL_ARTIFACT_DIR/window-{form,connecting,error,dashboard}.png.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// A connect chain whose every attempt waits for the test's verdict.
struct ScriptedChain {
  std::mutex lock;
  std::condition_variable changed;
  int attempts = 0;
  std::optional<std::string> verdict;  // "" succeeds, anything else fails with it
  bool torn_down = false;

  ConnectBackend backend() {
    ConnectBackend b;
    b.connect = [this](const ConnectRequest& request) -> Result<LiveTunnel> {
      std::unique_lock guard(lock);
      ++attempts;
      changed.notify_all();
      changed.wait(guard, [this] { return verdict.has_value(); });
      const std::string text = *std::exchange(verdict, std::nullopt);
      if (!text.empty()) return fail(text);
      LiveTunnel tunnel;
      tunnel.info.address = "10.8.0.2/24";
      tunnel.info.address_v6 = "fd00:8::2/64";
      tunnel.info.server = request.settings.server;
      tunnel.info.endpoint = "198.51.100.7:51820";
      tunnel.info.interface = "tun0";
      tunnel.info.stats = std::make_shared<TunnelStats>();
      tunnel.info.stats->tx = 1536;
      tunnel.info.stats->rx = 48 * 1024 * 1024 + 300 * 1024;
      tunnel.info.location = std::make_shared<LocationSlot>();
      tunnel.info.connected_at = static_cast<std::uint64_t>(std::time(nullptr)) - 754;
      tunnel.info.full_tunnel = request.settings.full_tunnel;
      const auto stop = request.stop;
      tunnel.run = [this, stop] {
        while (!stop->load()) std::this_thread::sleep_for(20ms);
        std::lock_guard guard(lock);
        torn_down = true;
      };
      return tunnel;
    };
    b.locate = [](std::shared_ptr<LocationSlot> slot) {
      publish_location(*slot,
                       {"203.0.113.9", "Germany", "Berlin", "Land Berlin", "Example Carrier"});
    };
    b.disconnect_pause = 500ms;
    return b;
  }

  void decide(std::string text) {
    std::lock_guard guard(lock);
    verdict = std::move(text);
    changed.notify_all();
  }
  bool wait_attempts(int n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return attempts >= n; });
  }
};

TEST(WindowOnXvfb, ScreensInputIdleCpuAndClose) {
  ASSERT_EQ(missing_tools(), "") << "needed, and installed by scripts/setup.sh";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("VPN_SERVER");
  unsetenv("VPN_TOKEN");

  Layout layout = widget_layout();
  auto& at = layout.centre;
  for (const char* name : {kServerHint, "VPN access token", "Connect", "Disconnect"}) {
    ASSERT_TRUE(at.count(name)) << name;
  }

  const std::filesystem::path artifacts = OSTREL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  ScriptedChain chain;
  std::string failure;  // what the robot found wrong
  double idle_form_cpu = -1, idle_dashboard_cpu = -1;
  bool closed_requested = false;

  XWindow window;
  const auto drive = [&] {
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    window = wait_for_window(kWindowTitle);
    if (!check(window.id != 0, "the window never appeared")) return;
    const std::string id = window.id_text();

    const std::string geometry = shell("xwininfo -id " + id);
    check(geometry.find("Width: 400") != std::string::npos &&
              geometry.find("Height: 520") != std::string::npos,
          "window size: " + geometry);
    const std::string hints = shell("xprop -id " + id + " WM_NORMAL_HINTS");
    check(hints.find("minimum size: 380 by 460") != std::string::npos, "minimum size: " + hints);
    const auto icon = window_icon(display.name(), window.id);
    if (check(icon.size() == 2 + 128 * 128, "icon size")) {
      check(icon[0] == 128 && icon[1] == 128, "icon dimensions");
      const auto argb = [&](int x, int y) { return icon[2 + y * 128 + x] & 0xffffffffUL; };
      check(argb(5, 5) >> 24 == 0, "icon corner not transparent");
      check(argb(64, 64) == 0xff06b6d4UL, "icon shield colour");
      check(argb(64, 80) == 0xff0f172aUL, "icon padlock colour");
    }

    const auto shot = [&](const char* name) {
      check(window.screenshot(artifacts / (std::string("window-") + name + ".png")),
            std::string("screenshot ") + name);
    };
    const auto idle_cpu = [&] {
      window.pointer_away();
      std::this_thread::sleep_for(500ms);
      return cpu_percent(getpid(), std::nullopt, 5s);
    };

    window.focus();
    idle_form_cpu = idle_cpu();
    shot("form");

    window.click(at[kServerHint]);
    window.type("10.0.0.1");
    window.click(at["VPN access token"]);
    window.type("secret-token");
    window.click(at["Connect"]);
    if (!check(chain.wait_attempts(1), "Connect did not start an attempt")) return;
    std::this_thread::sleep_for(600ms);
    shot("connecting");
    chain.decide("join failed: connect 10.0.0.1:9190: Connection refused (os error 111)");
    std::this_thread::sleep_for(600ms);  // the connecting screen polls every 200 ms
    shot("error");

    window.click(at["Connect"]);
    if (!check(chain.wait_attempts(2), "second Connect did not start an attempt")) return;
    chain.decide("");
    std::this_thread::sleep_for(3s);  // the location arrives
    shot("dashboard");
    idle_dashboard_cpu = idle_cpu();
    // Untouched, the dashboard still redraws about once a second: the
    // uptime tile has changed since the picture. (The tiles' column is
    // known; how far down they are depends on the location card.)
    const ImVec2 up_min(layout.box["tile 3"].first.x, 100);
    const ImVec2 up_max(layout.box["tile 3"].second.x, 350);
    const std::string uptime_before = window.pixels(up_min, up_max);
    std::this_thread::sleep_for(2s);
    check(!uptime_before.empty() && window.pixels(up_min, up_max) != uptime_before,
          "the dashboard did not redraw");

    window.click(at["Disconnect"]);
    std::this_thread::sleep_for(700ms);
    shot("after-disconnect");
    closed_requested = true;
  };
  std::thread robot([&] {
    drive();
    // Whatever happened, let a waiting worker go and close the window, so
    // that the test ends.
    chain.decide("the test gave up");
    if (window.id != 0) request_close(display.name(), window.id);
  });

  run_window(chain.backend());
  robot.join();

  EXPECT_EQ(failure, "");
  EXPECT_TRUE(closed_requested) << "the window ended before the robot closed it";
  EXPECT_EQ(chain.attempts, 2);
  EXPECT_TRUE(chain.torn_down);
  std::printf("idle CPU of the window's process: form %.2f%%, dashboard %.2f%%\n", idle_form_cpu,
              idle_dashboard_cpu);
  EXPECT_GE(idle_form_cpu, 0);
  // Idle means asleep: no redraw loop on the form, one frame a second on the
  // dashboard. A busy loop would use a whole core.
  EXPECT_LT(idle_form_cpu, 20);
  EXPECT_LT(idle_dashboard_cpu, 20);
}

// The program starts by repairing what earlier runs left behind, so it runs
// in network and mount namespaces of its own, with an empty /var/lib: never
// against this machine's routes or records.
// One line says why there is no window and what to use instead.
TEST(WindowWithoutDisplay, ProgramSaysWhyAndEndsWithStatusZero) {
  const struct {
    const char* args;
    const char* environment;  // for env(1), after DISPLAY and WAYLAND_DISPLAY are unset
    std::string cause;
  } cases[] = {
      {"--gui", "", "no display (DISPLAY is not set)"},
      {"", "", "no display (DISPLAY is not set)"},
      {"--gui", "WAYLAND_DISPLAY=wayland-0",
       "no X display (DISPLAY is not set; on Wayland the window needs Xwayland)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.environment);
    std::string output;
    FILE* pipe = popen(("unshare --net --mount sh -c 'mount -t tmpfs tmpfs /var/lib && "
                        "exec env -u DISPLAY -u WAYLAND_DISPLAY -u VPN_SERVER " +
                        std::string(c.environment) + " timeout 20 " + std::string(OSTREL_BINARY) +
                        " " + c.args + "' 2>&1")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output, "ostrel: cannot open the window: " + c.cause + "; " + kWithoutWindow + "\n");
    EXPECT_EQ(std::string(kWithoutWindow),
              "without a window, connect from the command line: ostrel -s SERVER -t TOKEN "
              "(ostrel --help lists the options)");
  }
}

}  // namespace
}  // namespace ostrel
