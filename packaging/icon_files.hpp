// The window's icon as files for the desktop's icon theme: the raster of
// build_window_icon as a PNG, and the same figure drawn as SVG.
//
//   write_file("ostrel.png", icon_png(build_window_icon()));
//   write_file("ostrel.svg", icon_svg());
#pragma once

#include <string>

#include "ui/icon.hpp"

namespace ostrel {

// An 8-bit RGBA PNG of the raster, rows from the top, zlib-compressed.
std::string icon_png(const IconRaster& raster);

// The rounded square, shield and padlock of the icon, in the icon's own
// 128 x 128 pixel coordinates (pixel (x, y) covers x..x+1, y..y+1).
std::string icon_svg();

}  // namespace ostrel
