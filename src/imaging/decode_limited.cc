/*
 * Decodes under the caller's limits while one shared byte counter makes large decodes wait their
 * turn. The limits are tested on the file's own size, then the decoder may shrink, and the lease
 * is taken for the resulting size before decode() runs. The lease leaves with the image, and its
 * destruction wakes the waiting decodes.
 */
#include "imaging/decode_limited.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "imaging/decoders.h"

namespace lumidra::imaging {
namespace {

struct Budget {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t in_use = 0;
};

Budget& budget() {
  static Budget b;
  return b;
}

}  // namespace

BudgetLease::BudgetLease(std::uint64_t bytes) : bytes_(bytes) {
  Budget& b = budget();
  std::unique_lock l(b.mu);
  // An idle budget admits a request of any size, or one above 1 GiB would wait forever. With 600
  // MiB in use, a request for 500 MiB waits and one for 400 MiB proceeds.
  b.cv.wait(l, [&] { return b.in_use == 0 || b.in_use + bytes <= kDecodeBudgetBytes; });
  b.in_use += bytes;
}

BudgetLease::~BudgetLease() {
  // Default-constructed and moved-from leases hold zero and have nothing to return.
  if (bytes_ == 0) return;
  Budget& b = budget();
  {
    std::lock_guard l(b.mu);
    b.in_use -= bytes_;
  }
  // Waiters need different amounts, so all are woken to test again; a single wake-up could reach
  // one that still does not fit.
  b.cv.notify_all();
}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    // Takes over this lease's old share and gives it back at the end of the block.
    BudgetLease dropped(std::move(*this));
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

Result<LeasedImage> decode_image_limited(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
  Result<detail::DecoderPtr> decoder = make_error("不支持的图片格式");
  switch (sniff_image_format(bytes)) {
    case ImageFormat::kPng: decoder = detail::open_png_decoder(bytes); break;
    case ImageFormat::kJpeg: decoder = detail::open_jpeg_decoder(bytes); break;
    case ImageFormat::kWebp: decoder = detail::open_webp_decoder(bytes); break;
    case ImageFormat::kBmp: decoder = detail::open_bmp_decoder(bytes); break;
    default: break;
  }
  if (!decoder.ok()) return decoder.error();
  const detail::ImageLayout& layout = (*decoder)->layout();
  if (layout.width > limits.max_side || layout.height > limits.max_side)
    return make_error("图片宽度或高度超过 " + std::to_string(limits.max_side) + " 像素上限（" +
                      std::to_string(layout.width) + "×" + std::to_string(layout.height) + "）");
  const std::uint64_t need = std::uint64_t{layout.width} * layout.height * layout.channels * (layout.bit_depth / 8);
  if (need > limits.max_bytes) return make_error("解码所需内存超过上限");
  // `layout` refers to the decoder's own layout, which shrink_towards may change, so the file's
  // size is copied first and `held` is computed afterwards.
  const std::uint32_t source_width = layout.width, source_height = layout.height;
  (*decoder)->shrink_towards(limits.shrink_to_longest_side);
  const std::uint64_t held = std::uint64_t{layout.width} * layout.height * layout.channels * (layout.bit_depth / 8);
  // Orientation swaps need a second buffer of the same size.
  LeasedImage out{Image{}, BudgetLease(held * 2)};
  Result<int> orientation = (*decoder)->orientation();
  // An orientation that cannot be read does not fail the decode here; the image stays as stored.
  const int turn = orientation.ok() ? *orientation : 1;
  LUMIDRA_TRY(Image image, (*decoder)->decode());
  out.image = apply_exif_orientation(std::move(image), turn);
  const bool turned = turn >= 5 && turn <= 8;  // a quarter turn swaps the sides
  out.source_width = turned ? source_height : source_width;
  out.source_height = turned ? source_width : source_height;
  return out;
}

}  // namespace lumidra::imaging
