#include "icon_files.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <zlib.h>

#include "ui/palette.hpp"

namespace ostrel {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Length, type, data and the CRC of type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

std::string hex(Rgba c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

}  // namespace

std::string icon_png(const IconRaster& raster) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, kIconSize);
  put_u32(header, kIconSize);
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  put_chunk(out, "IHDR", header);

  // Each row starts with filter type 0 (none).
  std::string rows;
  for (int y = 0; y < kIconSize; ++y) {
    rows.push_back('\0');
    rows.append(reinterpret_cast<const char*>(&raster[static_cast<std::size_t>(y) * kIconSize * 4]),
                kIconSize * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()), 9);
  packed.resize(packed_size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

std::string icon_svg() {
  const std::string dark = hex(palette::kEmblemDark);
  const std::string accent = hex(palette::kAccent);
  // The raster paints pixel (x, y) when the point (x, y) is inside a shape;
  // the half-pixel shift puts the shapes where the painted pixels are.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" "
         "viewBox=\"0 0 128 128\">\n"
         "  <rect width=\"128\" height=\"128\" rx=\"20\" fill=\"" +
         dark +
         "\"/>\n"
         "  <g transform=\"translate(0.5 0.5)\">\n"
         "    <polygon points=\"64,22.528 98.56,52.48 89.344,84.736 64,110.08 38.656,84.736 "
         "29.44,52.48\" fill=\"" +
         accent +
         "\"/>\n"
         "    <rect x=\"54.784\" y=\"73.5\" width=\"18.432\" height=\"15\" fill=\"" +
         dark +
         "\"/>\n"
         "    <path d=\"M 59.248 72.5824 A 4.752 4.752 0 0 1 68.752 72.5824\" fill=\"none\" "
         "stroke=\"" +
         dark +
         "\" stroke-width=\"7\"/>\n"
         "  </g>\n"
         "</svg>\n";
}

}  // namespace ostrel
