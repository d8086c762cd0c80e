#pragma once
// Decoding under a caller's own limits, for the media paths whose limits
// differ from decode_image_bounded's: data URLs and thumbnails (512 MiB),
// previews (16,000 px sides, 256 MiB). The header is checked before any pixel
// buffer exists, the EXIF orientation is applied, and every decode holds its
// share of one process-wide memory budget until the caller drops the result,
// so many large decodes at once wait for each other instead of exhausting
// memory.

#include <cstdint>
#include <span>

#include "common/result.h"
#include "imaging/image.h"

namespace lumidra::imaging {

struct DecodeLimits {
  std::uint32_t max_side = kMaxImageSide;
  std::uint64_t max_bytes = kMaxDecodedBytes;
  // When set, what the caller shrinks the image to (its longest side): a
  // JPEG at least twice that is decoded smaller by a power of two, never
  // below it. The limits above hold for the file's own size.
  std::uint32_t shrink_to_longest_side = 0;
};

// The share of the decode budget one decoded image holds.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(std::uint64_t bytes);
  ~BudgetLease();
  BudgetLease(BudgetLease&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

 private:
  std::uint64_t bytes_ = 0;
};

// 1 GiB shared by every decode through decode_image_limited; one decode
// larger than the whole budget waits until it runs alone.
inline constexpr std::uint64_t kDecodeBudgetBytes = 1'073'741'824;

struct LeasedImage {
  Image image;
  BudgetLease lease;
  // The file's own size, orientation applied: `image` is smaller after a
  // shrinking decode.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// PNG, JPEG, WebP and BMP by content. Errors carry the decoder's text with no
// prefix; an unsupported or unknown format is "不支持的图片格式".
Result<LeasedImage> decode_image_limited(std::span<const std::uint8_t> bytes, DecodeLimits limits);

}  // namespace lumidra::imaging
