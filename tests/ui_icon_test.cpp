/*
 * Checks the window icon in its three forms: raster, PNG and SVG. The first tests sample the
 * raster from build_window_icon() at chosen points, then scan it whole for half-transparent
 * pixels. The PNG test walks the encoded chunks, inflates the joined image data and compares it
 * with that same raster, so the file and the window cannot drift apart. The SVG test looks for
 * exact pieces of text, so a change of shape or colour must be made there too.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "icon_files.hpp"
#include "ui/icon.hpp"
#include "ui/palette.hpp"

namespace ostrel {
namespace {

// Rows run top to bottom with four bytes a pixel: (5, 5) at width 128 starts at byte (5 * 128 + 5)
// * 4 = 2580. Nothing checks the range, so x and y must lie within 0..kIconSize-1.
Rgba pixel(const IconRaster& raster, int x, int y) {
  const std::uint8_t* p = &raster[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba kTransparent{0, 0, 0, 0};

// Points come in pairs on both sides of an edge. The SVG's shield tip at 22.528 falls between rows
// 22 and 23; its corner radius of 20 leaves out (5, 5), 21.2 from (20, 20), and takes in (6, 6),
// 19.8 away.
TEST(WindowIcon, LayersAtTheirPlaces) {
  const IconRaster icon = build_window_icon();
  const struct {
    int x, y;
    Rgba colour;
    const char* what;
  } cases[] = {
      {5, 5, kTransparent, "outside the rounded corner"},
      {6, 6, palette::kEmblemDark, "inside the rounded corner"},
      {0, 0, kTransparent, "top left corner"},
      {127, 0, kTransparent, "top right corner"},
      {0, 127, kTransparent, "bottom left corner"},
      {127, 127, kTransparent, "bottom right corner"},
      {0, 64, palette::kEmblemDark, "middle of the left edge"},
      {64, 0, palette::kEmblemDark, "middle of the top edge"},
      {64, 22, palette::kEmblemDark, "above the shield's tip"},
      {64, 23, palette::kAccent, "shield's top row"},
      {30, 52, palette::kAccent, "shield's left corner"},
      {28, 52, palette::kEmblemDark, "left of the shield"},
      {64, 64, palette::kAccent, "shield"},
      {64, 70, palette::kEmblemDark, "shackle"},
      {64, 72, palette::kAccent, "gap inside the shackle"},
      {64, 80, palette::kEmblemDark, "padlock body"},
      {55, 80, palette::kEmblemDark, "body's left column"},
      {54, 80, palette::kAccent, "shield left of the body"},
      {73, 88, palette::kEmblemDark, "body's bottom right"},
      {64, 89, palette::kAccent, "shield below the body"},
      {64, 110, palette::kAccent, "shield's bottom row"},
      {64, 112, palette::kEmblemDark, "below the shield's tip"},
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
        // The colour bytes must be zero as well, not just the alpha.
        EXPECT_EQ(p, kTransparent);
      } else {
        EXPECT_EQ(p.a, 255);
      }
    }
  }
}

// Big-endian, as PNG stores its numbers. The unsigned cast stops bytes from 0x80 up from
// sign-extending, and at() throws on a cut-off file.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The installed PNG, read back with zlib's own inflate: every chunk's CRC
// holds, and the pixels are the window's raster byte for byte.
TEST(IconFiles, PngHoldsTheWindowIconExactly) {
  const IconRaster icon = build_window_icon();
  const std::string png = icon_png(icon);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  std::string header, data, last;
  for (std::size_t at = 8; at < png.size();) {
    const std::uint32_t length = read_u32(png, at);
    // Length, type and CRC take 12 bytes around the body.
    ASSERT_LE(at + 12 + length, png.size());
    const std::string type = png.substr(at + 4, 4);
    const std::string body = png.substr(at + 8, length);
    const std::string typed = type + body;
    // The CRC covers type and body but not the length.
    EXPECT_EQ(read_u32(png, at + 8 + length), crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                    static_cast<uInt>(typed.size())))
        << type;
    if (type == "IHDR") header = body;
    if (type == "IDAT") data += body;
    last = type;
    at += 12 + length;
  }
  EXPECT_EQ(last, "IEND");
  ASSERT_EQ(header.size(), 13u);
  EXPECT_EQ(read_u32(header, 0), 128u);
  EXPECT_EQ(read_u32(header, 4), 128u);
  // The explicit 5 keeps the zero bytes, where a plain literal would end.
  EXPECT_EQ(header.substr(8), std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA

  // One byte more than the 65664 expected, so that slightly too much data shows up in size.
  std::string rows(128 * (1 + 128 * 4) + 1, '\0');
  uLongf size = rows.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                       reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())),
            Z_OK);
  ASSERT_EQ(size, 128u * (1 + 128 * 4));
  for (int y = 0; y < kIconSize; ++y) {
    const char* row = &rows[static_cast<std::size_t>(y) * (1 + 128 * 4)];
    ASSERT_EQ(row[0], 0) << "row " << y << " is filtered";
    ASSERT_EQ(std::memcmp(row + 1, &icon[static_cast<std::size_t>(y) * 128 * 4], 128 * 4), 0)
        << "row " << y;
  }
}

TEST(IconFiles, SvgDrawsTheSameFigure) {
  const std::string svg = icon_svg();
  for (const char* part : {
           "viewBox=\"0 0 128 128\"",
           "rx=\"20\" fill=\"#0f172a\"",  // the rounded square in emblem_dark
           "points=\"64,22.528 98.56,52.48 89.344,84.736 64,110.08 38.656,84.736 29.44,52.48\" "
           "fill=\"#06b6d4\"",  // the shield in accent
       }) {
    EXPECT_NE(svg.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace ostrel
