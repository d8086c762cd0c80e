#pragma once
// Encoders and pixel conversions for decoded images.
//
//   encode_png    the image's own layout and depth (8/16-bit L, LA, RGB,
//                 RGBA), fast deflate, adaptive row filters, no ICC / EXIF;
//                 the same pixels always give the same bytes.
//   encode_jpeg   baseline JFIF, standard Huffman tables, YCbCr 4:4:4, 8-bit;
//                 alpha dropped (not composited), grey written as 3 channels.
// Errors are the encoder's own text; callers add their message.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "imaging/image.h"

namespace lumidra::imaging {

Result<std::string> encode_png(const Image& image);
Result<std::string> encode_jpeg(const Image& image, int quality);

// 8-bit conversions (16-bit samples keep their high byte).
Image to_rgb8(const Image& image);
Image to_rgba8(const Image& image);

}  // namespace lumidra::imaging
