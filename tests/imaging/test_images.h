#pragma once
// Small image encoders for tests: PNG through libpng, BMP by hand, and a PNG
// made of a header only (for limit checks that must refuse before decoding).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumidra::imaging::test {

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = 2;  // PNG_COLOR_TYPE_RGB
  int bit_depth = 8;
  // Fills one row of raw PNG samples (big-endian for 16 bits).
  std::function<void(std::uint32_t y, std::vector<std::uint8_t>& row)> fill = {};
  std::vector<std::uint8_t> palette_rgb = {};  // for palette images
  std::vector<std::uint8_t> trns = {};       // tRNS entries for palette images
  std::string exif = {};                 // eXIf chunk (TIFF data)
  int compression_level = 1;
  bool interlaced = false;
};

std::string encode_png(const PngSpec& spec);

// Signature, IHDR and an empty IDAT: enough for the header to be read.
std::string png_header_only(std::uint32_t width, std::uint32_t height, int color_type = 2, int bit_depth = 8);

// A TIFF block holding only the orientation tag, with the "Exif\0\0" prefix
// when `with_prefix`.
std::string exif_block(int orientation, bool big_endian = true, bool with_prefix = false);

}  // namespace lumidra::imaging::test

namespace lumidra::imaging::test {

// A JPEG through libjpeg: colour (4:4:4, no subsampling) or grey, baseline or
// progressive; `fill` sets one row of samples.
struct JpegSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool grey = false;
  bool progressive = false;
  int quality = 75;
  std::function<void(std::uint32_t y, std::vector<std::uint8_t>& row)> fill = {};
};
std::string encode_jpeg(const JpegSpec& spec);

// An animated WebP (lossless) of RGBA frames, each `width` x `height`.
std::string encode_animated_webp(std::uint32_t width, std::uint32_t height,
                                 const std::vector<std::vector<std::uint8_t>>& frames);

}  // namespace lumidra::imaging::test
