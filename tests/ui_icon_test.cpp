#include <gtest/gtest.h>

#include "ui/icon.hpp"
#include "ui/palette.hpp"

namespace ostrel {
namespace {

Rgba pixel(const IconRaster& raster, int x, int y) {
  const std::uint8_t* p = &raster[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba kTransparent{0, 0, 0, 0};

TEST(WindowIcon, LayersAtTheirPlaces) {
  const IconRaster icon = build_window_icon();
  const struct {
    int x, y;
    Rgba colour;
    const char* what;
  } cases[] = {
      {5, 5, kTransparent, "outside the rounded corner"},
      {6, 6, palette::emblem_dark, "inside the rounded corner"},
      {0, 0, kTransparent, "top left corner"},
      {127, 0, kTransparent, "top right corner"},
      {0, 127, kTransparent, "bottom left corner"},
      {127, 127, kTransparent, "bottom right corner"},
      {0, 64, palette::emblem_dark, "middle of the left edge"},
      {64, 0, palette::emblem_dark, "middle of the top edge"},
      {64, 22, palette::emblem_dark, "above the shield's tip"},
      {64, 23, palette::accent, "shield's top row"},
      {30, 52, palette::accent, "shield's left corner"},
      {28, 52, palette::emblem_dark, "left of the shield"},
      {64, 64, palette::accent, "shield"},
      {64, 70, palette::emblem_dark, "shackle"},
      {64, 72, palette::accent, "gap inside the shackle"},
      {64, 80, palette::emblem_dark, "padlock body"},
      {55, 80, palette::emblem_dark, "body's left column"},
      {54, 80, palette::accent, "shield left of the body"},
      {73, 88, palette::emblem_dark, "body's bottom right"},
      {64, 89, palette::accent, "shield below the body"},
      {64, 110, palette::accent, "shield's bottom row"},
      {64, 112, palette::emblem_dark, "below the shield's tip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pixel(icon, c.x, c.y), c.colour) << "(" << c.x << ", " << c.y << ")";
  }
}

TEST(WindowIcon, EveryPixelIsOpaqueOrFullyTransparent) {
  const IconRaster icon = build_window_icon();
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const Rgba p = pixel(icon, x, y);
      if (p.a == 0) {
        EXPECT_EQ(p, kTransparent);
      } else {
        EXPECT_EQ(p.a, 255);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
