/*
 * Turns image bytes into an upright raster image. The leading bytes choose a decoder, whose header
 * size is checked against the pixel limit; the orientation is read next, and only then are the
 * pixels decoded and turned. The first step that fails ends the call with its own error. The
 * shorter overloads forward to the one that takes a pixel limit, and the two detail helpers supply
 * a layout check and a matching pixel buffer.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/decoders.h"
#include "imaging/image.h"

namespace lumidra::imaging {

namespace detail {

Status check_layout(const ImageLayout& layout) {
  if (layout.width == 0 || layout.height == 0) return make_error("图片宽度或高度为 0");
  if (layout.width > kMaxImageSide || layout.height > kMaxImageSide)
    return make_error("图片宽度或高度超过 16384 像素上限（" + std::to_string(layout.width) + "×" +
                      std::to_string(layout.height) + "）");
  // The 64-bit first factor keeps the product from overflowing, as the sides are already capped. A
  // size equal to the limit passes: 8192×8192 with four 8-bit channels is exactly 268,435,456
  // bytes, while 16384×16384 of the same is four times that and is refused.
  std::uint64_t bytes = std::uint64_t{layout.width} * layout.height * layout.channels * (layout.bit_depth / 8);
  if (bytes > kMaxDecodedBytes) return make_error("解码所需内存超过 256 MiB 上限");
  return ok_status();
}

Image allocate_image(const ImageLayout& layout) {
  Image image;
  image.width = layout.width;
  image.height = layout.height;
  image.channels = layout.channels;
  image.bit_depth = layout.bit_depth;
  // row_bytes() is computed from the fields set above, so they must be filled in before the
  // resize, which also zeroes the pixels.
  image.pixels.resize(image.row_bytes() * image.height);
  return image;
}

}  // namespace detail

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  // The length test comes first, so input too short for the prefix gives false and memcmp never
  // reads past the end.
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

const char* unsupported_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kGif:
      return "GIF";
    case ImageFormat::kTiff:
      return "TIFF";
    case ImageFormat::kIco:
      return "ICO";
    case ImageFormat::kAvif:
      return "AVIF";
    default:
      // Null lets the caller keep the error it already holds.
      return nullptr;
  }
}

}  // namespace

ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::kPng;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageFormat::kJpeg;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so the two tags are compared separately.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return ImageFormat::kWebp;
  if (starts_with(bytes, "BM"sv)) return ImageFormat::kBmp;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageFormat::kGif;
  // The sv suffix keeps the embedded zero bytes in the prefix length; a plain C string would stop
  // at the first one, and the ICO prefix below would be empty and match everything.
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return ImageFormat::kTiff;
  if (starts_with(bytes, "\0\0\1\0"sv)) return ImageFormat::kIco;
  if (starts_with(bytes, "ftypavif"sv, 4) || starts_with(bytes, "ftypavis"sv, 4)) return ImageFormat::kAvif;
  return ImageFormat::kUnknown;
}

Image apply_exif_orientation(Image image, int orientation) {
  // Orientation 1 is already upright, and values outside 1-8 are treated the same way.
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t bpp = image.bytes_per_pixel();
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const bool swap = orientation >= 5;
  const std::size_t out_w = swap ? h : w;
  const std::size_t out_h = swap ? w : h;
  std::vector<std::uint8_t> out(image.pixels.size());
  // Walks the output and looks up the source pixel for each place, so every output pixel is
  // written once. With orientation 6 and a 3×2 source, the output is 2×3, and its top left pixel
  // (dx 0, dy 0) comes from sx 0, sy 1, the source's bottom left: a clockwise quarter turn.
  for (std::size_t dy = 0; dy < out_h; ++dy) {
    for (std::size_t dx = 0; dx < out_w; ++dx) {
      std::size_t sx = 0;
      std::size_t sy = 0;
      switch (orientation) {
        case 2: sx = w - 1 - dx; sy = dy; break;
        case 3: sx = w - 1 - dx; sy = h - 1 - dy; break;
        case 4: sx = dx; sy = h - 1 - dy; break;
        case 5: sx = dy; sy = dx; break;
        case 6: sx = dy; sy = h - 1 - dx; break;
        case 7: sx = w - 1 - dy; sy = h - 1 - dx; break;
        case 8: sx = w - 1 - dy; sy = dx; break;
      }
      std::memcpy(&out[(dy * out_w + dx) * bpp], &image.pixels[(sy * w + sx) * bpp], bpp);
    }
  }
  image.pixels = std::move(out);
  image.width = static_cast<std::uint32_t>(out_w);
  image.height = static_cast<std::uint32_t>(out_h);
  return image;
}

Result<Image> decode_image_bounded(std::span<const std::uint8_t> bytes) {
  return decode_image_bounded(bytes, kMaxImagePixels, "图片超过 6400 万像素上限。");
}

Result<Image> decode_image_bounded(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                   std::string_view over_limit) {
  if (bytes.size() > kMaxImageInputBytes) return make_error("图片超过 40 MiB 上限。");

  const ImageFormat format = sniff_image_format(bytes);
  Result<detail::DecoderPtr> decoder = make_error("图片格式无法识别。");
  if (format == ImageFormat::kUnknown) return decoder.error();
  switch (format) {
    case ImageFormat::kPng:
      decoder = detail::open_png_decoder(bytes);
      break;
    case ImageFormat::kJpeg:
      decoder = detail::open_jpeg_decoder(bytes);
      break;
    case ImageFormat::kWebp:
      decoder = detail::open_webp_decoder(bytes);
      break;
    case ImageFormat::kBmp:
      decoder = detail::open_bmp_decoder(bytes);
      break;
    default:
      // kUnknown has already returned, so this branch gets the recognised formats that have no
      // decoder.
      if (const char* name = unsupported_name(format))
        decoder = make_error(std::string("不支持 ") + name + " 格式");
      break;
  }
  if (!decoder.ok()) return make_error("读取图片失败：" + decoder.message());

  const detail::ImageLayout& layout = (*decoder)->layout();
  // The smaller limit wins, so a caller can lower the ceiling but not raise it above
  // kMaxImagePixels.
  if (std::uint64_t{layout.width} * layout.height > std::min(max_pixels, kMaxImagePixels)) {
    return make_error(std::string(over_limit));
  }

  // Read before decode(), so unreadable metadata is reported without the cost of decoding pixels.
  Result<int> orientation = (*decoder)->orientation();
  if (!orientation.ok()) return make_error("读取图片方向失败：" + orientation.message());

  Result<Image> image = (*decoder)->decode();
  if (!image.ok()) return make_error("解码图片失败：" + image.message());
  return apply_exif_orientation(std::move(image).value(), *orientation);
}

Result<Image> decode_image_bounded(std::string_view bytes) {
  return decode_image_bounded(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace lumidra::imaging
