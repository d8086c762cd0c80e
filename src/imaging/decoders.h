#pragma once
// The per-format decoders behind decode_image_bounded. Opening a decoder reads
// the header only and checks the limits; error texts carry no prefix (the
// caller adds "读取图片失败：" / "读取图片方向失败：" / "解码图片失败：").

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "imaging/image.h"

namespace lumidra::imaging::detail {

struct ImageLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t bit_depth = 8;
};

// Sides within 16,384 and the decoded size within 256 MiB.
Status check_layout(const ImageLayout& layout);
// An empty image of that layout (the caller has run check_layout).
Image allocate_image(const ImageLayout& layout);

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  virtual const ImageLayout& layout() const = 0;
  // The EXIF orientation, 1 when the image carries none.
  virtual Result<int> orientation() = 0;
  virtual Result<Image> decode() = 0;
  // Before decode(): shrink while decoding by a power of two where the format
  // can, keeping the longest side at least `longest_side`; layout() then
  // tells the size decode() gives. Others keep their size.
  virtual void shrink_towards(std::uint32_t longest_side) { (void)longest_side; }
};

using DecoderPtr = std::unique_ptr<ImageDecoder>;

// `bytes` must outlive the decoder.
Result<DecoderPtr> open_png_decoder(std::span<const std::uint8_t> bytes);
Result<DecoderPtr> open_jpeg_decoder(std::span<const std::uint8_t> bytes);
Result<DecoderPtr> open_webp_decoder(std::span<const std::uint8_t> bytes);
Result<DecoderPtr> open_bmp_decoder(std::span<const std::uint8_t> bytes);

}  // namespace lumidra::imaging::detail
