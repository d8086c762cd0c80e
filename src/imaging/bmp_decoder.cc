// Windows bitmaps: core (12-byte) and info (40/52/56/108/124-byte) headers;
// 1/4/8-bit palettes, RLE8 and RLE4, 16/24/32-bit with or without bit fields.
// Every read is bounds-checked against the input.

#include <bit>
#include <climits>
#include <cstring>

#include "imaging/decoders.h"

namespace lumidra::imaging::detail {
namespace {

// Decodes a bitmap held in memory into 8-bit RGB, or RGBA when the file has an alpha mask.
// open_bmp_decoder runs open(), which validates the headers and prepares either the palette or the
// channel masks, and has the layout checked before decode() allocates an image. decode() then
// walks fixed-size rows through pixel_at() and put(), or hands run-length data to decode_rle().
// The input is viewed, not copied, so it must outlive the decoder. Compression codes come straight
// from the file, and open() rejects those not listed here.
enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

// One colour field of a 16- or 32-bit pixel. Mask 0x03E0 gives shift 5 and bits 5; bits is the
// field's width as long as the mask has no gaps.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  static Channel of(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    // A zero mask has no lowest set bit, and shifting by the resulting 32 would be undefined. It
    // keeps bits at 0, for which scale() returns 0.
    if (mask != 0) {
      c.shift = std::countr_zero(mask);
      c.bits = std::popcount(mask >> c.shift);
    }
    return c;
  }
  // Stretches narrow fields to the full range and cuts wide ones to their top 8 bits. With 5 bits,
  // 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131; with 10 bits, 1023 becomes 1023 >> 2 = 255.
  std::uint8_t scale(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));
  }
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// open() must succeed before layout() or decode() is used, since both depend on the fields it
// fills.
class BmpDecoder final : public ImageDecoder {
 public:
  explicit BmpDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Status open() {
    // Covers the 14-byte file header and the 4-byte size of the header that follows. The offsets
    // below count from the start of the file.
    if (bytes_.size() < 18) return make_error("BMP 文件头不完整");
    pixel_offset_ = u32(10);
    std::uint32_t dib = u32(14);
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t palette_entry = 4;
    // The core header has unsigned 16-bit dimensions, 3-byte palette entries and no compression or
    // colour count, so those two members keep their defaults.
    if (dib == 12) {
      if (bytes_.size() < 26) return make_error("BMP 文件头不完整");
      width = u16(18);
      height = u16(20);
      bpp_ = u16(24);
      palette_entry = 3;
    } else if (dib == 40 || dib == 52 || dib == 56 || dib == 108 || dib == 124) {
      if (bytes_.size() < 14 + std::size_t{dib}) return make_error("BMP 文件头不完整");
      width = static_cast<std::int32_t>(u32(18));
      std::int32_t h = static_cast<std::int32_t>(u32(22));
      if (h == INT_MIN) return make_error("BMP 尺寸无效");
      // A negative height means that the top row is stored first.
      top_down_ = h < 0;
      height = h < 0 ? -std::int64_t{h} : h;
      bpp_ = u16(28);
      compression_ = u32(30);
      colors_used_ = u32(46);
    } else {
      return make_error("不支持的 BMP 文件头（" + std::to_string(dib) + " 字节）");
    }
    if (width <= 0 || height <= 0) return make_error("BMP 尺寸无效");
    layout_.width = static_cast<std::uint32_t>(std::min<std::int64_t>(width, UINT32_MAX));
    layout_.height = static_cast<std::uint32_t>(std::min<std::int64_t>(height, UINT32_MAX));
    layout_.bit_depth = 8;
    layout_.channels = 3;

    bool valid = false;
    switch (compression_) {
      case kRgb:
        valid = bpp_ == 1 || bpp_ == 4 || bpp_ == 8 || bpp_ == 16 || bpp_ == 24 || bpp_ == 32;
        break;
      case kRle8:
        // decode_rle() places lines from the bottom up only, so a top-down file with run-length
        // data is refused.
        valid = bpp_ == 8 && !top_down_;
        break;
      case kRle4:
        valid = bpp_ == 4 && !top_down_;
        break;
      case kBitFields:
      case kAlphaBitFields:
        valid = (bpp_ == 16 || bpp_ == 32) && dib >= 40;
        break;
      default:
        break;
    }
    if (!valid)
      return make_error("不支持的 BMP 格式（" + std::to_string(bpp_) + " 位，压缩方式 " +
                        std::to_string(compression_) + "）");

    std::size_t after_header = 14 + std::size_t{dib};
    if (compression_ == kBitFields || compression_ == kAlphaBitFields) {
      bool with_alpha = compression_ == kAlphaBitFields || dib >= 56;
      // The masks start at 54 in either case: right after a 40-byte header (14 + 40), or inside a
      // longer one at the same place.
      std::size_t masks_end = 54 + (with_alpha ? 16 : 12);
      if (bytes_.size() < masks_end) return make_error("BMP 位域不完整");
      red_ = Channel::of(u32(54));
      green_ = Channel::of(u32(58));
      blue_ = Channel::of(u32(62));
      if (with_alpha) alpha_ = Channel::of(u32(66));
      if (dib == 40) after_header = masks_end;
      // An alpha mask of zero leaves the image at three channels.
      if (alpha_.mask != 0) layout_.channels = 4;
    } else if (bpp_ == 16) {
      // Without explicit masks, 16-bit pixels hold 5 bits per colour and the top bit is ignored.
      red_ = Channel::of(0x7C00);
      green_ = Channel::of(0x03E0);
      blue_ = Channel::of(0x001F);
    } else if (bpp_ == 32) {
      // The top byte is ignored here: alpha_ stays empty, so the image is opaque.
      red_ = Channel::of(0x00FF0000);
      green_ = Channel::of(0x0000FF00);
      blue_ = Channel::of(0x000000FF);
    }

    if (bpp_ <= 8) {
      // Zero in the file stands for the full palette, 256 entries at 8 bits. The cap below stops a
      // huge count from enlarging the palette.
      std::uint32_t count = colors_used_ != 0 ? colors_used_ : (1u << bpp_);
      count = std::min<std::uint32_t>(count, 1u << bpp_);
      // The palette ends where the pixels begin; writers often store fewer
      // entries than the bit depth allows.
      std::size_t end = pixel_offset_ >= after_header && pixel_offset_ <= bytes_.size() ? pixel_offset_ : bytes_.size();
      // With a 40-byte header and pixels at offset 70, (70 - 54) / 4 leaves 4 entries, even if
      // 4-bit pixels could address 16. A pixel offset inside the headers or past the input is not
      // used as the palette's end.
      std::size_t available = end > after_header ? (end - after_header) / palette_entry : 0;
      count = static_cast<std::uint32_t>(std::min<std::size_t>(count, available));
      if (count == 0) return make_error("BMP 调色板不完整");
      palette_.resize(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes_.data() + after_header + std::size_t{i} * palette_entry;
        // Entries are stored as blue, green, red.
        palette_[i] = Rgb{p[2], p[1], p[0]};
      }
    }
    return ok_status();
  }

  const ImageLayout& layout() const override { return layout_; }
  Result<int> orientation() override { return 1; }

  Result<Image> decode() override {
    Image image = allocate_image(layout_);
    // Also keeps the unsigned subtraction in the stride check from wrapping.
    if (pixel_offset_ > bytes_.size()) return make_error("BMP 像素数据不完整");
    if (compression_ == kRle8 || compression_ == kRle4) {
      decode_rle(image);
      return image;
    }
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 = 16
    // bytes. The 64-bit type holds the product for large widths, and the result is at least 4, so
    // dividing by it is fine.
    std::uint64_t stride = (std::uint64_t{layout_.width} * bpp_ + 31) / 32 * 4;
    // Dividing avoids a stride times height product that could overflow. Once this holds, the loop
    // can read each row without further checks.
    if ((bytes_.size() - pixel_offset_) / stride < layout_.height) return make_error("BMP 像素数据不完整");
    for (std::uint32_t row = 0; row < layout_.height; ++row) {
      // In a bottom-up file of height 3, stored row 0 becomes image row 2.
      std::uint32_t y = top_down_ ? row : layout_.height - 1 - row;
      const std::uint8_t* src = bytes_.data() + pixel_offset_ + row * stride;
      std::uint8_t* dst = image.pixels.data() + std::size_t{y} * image.row_bytes();
      for (std::uint32_t x = 0; x < layout_.width; ++x) put(dst, x, pixel_at(src, x));
    }
    return image;
  }

 private:
  struct Pixel {
    Rgb rgb;
    std::uint8_t alpha = 255;
  };

  // Neither this nor u32() checks bounds; open() tests the input size before it reads a field.
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t{bytes_[at]} | std::uint32_t{bytes_[at + 1]} << 8 | std::uint32_t{bytes_[at + 2]} << 16 |
           std::uint32_t{bytes_[at + 3]} << 24;
  }

  // The palette may hold fewer entries than a pixel can address; indices beyond it give black.
  Rgb color(std::uint32_t index) const { return index < palette_.size() ? palette_[index] : Rgb{}; }

  Pixel pixel_at(const std::uint8_t* row, std::uint32_t x) const {
    switch (bpp_) {
      case 1:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 7 - 2 = 5.
        return {color((row[x / 8] >> (7 - x % 8)) & 1)};
      case 4:
        // The high half of the byte is the left pixel.
        return {color((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F)};
      case 8:
        return {color(row[x])};
      case 24:
        return {Rgb{row[x * 3 + 2], row[x * 3 + 1], row[x * 3]}};
      case 16: {
        std::uint32_t v = row[x * 2] | (row[x * 2 + 1] << 8);
        return from_fields(v);
      }
      // Only 32-bit pixels get here, as open() accepts no other depth.
      default: {
        const std::uint8_t* p = row + std::size_t{x} * 4;
        std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[3]} << 24;
        return from_fields(v);
      }
    }
  }

  Pixel from_fields(std::uint32_t v) const {
    Pixel p{Rgb{red_.scale(v), green_.scale(v), blue_.scale(v)}};
    // Without an alpha mask the pixel keeps its default of 255.
    if (alpha_.mask != 0) p.alpha = alpha_.scale(v);
    return p;
  }

  void put(std::uint8_t* row, std::uint32_t x, const Pixel& p) const {
    std::uint8_t* out = row + std::size_t{x} * layout_.channels;
    out[0] = p.rgb.r;
    out[1] = p.rgb.g;
    out[2] = p.rgb.b;
    if (layout_.channels == 4) out[3] = p.alpha;
  }

  // Runs and literal groups, bottom row first. Pixels that the stream never
  // sets stay black; data past the end of a row or of the image is dropped.
  void decode_rle(Image& image) const {
    const bool four = compression_ == kRle4;
    std::size_t at = pixel_offset_;
    // Positions can run far past the image edges, as set() and the delta code keep adding to them;
    // 64 bits keep them from wrapping back into the image.
    std::uint64_t x = 0;
    std::uint64_t line = 0;  // from the bottom
    // Moves x on even when nothing is drawn, so surplus pixels do not spill into the next line.
    auto set = [&](std::uint32_t index) {
      if (x < layout_.width && line < layout_.height) {
        std::uint8_t* row = image.pixels.data() + std::size_t{layout_.height - 1 - line} * image.row_bytes();
        put(row, static_cast<std::uint32_t>(x), Pixel{color(index)});
      }
      ++x;
    };
    // Each pass needs a two-byte code and moves at least that far, so the loop ends on any input.
    while (at + 1 < bytes_.size() && line < layout_.height) {
      std::uint8_t count = bytes_[at];
      std::uint8_t value = bytes_[at + 1];
      at += 2;
      if (count > 0) {
        // In RLE4 a run alternates both halves of the value: count 5 with 0x3A gives 3, A, 3, A,
        // 3.
        for (std::uint32_t i = 0; i < count; ++i) set(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
        continue;
      }
      // A count of zero marks an escape: 0 ends the line, 1 ends the image, 2 moves the position
      // by two further bytes, and from 3 on the value is the number of literal pixels.
      if (value == 0) {
        x = 0;
        ++line;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (at + 1 >= bytes_.size()) break;
        x += bytes_[at];
        line += bytes_[at + 1];
        at += 2;
      } else {
        std::size_t data_bytes = four ? (std::size_t{value} + 1) / 2 : value;
        // The loop condition keeps at within the input here, so the subtraction cannot wrap. A
        // group that is cut short is dropped whole, and the pixels set so far are kept.
        if (bytes_.size() - at < data_bytes) break;
        for (std::uint32_t i = 0; i < value; ++i) {
          std::uint8_t byte = bytes_[at + (four ? i / 2 : i)];
          set(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
        }
        // Literal groups are padded to an even length: 5 RLE4 pixels take 3 bytes and advance by
        // 4. If the padding byte is missing at the end, the loop condition stops.
        at += (data_bytes + 1) & ~std::size_t{1};
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  ImageLayout layout_;
  std::uint32_t pixel_offset_ = 0;
  std::uint16_t bpp_ = 0;
  std::uint32_t compression_ = kRgb;
  std::uint32_t colors_used_ = 0;
  bool top_down_ = false;
  // Filled for 16- and 32-bit files only; palette_ is filled for depths up to 8.
  Channel red_, green_, blue_, alpha_;
  std::vector<Rgb> palette_;
};

}  // namespace

Result<DecoderPtr> open_bmp_decoder(std::span<const std::uint8_t> bytes) {
  auto decoder = std::make_unique<BmpDecoder>(bytes);
  LUMIDRA_CHECK(decoder->open());
  LUMIDRA_CHECK(check_layout(decoder->layout()));
  return DecoderPtr(std::move(decoder));
}

}  // namespace lumidra::imaging::detail
