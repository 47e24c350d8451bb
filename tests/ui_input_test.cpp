// Input queued by the window system reaches the toolkit even when a press and
// its release arrive together: the form drawn headless, fed through the
// window's input queue one frame at a time.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <imgui.h>

#include "ui/input.hpp"
#include "ui/screens.hpp"
#include "ui/window.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Kind = InputEvent::Kind;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
    io.DeltaTime = 1.0f / 60;
    // The window system's key codes, as the window's backend maps them.
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    fonts = load_fonts(1.0f);
    apply_theme(1.0f);
    unsetenv("VPN_SERVER");
    unsetenv("VPN_TOKEN");
    ConnectBackend backend;
    backend.connect = [](const ConnectRequest&) -> Result<LiveTunnel> { return fail("no"); };
    // Threads start after the frame that asked for them, never inside it.
    backend.start_thread = [this](const char* what, std::function<void()> body) {
      ++threads_started;
      if (ImGui::GetCurrentContext() != nullptr && in_frame) ++threads_started_in_frame;
      return start_detached_thread(what, std::move(body));
    };
    app = create_gui_app(std::move(backend));
  }
  void TearDown() override {
    close_gui_app(app);
    ImGui::DestroyContext();
  }

  // Frames until the queue is drained, and a few more, like the window.
  void frames() {
    for (int settle = 0; settle < 3;) {
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = pointer;
      const bool fed = feed_input(queue, io);
      settle = fed || !queue.events.empty() ? 0 : settle + 1;
      trace.clear();
      in_frame = true;
      ImGui::NewFrame();
      Ui ui{&fonts, 1.0f, 0, std::nullopt, &trace};
      const WindowAction action = draw_frame(app, ui);
      ImGui::Render();
      in_frame = false;
      take_action(app, action);
    }
  }
  ImVec2 centre_of(TraceItem::Kind kind, const std::string& key) {
    for (const auto& item : trace) {
      if (item.kind == kind && (item.text == key || item.hint == key)) {
        return ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
      }
    }
    ADD_FAILURE() << "not drawn: " << key;
    return {};
  }
  // A click whose press and release are queued together.
  void quick_click(ImVec2 at) {
    pointer = at;
    queue.events.push_back({Kind::Button, 0, true});
    queue.events.push_back({Kind::Button, 0, false});
    frames();
  }

  Fonts fonts;
  GuiApp app;
  InputQueue queue;
  std::vector<TraceItem> trace;
  ImVec2 pointer{-1, -1};
  bool in_frame = false;
  int threads_started = 0;
  int threads_started_in_frame = 0;
};

TEST_F(InputTest, QuickClickAndKeyTapsAreNotLost) {
  frames();
  quick_click(centre_of(TraceItem::Kind::Field, kServerHint));
  for (char c : std::string("10.0.0.9"))
    queue.events.push_back({Kind::Char, 0, false, unsigned(c)});
  frames();
  EXPECT_EQ(app.server, "10.0.0.9");

  // Backspace tapped twice, then Ctrl+A and a character replacing it all,
  // every press arriving together with its release.
  for (int i = 0; i < 2; ++i) {
    queue.events.push_back({Kind::Key, GLFW_KEY_BACKSPACE, true});
    queue.events.push_back({Kind::Key, GLFW_KEY_BACKSPACE, false});
  }
  frames();
  EXPECT_EQ(app.server, "10.0.0");
  queue.events.push_back({Kind::Key, GLFW_KEY_LEFT_CONTROL, true});
  queue.events.push_back({Kind::Key, GLFW_KEY_A, true});
  queue.events.push_back({Kind::Key, GLFW_KEY_A, false});
  queue.events.push_back({Kind::Key, GLFW_KEY_LEFT_CONTROL, false});
  queue.events.push_back({Kind::Char, 0, false, 'h'});
  frames();
  EXPECT_EQ(app.server, "h");

  quick_click(centre_of(TraceItem::Kind::SmallButton, "Show"));
  EXPECT_TRUE(app.show_token);
  quick_click(centre_of(TraceItem::Kind::Button, "Connect"));
  EXPECT_NE(app.status->get().kind, ConnectionState::Kind::Disconnected);
  EXPECT_EQ(threads_started, 1);
  EXPECT_EQ(threads_started_in_frame, 0);
}

TEST_F(InputTest, LosingFocusReleasesWhatWasHeld) {
  queue.events.push_back({Kind::Key, GLFW_KEY_LEFT_CONTROL, true});
  queue.events.push_back({Kind::Button, 0, true});
  queue.events.push_back({Kind::Focus, 0, false});
  frames();
  EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
  EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
}

}  // namespace
}  // namespace ostrel
