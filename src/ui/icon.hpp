// The window icon: the emblem's shield and padlock on a rounded dark square.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel {

inline constexpr int kIconSize = 128;

// 128 x 128 RGBA bytes, rows from the top.
using IconRaster = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

IconRaster build_window_icon();

}  // namespace ostrel
