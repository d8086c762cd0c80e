// Hostile image bytes: decoding must refuse or succeed within its limits,
// never read out of bounds or crash.

#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = lumidra::imaging::decode_image_bounded(std::span<const std::uint8_t>(data, size));
  if (image.ok() && image->pixels.size() != image->row_bytes() * image->height) __builtin_trap();
  return 0;
}
