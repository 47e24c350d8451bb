// The window's colours and the frames its screens draw boxes with.
#pragma once

#include <cstdint>

namespace ostrel {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend constexpr bool operator==(Rgba, Rgba) = default;
};

namespace palette {
inline constexpr Rgba bg_window{14, 17, 23};
inline constexpr Rgba card_fill{22, 27, 34};
inline constexpr Rgba card_border{48, 54, 61};
inline constexpr Rgba field_fill{17, 24, 39};
inline constexpr Rgba outline{55, 65, 81};
inline constexpr Rgba accent{6, 182, 212};
inline constexpr Rgba emblem_dark{15, 23, 42};
inline constexpr Rgba caption{139, 148, 158};
inline constexpr Rgba subtitle{100, 116, 139};
inline constexpr Rgba value_text{200, 200, 210};
inline constexpr Rgba white{255, 255, 255};
inline constexpr Rgba ok_green{34, 197, 94};
inline constexpr Rgba busy_yellow{250, 204, 21};
inline constexpr Rgba violet{139, 92, 246};
inline constexpr Rgba blue{59, 130, 246};
inline constexpr Rgba danger_red{220, 38, 38};
inline constexpr Rgba error_text{248, 113, 113};
// A faint red tint: danger_red at 30/255 over whatever lies beneath.
inline constexpr Rgba error_tint{220, 38, 38, 30};
}  // namespace palette

// Border (width 0: none), fill, corner radius and inner margin on all sides.
struct FrameStyle {
  float border_width = 0;
  Rgba border{};
  Rgba fill{};
  float rounding = 0;
  float margin = 0;
};

namespace frames {
inline constexpr FrameStyle panel_frame{0, {}, palette::bg_window, 0, 8};
inline constexpr FrameStyle card_frame{1, palette::card_border, palette::card_fill, 10, 12};
inline constexpr FrameStyle tile_frame{1, palette::card_border, palette::card_fill, 8, 8};
inline constexpr FrameStyle error_frame{0, {}, palette::error_tint, 8, 8};
}  // namespace frames

}  // namespace ostrel
