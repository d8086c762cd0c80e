#pragma once
// Decoded raster images and the bounded decoder for untrusted image bytes.
//
// decode_image_bounded recognises PNG, JPEG, WebP and BMP by their leading
// bytes, checks width, height and memory from the header before any pixel
// buffer exists, and returns the image upright (EXIF orientation applied).
// Limits and refusals:
//   more than 40 MiB of input                 "图片超过 40 MiB 上限。"
//   empty input or no known format            "图片格式无法识别。"
//   a format without a decoder, bad header,
//   a side over 16,384 or more than 256 MiB
//   of decoded pixels                         "读取图片失败：{}"
//   more than 67,108,864 pixels               "图片超过 6400 万像素上限。"
//   unreadable metadata container             "读取图片方向失败：{}"
//   damaged pixel data                        "解码图片失败：{}"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumidra::imaging {

inline constexpr std::size_t kMaxImageInputBytes = 41'943'040;
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxDecodedBytes = 268'435'456;
inline constexpr std::uint64_t kMaxImagePixels = 67'108'864;

// Pixels as the format delivers them: 1 (grey), 2 (grey + alpha), 3 (RGB) or
// 4 (RGBA) channels of 8 or 16 bits; 16-bit samples in host byte order. Rows
// run top to bottom with no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 8;
  std::vector<std::uint8_t> pixels;

  std::size_t bytes_per_pixel() const { return std::size_t{channels} * (bit_depth / 8); }
  std::size_t row_bytes() const { return bytes_per_pixel() * width; }
};

enum class ImageFormat { kUnknown, kPng, kJpeg, kWebp, kBmp, kGif, kTiff, kIco, kAvif };

// By the leading bytes only.
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

Result<Image> decode_image_bounded(std::span<const std::uint8_t> bytes);
Result<Image> decode_image_bounded(std::string_view bytes);

// The same under a lower pixel ceiling of the caller's: an image of more than
// `max_pixels` is refused with `over_limit` before any pixel is decoded.
Result<Image> decode_image_bounded(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                   std::string_view over_limit);

// Turns an image stored with EXIF orientation `orientation` (1-8) upright;
// 5-8 swap width and height. Other values leave it as it is.
Image apply_exif_orientation(Image image, int orientation);

}  // namespace lumidra::imaging
