#pragma once
// The orientation tag (0x0112) of IFD0 in an EXIF block, read with bounds
// checks in both byte orders.

#include <cstdint>
#include <optional>
#include <span>

namespace lumidra::imaging {

// `block` is the TIFF structure, optionally preceded by "Exif\0\0". Returns
// the orientation 1-8, or nullopt when the block holds no usable orientation
// (damaged, absent, or a value outside 1-8): such images are shown as stored.
std::optional<int> exif_orientation(std::span<const std::uint8_t> block);

}  // namespace lumidra::imaging
