// The real window on a virtual X server: opened by run_window with a connect
// chain the test scripts, driven with xdotool like a user would, and
// photographed on every screen. Also checks what the window system sees
// (title, size, minimum size, icon) and how much CPU the idle window uses.
//
// Screenshots go to OSTREL_ARTIFACT_DIR/window-{form,connecting,error,dashboard}.png.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ui/icon.hpp"
#include "ui/screens.hpp"
#include "ui/window.hpp"

#ifndef OSTREL_ARTIFACT_DIR
#define OSTREL_ARTIFACT_DIR "."
#endif

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;
using Item = TraceItem::Kind;

// Output of a shell command (the display is in the environment); none of
// them may hang the test.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A virtual X server on the first free display, gone with this object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char digits[16] = {};
    ssize_t n = 0;
    // Xvfb writes the display number once it accepts clients.
    for (size_t got = 0; got < sizeof digits - 1;) {
      n = read(fds[0], digits + got, sizeof digits - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (digits[got - 1] == '\n') break;
    }
    close(fds[0]);
    if (digits[0] >= '0' && digits[0] <= '9') name_ = ":" + std::string(digits, strcspn(digits, "\n"));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// CPU seconds this process has used, all its threads together (the
// renderer's own threads included).
double process_cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Asks the window to close the way a window manager's close button does.
void request_close(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

// The icon as the window system holds it: width, height, then ARGB pixels.
std::vector<unsigned long> window_icon(const std::string& display, unsigned long window) {
  std::vector<unsigned long> icon;
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return icon;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<unsigned long*>(data);
    icon.assign(values, values + count);
    XFree(data);
  }
  XCloseDisplay(x);
  return icon;
}

// Where the window's widgets are: the same screens drawn headless with the
// same fonts, theme and size.
std::map<std::string, ImVec2> widget_centres(GuiApp& app) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
  const Fonts fonts = load_fonts(1.0f);
  apply_theme(1.0f);
  std::vector<TraceItem> trace;
  std::map<std::string, ImVec2> centres;
  const auto frame = [&] {
    trace.clear();
    ImGui::NewFrame();
    Ui ui{&fonts, 1.0f, 0, std::nullopt, &trace};
    draw_frame(app, ui);
    ImGui::Render();
    for (const auto& item : trace) {
      const std::string key = item.kind == Item::Field ? item.hint : item.text;
      centres[key] = ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
    }
  };
  frame();
  app.status->set({Kind::Connected, {}});
  ConnectionInfo info;
  info.stats = std::make_shared<TunnelStats>();
  info.location = std::make_shared<LocationSlot>();
  app.info->set(info);
  frame();
  app.status->set({});
  app.info->set(std::nullopt);
  ImGui::DestroyContext();
  return centres;
}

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
      tunnel.info.server = request.server;
      tunnel.info.endpoint = "198.51.100.7:51820";
      tunnel.info.interface = "tun0";
      tunnel.info.stats = std::make_shared<TunnelStats>();
      tunnel.info.stats->tx = 1536;
      tunnel.info.stats->rx = 48 * 1024 * 1024 + 300 * 1024;
      tunnel.info.location = std::make_shared<LocationSlot>();
      tunnel.info.connected_at = static_cast<std::uint64_t>(std::time(nullptr)) - 754;
      tunnel.info.full_tunnel = request.full_tunnel;
      const auto stop = request.stop;
      tunnel.pump = [stop] {
        while (!stop->load()) std::this_thread::sleep_for(20ms);
      };
      tunnel.teardown = [this] {
        std::lock_guard guard(lock);
        torn_down = true;
      };
      return tunnel;
    };
    b.locate = [](std::shared_ptr<LocationSlot> slot) {
      publish_location(*slot, {"203.0.113.9", "Germany", "Berlin", "Land Berlin", "Example Carrier"});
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
  const std::string missing =
      run("for p in Xvfb xdotool import xwininfo xprop; do command -v $p >/dev/null || echo $p; done");
  ASSERT_EQ(missing, "") << "needed, and installed by scripts/setup.sh";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("VPN_SERVER");
  unsetenv("VPN_TOKEN");

  std::map<std::string, ImVec2> at;
  {
    GuiApp layout = create_gui_app(ConnectBackend{});
    at = widget_centres(layout);
  }
  for (const char* name : {kServerHint, "VPN access token", "Connect", "Disconnect"}) {
    ASSERT_TRUE(at.count(name)) << name;
  }

  const std::filesystem::path artifacts = OSTREL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  ScriptedChain chain;
  std::string failure;  // what the robot found wrong
  double idle_form_cpu = -1, idle_dashboard_cpu = -1;
  bool closed_requested = false;

  unsigned long window = 0;
  const auto drive = [&] {
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    const std::string id_text = run("xdotool search --sync --name '^Quillane VPN$'");
    window = std::strtoul(id_text.c_str(), nullptr, 10);
    if (!check(window != 0, "window never appeared: " + id_text)) return;
    const std::string id = std::to_string(window);
    std::this_thread::sleep_for(500ms);  // the first frames

    const std::string geometry = run("xwininfo -id " + id);
    check(geometry.find("Width: 400") != std::string::npos &&
              geometry.find("Height: 520") != std::string::npos,
          "window size: " + geometry);
    const std::string hints = run("xprop -id " + id + " WM_NORMAL_HINTS");
    check(hints.find("minimum size: 380 by 460") != std::string::npos, "minimum size: " + hints);
    const auto icon = window_icon(display.name(), window);
    if (check(icon.size() == 2 + 128 * 128, "icon size")) {
      check(icon[0] == 128 && icon[1] == 128, "icon dimensions");
      const auto argb = [&](int x, int y) { return icon[2 + y * 128 + x] & 0xffffffffUL; };
      check(argb(5, 5) >> 24 == 0, "icon corner not transparent");
      check(argb(64, 64) == 0xff06b6d4UL, "icon shield colour");
      check(argb(64, 80) == 0xff0f172aUL, "icon padlock colour");
    }

    const auto shot = [&](const char* name) {
      const auto path = artifacts / (std::string("window-") + name + ".png");
      run("import -window " + id + " " + path.string());
      check(std::filesystem::exists(path), std::string("screenshot ") + name);
      std::printf("screenshot: %s\n", path.c_str());
    };
    const auto click = [&](const std::string& name) {
      run("xdotool mousemove --window " + id + " " + std::to_string(int(at[name].x)) + " " +
          std::to_string(int(at[name].y)) + " click 1");
      std::this_thread::sleep_for(300ms);
    };
    const auto idle_cpu = [&] {
      run("xdotool mousemove 1000 700");  // the pointer off the window
      std::this_thread::sleep_for(500ms);
      const double before = process_cpu_seconds();
      std::this_thread::sleep_for(5s);
      return (process_cpu_seconds() - before) / 5.0 * 100.0;
    };

    run("xdotool windowfocus --sync " + id);
    idle_form_cpu = idle_cpu();
    shot("form");

    click(kServerHint);
    run("xdotool type --delay 20 10.0.0.1");
    click("VPN access token");
    run("xdotool type --delay 20 secret-token");
    std::this_thread::sleep_for(300ms);
    click("Connect");
    if (!check(chain.wait_attempts(1), "Connect did not start an attempt")) return;
    std::this_thread::sleep_for(600ms);
    shot("connecting");
    chain.decide("join failed: connect 10.0.0.1:9190: Connection refused (os error 111)");
    std::this_thread::sleep_for(600ms);  // the connecting screen polls every 200 ms
    shot("error");

    click("Connect");
    if (!check(chain.wait_attempts(2), "second Connect did not start an attempt")) return;
    chain.decide("");
    std::this_thread::sleep_for(3s);  // the location arrives
    shot("dashboard");
    idle_dashboard_cpu = idle_cpu();
    // Untouched, the dashboard still redraws about once a second: the
    // uptime has moved on since the first picture.
    const auto later = artifacts / "window-dashboard-later.png";
    run("import -window " + id + " " + later.string());
    const auto bytes = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    check(bytes(later) != bytes(artifacts / "window-dashboard.png"), "dashboard did not redraw");

    click("Disconnect");
    std::this_thread::sleep_for(700ms);
    shot("after-disconnect");
    closed_requested = true;
  };
  std::thread robot([&] {
    drive();
    // Whatever happened, let a waiting worker go and close the window, so
    // that the test ends.
    chain.decide("the test gave up");
    if (window != 0) request_close(display.name(), window);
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

}  // namespace
}  // namespace ostrel
