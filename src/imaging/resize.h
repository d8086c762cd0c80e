#pragma once
// Resampling of 8-bit images (1-4 channels) and the size arithmetic callers
// share.

#include <cstdint>

#include "imaging/image.h"

namespace lumidra::imaging {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The data-URL shrink: unchanged when the longest side is at most `longest`;
// else the box (⌊w·s⌋, ⌊h·s⌋) with s = longest / max in single precision (each
// side at least 1), the aspect kept inside it, sides rounded half away from
// zero and at least 1. 3000×2000 at 1024 gives 1023×682.
Size fit_longest_side(Size source, std::uint32_t longest);

// Fit into box×box, enlarging too: r = min(box/w, box/h), sides rounded half
// away from zero, at least 1. 100×50 into 1024 gives 1024×512.
Size fit_into_square(Size source, std::uint32_t box);

enum class Filter { kLanczos3, kTriangle, kArea };

// Separable resampling; the support widens with the reduction when shrinking.
// A same-size request returns a copy. 16-bit input is reduced to 8 bits first.
Image resize(const Image& image, Size to, Filter filter);

}  // namespace lumidra::imaging
