#include "ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "base/progress_line.hpp"
#include "base/shown_text.hpp"
#include "ui/icon.hpp"
#include "ui/input.hpp"
#include "ui/screens.hpp"

namespace ostrel {
namespace {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT close the window the way its close
// button does, so a connection still up (or still starting) is stopped and
// its routes and resolver file are put back before the process ends. The signals are blocked in
// every thread (set before any thread exists, so all inherit it) and taken by one watcher thread,
// which may safely wake the event loop; a second signal during the teardown is taken too and
// changes nothing.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    sigaddset(&set_, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    watcher_ = std::thread([this] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0 && !finished_.load()) {
        requested_.store(true);
        std::lock_guard guard(lock_);
        if (window_open_) glfwPostEmptyEvent();
      }
    });
  }
  ~StopSignals() {
    finished_.store(true);
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const { return requested_.load(); }
  // Whether the watcher may wake the event loop (GLFW is initialised).
  void set_window_open(bool open) {
    std::lock_guard guard(lock_);
    window_open_ = open;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex lock_;
  bool window_open_ = false;  // guarded by lock_
  std::thread watcher_;
};

using Clock = std::chrono::steady_clock;
using Kind = ConnectionState::Kind;

// The toolkit settles hover, press and focus over a couple of frames, so
// every input is followed by this many frames before the loop sleeps again.
constexpr int kFramesAfterInput = 3;

// Input waits in a queue until a frame hands it to the toolkit (see
// InputQueue); the loop keeps drawing while any is left.
struct LoopState {
  int frames_due = kFramesAfterInput;
  InputQueue input;
};

LoopState& loop_of(GLFWwindow* window) {
  return *static_cast<LoopState*>(glfwGetWindowUserPointer(window));
}

void queue_input(GLFWwindow* window, InputEvent event) {
  LoopState& loop = loop_of(window);
  loop.input.events.push_back(event);
  loop.frames_due = kFramesAfterInput;
}

void wake(GLFWwindow* window) { loop_of(window).frames_due = kFramesAfterInput; }

void watch_input(GLFWwindow* window) {
  using Kind = InputEvent::Kind;
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
    if (key < 0 || key >= 512) return;
    if (action == GLFW_REPEAT) {
      // A held key repeats: the toolkit sees it released and pressed again.
      queue_input(w, {Kind::Key, key, false});
      queue_input(w, {Kind::Key, key, true});
      return;
    }
    queue_input(w, {Kind::Key, key, action == GLFW_PRESS});
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned c) {
    queue_input(w, {Kind::Char, 0, false, c});
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
    if (button >= 0 && button < 5) queue_input(w, {Kind::Button, button, action == GLFW_PRESS});
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
    queue_input(w, {Kind::Scroll, 0, false, 0, static_cast<float>(dx), static_cast<float>(dy)});
  });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    queue_input(w, {Kind::Focus, 0, focused != 0});
  });
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { wake(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    // The backend follows the pointer into an unfocused window from this.
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    wake(w);
  });
  glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { wake(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { wake(w); });
}

std::uint64_t wall_clock_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

float content_scale() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  return x >= 0.5f && x <= 8.0f ? x : 1.0f;
}

int scaled(int logical, float scale) { return static_cast<int>(logical * scale + 0.5f); }

}  // namespace

WindowAction draw_frame(GuiApp& app, Ui& ui) {
  if (const auto pause_left = finish_disconnect(app)) {
    ui.request_redraw(std::chrono::duration<double>(*pause_left).count());
  }
  const ConnectionState state = app.status->get();
  const std::optional<ConnectionInfo> info = app.info->get();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(ui.px(frames::kPanelFrame.margin), ui.px(frames::kPanelFrame.margin)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frames::kPanelFrame.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui(frames::kPanelFrame.fill));
  ImGui::Begin("##panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  WindowAction action = WindowAction::None;
  switch (state.kind) {
    case Kind::Disconnected:
      draw_header(ui);
      action = draw_connect_form(app, ui);
      break;
    case Kind::Error:
      draw_header(ui);
      action = draw_connect_form(app, ui);
      space(ui, 4);
      draw_error_box(ui, state.message);
      break;
    case Kind::Connecting:
      draw_header(ui);
      draw_connecting(ui);
      break;
    case Kind::Connected: action = draw_dashboard(ui, info); break;
  }
  ImGui::End();

  // The counters and the uptime advance about once a second.
  if (state.kind == Kind::Connected) ui.request_redraw(1.0);
  // A button of this frame asks to change the state, or the state changed
  // meanwhile: show it at once.
  if (action != WindowAction::None || app.status->get() != state) ui.request_redraw(0.0);
  return action;
}

void run_window() { run_window(system_connect_backend()); }

namespace {

// Why the window did not open, and what works without it; one line.
void write_cannot_open() {
  std::string cause;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool x11 = display != nullptr && *display != '\0';
  if (!x11 && (wayland == nullptr || *wayland == '\0')) {
    cause = "no display (DISPLAY is not set)";
  } else if (!x11) {
    // The window speaks X11 only; a Wayland desktop offers it through
    // Xwayland, which sets DISPLAY.
    cause = "no X display (DISPLAY is not set; on Wayland the window needs Xwayland)";
  } else {
    const char* description = nullptr;
    glfwGetError(&description);
    cause = description != nullptr ? escape_controls(description) : "no display with OpenGL 3";
  }
  const std::string line = "ostrel: cannot open the window: " + cause + "; " + kWithoutWindow + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The window with its icon and size limits, its GL context current; none
// when GLFW or the window cannot be had (GLFW is then shut down again).
GLFWwindow* open_window(float scale, const IconRaster& icon) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(scaled(kWindowWidth, scale), scaled(kWindowHeight, scale),
                                        kWindowTitle, nullptr, nullptr);
  if (window == nullptr) {
    write_cannot_open();
    glfwTerminate();
    return nullptr;
  }
  glfwSetWindowSizeLimits(window, scaled(kWindowMinWidth, scale), scaled(kWindowMinHeight, scale),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  GLFWimage image{kIconSize, kIconSize, const_cast<unsigned char*>(icon.data())};
  glfwSetWindowIcon(window, 1, &image);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  return window;
}

// Draws one frame of the app's state into the window; how soon the next
// frame is due without input, if at all.
std::optional<double> render_frame(GLFWwindow* window, GuiApp& app, LoopState& loop,
                                   const Fonts& fonts, float scale) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Input counts from the frame that hands it over, not from its arrival:
  // a click that waited behind typing still gets its frames after it.
  if (feed_input(loop.input, ImGui::GetIO())) loop.frames_due = kFramesAfterInput;
  if (!loop.input.events.empty()) loop.frames_due = std::max(loop.frames_due, 1);
  ImGui::NewFrame();
  Ui ui{&fonts, scale, wall_clock_seconds(), std::nullopt, nullptr};
  const WindowAction action = draw_frame(app, ui);
  ImGui::Render();

  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 clear(palette::kBgWindow.r / 255.0f, palette::kBgWindow.g / 255.0f,
                     palette::kBgWindow.b / 255.0f, 1.0f);
  glClearColor(clear.x, clear.y, clear.z, clear.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  take_action(app, action);
  return ui.redraw_within;
}

// The event loop: sleeps until input, a due redraw or a stop signal, and
// draws frames while input or a redraw asks for them. Returns when the window
// is closed or a stop signal came.
void run_frames(GLFWwindow* window, GuiApp& app, LoopState& loop, const Fonts& fonts, float scale,
                const StopSignals& stop_signals) {
  constexpr Clock::time_point kNoRedraw = Clock::time_point::max();
  Clock::time_point redraw_at = kNoRedraw;
  while (!glfwWindowShouldClose(window) && !stop_signals.requested()) {
    if (loop.frames_due > 0) {
      glfwPollEvents();
    } else if (redraw_at != kNoRedraw) {
      const double wait = std::chrono::duration<double>(redraw_at - Clock::now()).count();
      if (wait > 0)
        glfwWaitEventsTimeout(wait);
      else
        glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (glfwWindowShouldClose(window) || stop_signals.requested()) break;
    const bool due = Clock::now() >= redraw_at;
    if (loop.frames_due == 0 && !due) continue;
    if (loop.frames_due > 0) --loop.frames_due;

    const std::optional<double> redraw_within = render_frame(window, app, loop, fonts, scale);
    redraw_at = kNoRedraw;
    if (redraw_within) {
      redraw_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(*redraw_within));
    }
  }
}

}  // namespace

void run_window(ConnectBackend backend) {
  StopSignals stop_signals;
  // What an earlier run that never reached its teardown left behind is put
  // back before anything else.
  if (backend.repair) {
    if (const auto repaired = backend.repair()) write_progress_line(*repaired);
  }
  const IconRaster icon = build_window_icon();

  glfwSetErrorCallback(nullptr);
  if (!glfwInit()) {
    write_cannot_open();
    return;
  }
  const float scale = content_scale();
  GLFWwindow* window = open_window(scale, icon);
  if (window == nullptr) return;
  stop_signals.set_window_open(true);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  const Fonts fonts = load_fonts(scale);
  apply_theme(scale);
  GuiApp app = create_gui_app(std::move(backend));

  LoopState loop;
  glfwSetWindowUserPointer(window, &loop);
  // The backend's own callbacks would hand input over as it arrives; these
  // queue it instead (see LoopState).
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  watch_input(window);
  ImGui_ImplOpenGL3_Init("#version 130");

  run_frames(window, app, loop, fonts, scale, stop_signals);

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  stop_signals.set_window_open(false);
  glfwDestroyWindow(window);
  glfwTerminate();

  // The window is gone; the connection it showed must not outlive it with
  // the system's routes and resolver file still changed.
  close_gui_app(app);
}

}  // namespace ostrel
