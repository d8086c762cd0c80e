#pragma once
// The preview files' lossless WebP: "RIFF" / "WEBP" / one "VP8L" chunk, no
// "VP8X" or metadata; alpha-is-used set, version 0; subtract-green then the
// predictor transform; no colour cache, no meta prefix codes.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace lumidra::imaging {

// `rgba` holds width × height × 4 bytes; sides 1..16384.
Result<std::string> encode_webp_lossless(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height);

// Width and height from a VP8L file's first 25 bytes; nullopt-like {0,0} when
// the header is not one.
struct WebpHeaderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool ok = false;
};
WebpHeaderSize read_webp_header_size(std::span<const std::uint8_t> head);

}  // namespace lumidra::imaging
