/*
 * Paints the window icon by testing each pixel against four shapes on a 128-unit grid. The shapes
 * are layered: square, shield, padlock body, shackle, and the last one containing the pixel sets
 * its colour.
 */
#include "ui/icon.hpp"

#include <cmath>
#include <cstdlib>

#include "ui/palette.hpp"

namespace ostrel {
namespace {

bool in_rounded_square(double x, double y) {
  const double dx = std::abs(x - 64), dy = std::abs(y - 64);
  // Only corners need the circle test, radius 20 (400 is its square): (0, 0) gives 800 and stays
  // outside. No outer bound is checked, so callers must keep to the raster.
  if (dx <= 44 || dy <= 44) return true;
  return (dx - 44) * (dx - 44) + (dy - 44) * (dy - 44) <= 400;
}

// The hexagon through (64, 22.528), (98.56, 52.48), (89.344, 84.736),
// (64, 110.08), (38.656, 84.736), (29.44, 52.48), scanned row by row.
bool in_shield(double x, double y) {
  if (y < 23 || y > 110) return false;
  double left, right;
  if (y <= 52) {
    // Half the width over the height of the top slope; both edges meet at x = 64.
    const double k = 34.56 / 29.952;
    left = 64 - k * (y - 22.528);
    right = 98.56 + k * (y - 52.48);
  } else if (y <= 84) {
    const double m = 9.216 / 32.256;
    left = 29.44 + m * (y - 52.48);
    right = 89.344 - m * (y - 84.736);
  } else {
    // Slope 1: at y = 110 only x = 64 remains.
    left = y - 46.08;
    right = 174.08 - y;
  }
  return left <= x && x < right;
}

bool in_padlock_body(double x, double y) { return y >= 74 && y <= 88 && std::abs(x - 64) <= 9.216; }

bool in_shackle(double x, double y) {
  if (y > 72) return false;
  // A ring from 1.252 to 8.252 around the centre, upper half only.
  const double d = std::hypot(x - 64, y - 72.5824);
  return std::abs(d - 4.752) <= 3.5;
}

}  // namespace

IconRaster build_window_icon() {
  IconRaster raster{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const Rgba* colour = nullptr;
      if (in_rounded_square(x, y)) colour = &palette::kEmblemDark;
      if (in_shield(x, y)) colour = &palette::kAccent;
      if (in_padlock_body(x, y)) colour = &palette::kEmblemDark;
      if (in_shackle(x, y)) colour = &palette::kEmblemDark;
      // Pixels outside every shape keep the zeroes of raster{}, so they are transparent.
      if (colour == nullptr) continue;
      std::uint8_t* pixel = &raster[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      pixel[0] = colour->r;
      pixel[1] = colour->g;
      pixel[2] = colour->b;
      pixel[3] = 255;
    }
  }
  return raster;
}

}  // namespace ostrel
