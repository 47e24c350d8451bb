// Input on its way from the window system to the toolkit.
//
// This toolkit version reads keys and buttons as "held now" at the start of a
// frame, so a press and release that arrive together (a quick tap, or several
// events queued while the machine is busy) would vanish: a click or a
// Backspace lost. Input is therefore queued as it arrives and handed over one
// key, button or focus change per frame, with runs of typed characters and
// wheel steps in between.
//
//   queue.events.push_back({InputEvent::Kind::Button, 0, true});  // callbacks
//   ImGui_ImplGlfw_NewFrame();
//   bool fed = feed_input(queue, ImGui::GetIO());                // every frame
//   ImGui::NewFrame();
#pragma once

#include <array>
#include <deque>

#include <imgui.h>

namespace ostrel {

// One input as the window system reported it. Key codes are the window
// system's (GLFW's), which index the toolkit's key table.
struct InputEvent {
  enum class Kind { Key, Button, Focus, Char, Scroll };
  Kind kind = Kind::Key;
  int code = 0;       // key (0..511) or mouse button (0..4)
  bool down = false;  // Key, Button: pressed; Focus: gained
  unsigned int character = 0;
  float dx = 0, dy = 0;
};

struct InputQueue {
  std::deque<InputEvent> events;
  std::array<bool, 512> keys{};  // held, as handed over so far
  std::array<bool, 5> buttons{};
};

// Hands the next queued input to the toolkit and writes the held keys,
// buttons and modifiers into io (replacing what a backend polled). Call after
// the backend's per-frame update, before NewFrame. True when it handed over
// anything: what that input does shows only in the frames after this one.
bool feed_input(InputQueue& queue, ImGuiIO& io);

}  // namespace ostrel
