/*
 * Finds the orientation in an EXIF block by walking its TIFF structure. The two byte-order letters
 * decide how TiffReader assembles numbers, the header points to the first directory, and its
 * 12-byte entries are scanned up to the first orientation tag. Multi-byte reads go through
 * TiffReader, which gives nullopt past the end, so a damaged offset or count ends the search.
 */
#include "imaging/exif.h"

#include <cstring>

namespace lumidra::imaging {
namespace {

class TiffReader {
 public:
  TiffReader(std::span<const std::uint8_t> data, bool little) : data_(data), little_(little) {}

  std::optional<std::uint16_t> u16(std::size_t offset) const {
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow.
    if (offset > data_.size() || data_.size() - offset < 2) return std::nullopt;
    const std::uint8_t* p = data_.data() + offset;
    return static_cast<std::uint16_t>(little_ ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]);
  }
  std::optional<std::uint32_t> u32(std::size_t offset) const {
    if (offset > data_.size() || data_.size() - offset < 4) return std::nullopt;
    const std::uint8_t* p = data_.data() + offset;
    std::uint32_t v = little_ ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                 std::uint32_t{p[3]} << 24)
                              : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                                 std::uint32_t{p[3]});
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool little_;
};

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

}  // namespace

std::optional<int> exif_orientation(std::span<const std::uint8_t> block) {
  static constexpr std::uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  // TIFF offsets count from the byte-order letters, so the prefix is cut off before any offset is
  // used.
  if (block.size() >= 6 && std::memcmp(block.data(), kExifPrefix, 6) == 0) block = block.subspan(6);
  if (block.size() < 8) return std::nullopt;
  bool little;
  if (block[0] == 'I' && block[1] == 'I')
    little = true;
  else if (block[0] == 'M' && block[1] == 'M')
    little = false;
  else
    return std::nullopt;
  TiffReader tiff(block, little);
  // An empty optional also compares unequal to 42, so a failed read is refused too.
  if (tiff.u16(2) != 42) return std::nullopt;
  auto ifd = tiff.u32(4);
  if (!ifd) return std::nullopt;
  auto count = tiff.u16(*ifd);
  if (!count) return std::nullopt;
  for (std::size_t i = 0; i < *count; ++i) {
    // The 2 skips the entry count. With the directory at 8, entry 1 starts at 8 + 2 + 12 = 22 and
    // its value at 30.
    std::size_t entry = std::size_t{*ifd} + 2 + i * 12;
    auto tag = tiff.u16(entry);
    auto type = tiff.u16(entry + 2);
    if (!tag || !type) return std::nullopt;
    if (*tag != kOrientationTag) continue;
    std::optional<std::uint32_t> value;
    // A short fills only the first two bytes of the value field. Big-endian 00 06 00 00 is 6 here,
    // but would be 393,216 if read as a long.
    if (*type == kTypeShort) {
      if (auto v = tiff.u16(entry + 8)) value = *v;
    } else if (*type == kTypeLong) {
      value = tiff.u32(entry + 8);
    }
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return static_cast<int>(*value);
  }
  return std::nullopt;
}

}  // namespace lumidra::imaging
