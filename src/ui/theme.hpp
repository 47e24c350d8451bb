// The window's look on Dear ImGui: fonts, style, colours, the emblem, and
// the per-frame drawing context the screens share.
//
//   ImGui::CreateContext();
//   Fonts fonts = load_fonts(scale);   // before the first frame
//   apply_theme(scale);
//   Ui ui{&fonts, scale};
//   ... ImGui::NewFrame(); WindowAction action = draw_frame(app, ui); ImGui::Render();
//   take_action(app, action);                                  // after the frame
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/palette.hpp"

namespace ostrel {

// Where the window finds its proportional typeface.
inline constexpr const char* kRegularFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kBoldFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Text size of everything that names no size of its own: text field contents
// and hints, the check box label, the small Show/Hide button.
inline constexpr int kDefaultTextSize = 13;

// Every text size the screens use, regular and bold, rasterised for the
// display's content scale. Sizes are logical pixels.
struct Fonts {
  static constexpr int kMaxSize = 24;
  std::array<ImFont*, kMaxSize + 1> regular{};
  std::array<ImFont*, kMaxSize + 1> bold{};
  // The default size whose '*' glyph (the toolkit's password mask) shows a
  // bullet, so hidden tokens read as dots.
  ImFont* password = nullptr;
  bool proportional = false;  // false: the TrueType files were missing

  // The nearest loaded size at or above `size`.
  ImFont* get(int size, bool is_bold) const;
};

// Adds the fonts to the current context's atlas and builds it.
Fonts load_fonts(float scale);

// Writes the palette and frame styles into the current style on top of the
// dark variant, scaled to the display.
void apply_theme(float scale);

ImU32 to_imgui(Rgba colour);

// What a screen drew, for tests and diagnostics: every label, button, field
// and box with its place and look.
struct TraceItem {
  enum class Kind {
    Label,
    Button,
    SmallButton,
    Field,
    CheckBox,
    Spinner,
    Emblem,
    Frame,
    Separator
  };
  Kind kind = Kind::Label;
  std::string text;  // label, button text, field contents, check box label
  std::string hint;
  int size = 0;
  bool bold = false;
  Rgba colour{};  // text colour; a button's or frame's fill
  bool enabled = true;
  bool password = false;  // fields: text shown as dots
  ImVec2 min{}, max{};
};

// The drawing context of one frame.
struct Ui {
  const Fonts* fonts = nullptr;
  float scale = 1.0f;
  // Wall clock in whole seconds since 1970, read once per frame.
  std::uint64_t now = 0;
  // Redraw wanted within this many seconds even without input.
  std::optional<double> redraw_within;
  std::vector<TraceItem>* trace = nullptr;

  float px(float logical) const { return logical * scale; }
  void request_redraw(double seconds);
  void record(TraceItem item);
};

// Reserves a 40 x 40 square at the cursor and paints the badge into it.
void paint_emblem(Ui& ui);

}  // namespace ostrel
