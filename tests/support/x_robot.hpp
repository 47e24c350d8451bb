// Driving the real window on a virtual X server, for the window's tests: the
// server itself, commands with a time limit, the window's properties as the
// window system holds them, closing it as a window manager would, CPU use of
// a process or thread, screenshots, and where the widgets are (from the same
// screens drawn headless at the window's size).
//
//   VirtualDisplay display;                        // Xvfb on a free display
//   setenv("DISPLAY", display.name().c_str(), 1);
//   auto at = widget_centres();                    // "Connect" -> centre
//   XWindow w = wait_for_window("Quillane VPN");
//   w.click(at["Connect"]);
//   w.screenshot("build/artifacts/window-form.png");
//   request_close(display.name(), w.id);
//
// Header-only: only the programs that include it link X11.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "ui/gui_app.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window.hpp"

namespace ostrel::x_robot {

// Output (standard output and error) of a shell command line, killed after
// 30 s. The command line must not contain single quotes.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(("timeout 30 sh -c '" + command + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The tools the tests drive the window with; "" when all are there.
inline std::string missing_tools() {
  return shell(
      "for p in Xvfb xdotool import xwininfo xprop; do command -v $p >/dev/null || echo $p; done");
}

// A virtual X server on the first free display, stopped with this object.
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
    // Xvfb writes the display number once it accepts clients.
    std::string digits;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') digits += c;
    close(fds[0]);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      name_ = ":" + digits;
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// CPU time used so far, in seconds, by one thread of a process (tid given)
// or by all its threads, from the scheduler's nanosecond counters.
inline double cpu_seconds(pid_t pid, std::optional<pid_t> tid = std::nullopt) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto run_time = [](const std::filesystem::path& task) {
    std::ifstream schedstat(task / "schedstat");
    unsigned long long nanoseconds = 0;
    schedstat >> nanoseconds;
    return static_cast<double>(nanoseconds) / 1e9;
  };
  if (tid) return run_time(tasks / std::to_string(*tid));
  double sum = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error))
    sum += run_time(task.path());
  return sum;
}

// Percent of one core used over `span`.
inline double cpu_percent(pid_t pid, std::optional<pid_t> tid, std::chrono::seconds span) {
  const double before = cpu_seconds(pid, tid);
  std::this_thread::sleep_for(span);
  return (cpu_seconds(pid, tid) - before) / static_cast<double>(span.count()) * 100.0;
}

// Asks a window to close the way a window manager's close button does.
inline void request_close(const std::string& display, unsigned long window) {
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

// The window's icon property: width, height, then ARGB pixels row by row.
inline std::vector<unsigned long> window_icon(const std::string& display, unsigned long window) {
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

// A top-level window, found by its exact title.
struct XWindow {
  unsigned long id = 0;

  std::string id_text() const { return std::to_string(id); }
  void focus() const { shell("xdotool windowfocus --sync " + id_text()); }
  // A click at a point given in the window's own coordinates; the window
  // gets a moment to draw what the click changed.
  void click(ImVec2 at) const {
    shell("xdotool mousemove --window " + id_text() + " " + std::to_string(int(at.x)) + " " +
          std::to_string(int(at.y)) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Types text without single quotes.
  void type(const std::string& text) const {
    shell("xdotool type --delay 20 \"" + text + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void key(const std::string& keys) const {
    shell("xdotool key " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The pointer leaves the window, so that nothing is hovered.
  void pointer_away() const { shell("xdotool mousemove 1000 700"); }
  bool screenshot(const std::filesystem::path& path) const {
    shell("import -window " + id_text() + " " + path.string());
    if (!std::filesystem::exists(path)) return false;
    std::printf("screenshot: %s\n", path.c_str());
    std::fflush(stdout);
    return true;
  }
  // The colour of one pixel of the window.
  Rgba colour_at(ImVec2 at) const {
    const std::string rgb =
        shell("import -window " + id_text() + " -crop 1x1+" + std::to_string(int(at.x)) + "+" +
              std::to_string(int(at.y)) + " -depth 8 rgb:-");
    if (rgb.size() != 3) return Rgba{0, 0, 0, 0};
    return Rgba{static_cast<std::uint8_t>(rgb[0]), static_cast<std::uint8_t>(rgb[1]),
                static_cast<std::uint8_t>(rgb[2]), 255};
  }
  // Waits until the pixel has (or, with `is` false, no longer has) the
  // colour: the way to tell which screen is up.
  bool wait_for_colour(ImVec2 at, Rgba colour, std::chrono::milliseconds limit, bool is = true) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((colour_at(at) == colour) != is) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // The pixels of a rectangle of the window, as raw RGB bytes.
  std::string pixels(ImVec2 min, ImVec2 max) const {
    const int w = int(max.x - min.x), h = int(max.y - min.y);
    return shell("import -window " + id_text() + " -crop " + std::to_string(w) + "x" +
                 std::to_string(h) + "+" + std::to_string(int(min.x)) + "+" +
                 std::to_string(int(min.y)) + " rgb:-");
  }
};

// Waits (up to 30 s) for a window with exactly this title.
inline XWindow wait_for_window(const std::string& title) {
  const std::string id = shell("xdotool search --sync --name \"^" + title + "\\$\"");
  XWindow window{std::strtoul(id.c_str(), nullptr, 10)};
  // Let it draw its first frames before anyone clicks.
  if (window.id != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return window;
}

// Where the widgets of the window are, keyed by button text, label text or a
// field's hint: the form and the dashboard drawn headless at the window's
// initial size with the window's fonts and theme. Also their rectangles.
struct Layout {
  std::map<std::string, ImVec2> centre;
  std::map<std::string, std::pair<ImVec2, ImVec2>> box;
};

inline Layout widget_layout() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
  const Fonts fonts = load_fonts(1.0f);
  apply_theme(1.0f);
  GuiApp app = create_gui_app(ConnectBackend{});
  Layout layout;
  std::vector<TraceItem> trace;
  const auto frame = [&] {
    trace.clear();
    ImGui::NewFrame();
    Ui ui{&fonts, 1.0f, 0, std::nullopt, &trace};
    const WindowAction action = draw_frame(app, ui);
    ImGui::Render();
    take_action(app, action);
    int tiles = 0;
    for (const auto& item : trace) {
      std::string key = item.kind == TraceItem::Kind::Field ? item.hint : item.text;
      // The four tiles are the small frames of the dashboard, in order.
      if (item.kind == TraceItem::Kind::Frame && item.max.x - item.min.x < kWindowWidth / 2) {
        key = "tile " + std::to_string(++tiles);
      }
      if (key.empty()) continue;
      layout.centre[key] = ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
      layout.box[key] = {item.min, item.max};
    }
  };
  frame();
  ConnectionInfo info;
  info.stats = std::make_shared<TunnelStats>();
  info.location = std::make_shared<LocationSlot>();
  app.info->set(info);
  app.status->set({ConnectionState::Kind::Connected, {}});
  frame();
  ImGui::DestroyContext(context);
  ImGui::SetCurrentContext(previous);
  return layout;
}

}  // namespace ostrel::x_robot
