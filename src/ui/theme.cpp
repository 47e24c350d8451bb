#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unistd.h>

namespace ostrel {
namespace {

constexpr int kRegularSizes[] = {kDefaultTextSize, 9, 10, 11, 12, 14};
constexpr int kBoldSizes[] = {13, 16, 20, 24};

// Latin with its extensions, Greek, Cyrillic, punctuation (the em dash of
// join errors, the bullet), arrows, box and geometric shapes (the status
// dot) and the replacement character: enough for server messages and place
// names without growing the atlas much.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0,
    0x20CF, 0x2190, 0x21FF, 0x2500, 0x25FF, 0xFFFD, 0xFFFD, 0,
};

constexpr ImWchar kPasswordMask = '*';
constexpr ImWchar kBullet = 0x2022;

ImVec4 to_vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

ImFont* add_font(ImFontAtlas& atlas, const char* path, bool have_file, int size, float scale) {
  const float pixels = std::round(static_cast<float>(size) * scale);
  if (have_file) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    return atlas.AddFontFromFileTTF(path, pixels, &config, kGlyphRanges);
  }
  // The built-in bitmap font, stretched: readable, if not pretty.
  ImFontConfig config;
  config.SizePixels = pixels;
  return atlas.AddFontDefault(&config);
}

}  // namespace

ImU32 to_imgui(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImFont* Fonts::get(int size, bool is_bold) const {
  const auto& table = is_bold ? bold : regular;
  for (int s = std::clamp(size, 0, kMaxSize); s <= kMaxSize; ++s) {
    if (table[s] != nullptr) return table[s];
  }
  for (int s = std::clamp(size, 0, kMaxSize); s >= 0; --s) {
    if (table[s] != nullptr) return table[s];
  }
  return ImGui::GetFont();
}

Fonts load_fonts(float scale) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  Fonts fonts;
  const bool have_regular = ::access(kRegularFontPath, R_OK) == 0;
  const bool have_bold = ::access(kBoldFontPath, R_OK) == 0;
  fonts.proportional = have_regular && have_bold;
  // The first font added is the toolkit's default.
  for (int size : kRegularSizes) {
    fonts.regular[size] = add_font(atlas, kRegularFontPath, have_regular, size, scale);
  }
  for (int size : kBoldSizes) {
    fonts.bold[size] = add_font(atlas, kBoldFontPath, have_bold, size, scale);
  }
  fonts.password = add_font(atlas, kRegularFontPath, have_regular, kDefaultTextSize, scale);
  atlas.Build();
  if (have_regular && fonts.password->FindGlyphNoFallback(kBullet) != nullptr) {
    fonts.password->AddRemapChar(kPasswordMask, kBullet);
  }
  return fonts;
}

void apply_theme(float scale) {
  ImGuiStyle style = ImGui::GetStyle();
  // The palette is made for a dark background, whatever the desktop prefers.
  ImGui::StyleColorsDark(&style);
  ImVec4* colours = style.Colors;

  // Non-interactive surfaces.
  colours[ImGuiCol_PopupBg] = to_vec4(palette::kCardFill);
  colours[ImGuiCol_ChildBg] = to_vec4(palette::kCardFill);
  colours[ImGuiCol_WindowBg] = to_vec4(palette::kBgWindow);

  // Widgets: rounded, outlined at rest; the hovered and focused outline
  // (1.5 pixels of accent) has no style slot here and is drawn by the
  // screens over the widget.
  style.FrameRounding = 8;
  style.GrabRounding = 8;
  style.PopupRounding = 8;
  style.ChildRounding = 8;
  style.TabRounding = 8;
  style.FrameBorderSize = 1.0f;
  colours[ImGuiCol_Border] = to_vec4(palette::kOutline);

  // Text fields and check boxes sit on field_fill in every state.
  colours[ImGuiCol_FrameBg] = to_vec4(palette::kFieldFill);
  colours[ImGuiCol_FrameBgHovered] = to_vec4(palette::kFieldFill);
  colours[ImGuiCol_FrameBgActive] = to_vec4(palette::kFieldFill);

  style.WindowRounding = 12;
  style.ItemSpacing = ImVec2(6, 5);
  // Space between a button's border and its text. Text fields and check
  // boxes set their own inner margins where they are drawn, and every
  // interactive element is made at least 32 high there.
  style.FramePadding = ImVec2(12, 6);

  style.ScaleAllSizes(scale);
  ImGui::GetStyle() = style;
}

void Ui::request_redraw(double seconds) {
  if (!redraw_within || seconds < *redraw_within) redraw_within = seconds;
}

void Ui::record(TraceItem item) {
  if (trace != nullptr) trace->push_back(std::move(item));
}

void paint_emblem(Ui& ui) {
  const float side = ui.px(40);
  ImGui::Dummy(ImVec2(side, side));
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ui.record({TraceItem::Kind::Emblem, {}, {}, 0, false, palette::kEmblemDark, true, false, min, max});

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float s = ui.scale;
  const float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  const auto at = [&](float dx, float dy) { return ImVec2(cx + dx * s, cy + dy * s); };

  draw->AddRectFilled(at(-20, -20), at(20, 20), to_imgui(palette::kEmblemDark), 10 * s);
  // The border lies just outside the square's edge.
  const float border = 1.5f * s;
  draw->AddRect(ImVec2(cx - 20 * s - border / 2, cy - 20 * s - border / 2),
                ImVec2(cx + 20 * s + border / 2, cy + 20 * s + border / 2),
                to_imgui(palette::kAccent), 10 * s + border / 2, 0, border);

  const ImVec2 shield[] = {at(0, -11.52f), at(9.6f, -3.2f),   at(7.04f, 5.76f),
                           at(0, 12.8f),   at(-7.04f, 5.76f), at(-9.6f, -3.2f)};
  draw->AddConvexPolyFilled(shield, 6, to_imgui(palette::kAccent));

  draw->AddRectFilled(at(-2.464f, 1.04f), at(2.464f, 4.912f), to_imgui(palette::kEmblemDark), 2 * s);

  constexpr float pi = std::numbers::pi_v<float>;
  const auto on_ring = [&](float angle) {
    return at(1.76f * std::cos(angle), 1.0752f + 1.76f * std::sin(angle));
  };
  for (int i = 1; i <= 12; ++i) {
    draw->AddLine(on_ring(pi + (i - 1) * pi / 12), on_ring(pi + i * pi / 12),
                  to_imgui(palette::kEmblemDark), 1.5f * s);
  }
}

}  // namespace ostrel
