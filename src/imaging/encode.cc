// libpng and libjpeg report errors by longjmp: the functions that call setjmp
// keep their C++ objects outside the jump's reach.

#include "imaging/encode.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstring>

namespace lumidra::imaging {
namespace {

// Receives the encoded bytes and any error text. It belongs to encode_png, outside the function
// that calls setjmp, so both outlive a jump.
struct PngSink {
  std::string out;
  char error[256] = {};
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message != nullptr ? message : "PNG 编码失败");
  // libpng does not allow an error handler to return, so control goes back to the setjmp in
  // write_png. The message was copied first, cut to 255 bytes if longer.
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
void png_on_write(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
// The output is in memory, so there is nothing to flush. The function must still be supplied,
// because for a null one libpng falls back to flushing a stdio file.
void png_on_flush(png_structp) {}

int png_color_type(std::uint8_t channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGBA;
  }
}

// False means libpng jumped back here; sink.out may then hold part of a file, which encode_png
// drops in favour of sink.error.
bool write_png(png_structp png, png_infop info, const Image& image, PngSink& sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, png_on_write, png_on_flush);
  // Pinned settings: the grid split relies on identical bytes for identical pixels.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, png_color_type(image.channels),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so on a little-endian host 0x1234, held as 34 12,
  // must be swapped to 12 34. The swap applies to row data and is set after png_write_info.
  if (image.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const std::size_t stride = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  }
  png_write_end(png, nullptr);
  return true;
}

// `mgr` must stay the first member: jpeg_on_error casts libjpeg's pointer to it back to the whole
// struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->text);
  // libjpeg's default handler would exit the process; this one saves the text and jumps back to
  // write_jpeg.
  std::longjmp(error->jump, 1);
}
void jpeg_on_message(j_common_ptr) {}

bool write_jpeg(jpeg_compress_struct& cinfo, JpegError& error, const Image& rgb, int quality, unsigned char** buf,
                unsigned long* size) {
  if (setjmp(error.jump)) return false;
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Must follow jpeg_set_defaults and jpeg_set_colorspace, which set the sampling factors
  // themselves and halve the chroma for YCbCr. Equal factors of 1 keep chroma at full resolution.
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;  // the standard Huffman tables
  cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = rgb.row_bytes();
  // jpeg_write_scanlines advances next_scanline, which is what moves this loop on.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.pixels.data() + std::size_t{cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // The final buffer pointer and length reach `buf` and `size` only here, so encode_jpeg reads
  // them only after success.
  jpeg_finish_compress(&cinfo);
  return true;
}

// Grey is copied into all three colour channels, and missing alpha becomes 255. 16-bit samples are
// truncated, not rounded: 0x80FF becomes 0x80.
template <std::size_t kOut>
Image convert8(const Image& in) {
  Image out;
  out.width = in.width;
  out.height = in.height;
  out.channels = kOut;
  out.bit_depth = 8;
  const std::size_t n = std::size_t{in.width} * in.height;
  out.pixels.resize(n * kOut);
  const std::size_t step = in.bit_depth == 16 ? 2 : 1;
  // The high byte of a host-order 16-bit sample.
  const std::size_t hi = (step == 2 && std::endian::native == std::endian::little) ? 1 : 0;
  const std::uint8_t* s = in.pixels.data();
  std::uint8_t* d = out.pixels.data();
  const std::size_t c = in.channels;
  // `s` moves one whole source pixel at a time. For 16-bit grey with alpha on a little-endian
  // host, that is 4 bytes, and at(1) reads s[1 * 2 + 1], the high byte of alpha.
  for (std::size_t i = 0; i < n; ++i, s += c * step, d += kOut) {
    auto at = [&](std::size_t ch) { return s[ch * step + hi]; };
    std::uint8_t r, g, b, a = 255;
    if (c <= 2) {
      r = g = b = at(0);
      if (c == 2) a = at(1);
    } else {
      r = at(0), g = at(1), b = at(2);
      if (c == 4) a = at(3);
    }
    d[0] = r;
    d[1] = g;
    d[2] = b;
    if constexpr (kOut == 4) d[3] = a;
  }
  return out;
}

}  // namespace

Image to_rgb8(const Image& image) {
  if (image.channels == 3 && image.bit_depth == 8) return image;
  return convert8<3>(image);
}

Image to_rgba8(const Image& image) {
  if (image.channels == 4 && image.bit_depth == 8) return image;
  return convert8<4>(image);
}

Result<std::string> encode_png(const Image& image) {
  // write_png steps through the rows by stride without checking the buffer's end, so the pixel
  // count must match exactly: 10×10 RGB at 16 bits needs 60 × 10 = 600 bytes.
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      (image.bit_depth != 8 && image.bit_depth != 16) || image.pixels.size() != image.row_bytes() * image.height) {
    return make_error("PNG 无法保存这种像素格式");
  }
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  if (png == nullptr) return make_error("无法创建 PNG 编码器");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return make_error("无法创建 PNG 编码器");
  }
  bool ok = write_png(png, info, image, sink);
  // Needed after success and failure alike, since a jump only returns to write_png and frees
  // nothing.
  png_destroy_write_struct(&png, &info);
  if (!ok) return make_error(sink.error);
  // A member is not moved implicitly on return, so without std::move the whole file would be
  // copied.
  return std::move(sink.out);
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4)
    return make_error("JPEG 无法保存这种像素格式");
  const Image rgb = to_rgb8(image);
  jpeg_compress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.mgr);
  // jpeg_std_error fills in the default handlers, so the replacements have to come after it.
  error.mgr.error_exit = jpeg_on_error;
  error.mgr.output_message = jpeg_on_message;
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Quality is clamped to 1-100: 0 becomes 1 and 250 becomes 100.
  bool ok = write_jpeg(cinfo, error, rgb, quality < 1 ? 1 : (quality > 100 ? 100 : quality), &buf, &size);
  jpeg_destroy_compress(&cinfo);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return make_error(error.text);
  return out;
}

}  // namespace lumidra::imaging
