/*
 * Replays queued events into ImGui's input state, one state change per call. The held keys and
 * buttons live in the queue and are written out on every call, so a key stays down across frames
 * that bring no event.
 */
#include "ui/input.hpp"

#include <GLFW/glfw3.h>

namespace ostrel {

bool feed_input(InputQueue& queue, ImGuiIO& io) {
  using Kind = InputEvent::Kind;
  bool took_change = false, took_text = false;
  while (!queue.events.empty()) {
    const InputEvent event = queue.events.front();
    const bool change =
        event.kind == Kind::Key || event.kind == Kind::Button || event.kind == Kind::Focus;
    // Tested before the pop, so the event that must wait stays first. Characters a and b, then a
    // key press and its release, take three calls: both characters, the press, the release.
    if (took_change || (change && took_text)) break;
    queue.events.pop_front();
    switch (event.kind) {
      case Kind::Key:
        // GLFW reports unknown keys as -1; such an event is dropped but still uses up this call's
        // change.
        if (event.code >= 0 && event.code < static_cast<int>(queue.keys.size())) {
          queue.keys[event.code] = event.down;
        }
        break;
      case Kind::Button:
        if (event.code >= 0 && event.code < static_cast<int>(queue.buttons.size())) {
          queue.buttons[event.code] = event.down;
        }
        break;
      case Kind::Focus:
        io.AddFocusEvent(event.down);
        if (!event.down) {
          // Whatever is held while the focus is elsewhere is not ours.
          queue.keys.fill(false);
          queue.buttons.fill(false);
        }
        break;
      case Kind::Char: io.AddInputCharacter(event.character); break;
      case Kind::Scroll:
        // Added up, since several wheel steps can arrive in one call.
        io.MouseWheelH += event.dx;
        io.MouseWheel += event.dy;
        break;
    }
    (change ? took_change : took_text) = true;
  }
  for (std::size_t k = 0; k < queue.keys.size(); ++k) io.KeysDown[k] = queue.keys[k];
  for (std::size_t b = 0; b < queue.buttons.size(); ++b) io.MouseDown[b] = queue.buttons[b];
  // Derived from the replayed keys, so modifiers change in step with the queue.
  io.KeyCtrl = queue.keys[GLFW_KEY_LEFT_CONTROL] || queue.keys[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = queue.keys[GLFW_KEY_LEFT_SHIFT] || queue.keys[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = queue.keys[GLFW_KEY_LEFT_ALT] || queue.keys[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = queue.keys[GLFW_KEY_LEFT_SUPER] || queue.keys[GLFW_KEY_RIGHT_SUPER];
  return took_change || took_text;
}

}  // namespace ostrel
