// The window's colours and the frames its screens draw boxes with.
#pragma once

#include <cstdint>

namespace ostrel {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend constexpr bool operator==(Rgba, Rgba) = default;
};

namespace palette {
inline constexpr Rgba kBgWindow{14, 17, 23};
inline constexpr Rgba kCardFill{22, 27, 34};
inline constexpr Rgba kCardBorder{48, 54, 61};
inline constexpr Rgba kFieldFill{17, 24, 39};
inline constexpr Rgba kOutline{55, 65, 81};
inline constexpr Rgba kAccent{6, 182, 212};
inline constexpr Rgba kEmblemDark{15, 23, 42};
inline constexpr Rgba kCaption{139, 148, 158};
inline constexpr Rgba kSubtitle{100, 116, 139};
inline constexpr Rgba kValueText{200, 200, 210};
inline constexpr Rgba kWhite{255, 255, 255};
inline constexpr Rgba kOkGreen{34, 197, 94};
inline constexpr Rgba kBusyYellow{250, 204, 21};
inline constexpr Rgba kViolet{139, 92, 246};
inline constexpr Rgba kBlue{59, 130, 246};
inline constexpr Rgba kDangerRed{220, 38, 38};
inline constexpr Rgba kErrorText{248, 113, 113};
// A faint red tint: kDangerRed at 30/255 over whatever lies beneath.
inline constexpr Rgba kErrorTint{220, 38, 38, 30};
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
inline constexpr FrameStyle kPanelFrame{0, {}, palette::kBgWindow, 0, 8};
inline constexpr FrameStyle kCardFrame{1, palette::kCardBorder, palette::kCardFill, 10, 12};
inline constexpr FrameStyle kTileFrame{1, palette::kCardBorder, palette::kCardFill, 8, 8};
inline constexpr FrameStyle kErrorFrame{0, {}, palette::kErrorTint, 8, 8};
}  // namespace frames

}  // namespace ostrel
