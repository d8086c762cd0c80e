/*
 * Builds encoded images in memory for the decoding tests, with each function returning the
 * finished file as a string. PNG and JPEG pictures are produced row by row through a fill
 * callback, while the animated WebP takes complete RGBA frames. Two helpers write bytes by hand: a
 * PNG that claims a size without carrying pixels, and an Exif block with only an orientation.
 */
#include "imaging/test_images.h"

#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>

namespace lumidra::imaging::test {
namespace {

// libpng calls this many times for one file. The I/O pointer is the output string given to
// png_set_write_fn, which has to outlive the writing.
void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Memory needs no flushing, but a null callback would select libpng's default, which treats the
// I/O pointer as a FILE.
void no_flush(png_structp) {}

// PNG numbers are stored high byte first: 16385 becomes 00 00 40 01.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The type must have four characters. The checksum covers type and data but not the length, so
// those two are joined before it is computed.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string encode_png(const PngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> row;
  // libpng reports an error by jumping back to this point. The writer is then released and the
  // caller gets an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append_to_string, no_flush);
  png_set_compression_level(png, spec.compression_level);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette_rgb.empty()) {
    std::vector<png_color> colors;
    // Colours are taken three bytes at a time, and an incomplete group at the end is left out.
    for (std::size_t i = 0; i + 2 < spec.palette_rgb.size(); i += 3)
      colors.push_back({spec.palette_rgb[i], spec.palette_rgb[i + 1], spec.palette_rgb[i + 2]});
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  if (!spec.trns.empty())
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  if (!spec.exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(spec.exif.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(spec.exif.data())));
  png_write_info(png, info);
  // Gives 7 passes for Adam7 and 1 otherwise. libpng picks the pixels of each pass out of full
  // rows, so all rows are offered again in each pass and the fill must return the same bytes for
  // the same y.
  int passes = png_set_interlace_handling(png);
  // The row has the file's own packed layout, so three 1-bit pixels take one byte.
  row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < spec.height; ++y) {
      // Clearing first means a missing fill gives zeros and a partial one leaves no bytes from the
      // row before. A fill may replace the vector's contents but must keep its length, since
      // libpng reads a full row.
      std::fill(row.begin(), row.end(), 0);
      if (spec.fill) spec.fill(y, row);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The image data chunk is empty, so even a huge claimed size costs just 57 bytes. That lets limits
// be tested without making the pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // After depth and colour type come compression, filter and interlace methods, all zero, which
  // completes the 13 header bytes.
  ihdr += {static_cast<char>(bit_depth), static_cast<char>(color_type), 0, 0, 0};
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", "");
  put_chunk(out, "IEND", "");
  return out;
}

std::string exif_block(int orientation, bool big_endian, bool with_prefix) {
  std::string b = with_prefix ? std::string("Exif\0\0", 6) : std::string();
  auto u16 = [&](unsigned v) {
    if (big_endian) {
      b.push_back(static_cast<char>(v >> 8));
      b.push_back(static_cast<char>(v));
    } else {
      b.push_back(static_cast<char>(v));
      b.push_back(static_cast<char>(v >> 8));
    }
  };
  auto u32 = [&](unsigned v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  };
  b += big_endian ? "MM" : "II";
  u16(42);
  // The directory starts 8 bytes after the byte-order mark, right behind this header. The optional
  // prefix does not count towards that offset.
  u32(8);
  u16(1);       // one entry
  u16(0x0112);  // orientation
  u16(3);       // SHORT
  u32(1);
  // A 16-bit value sits at the front of the 4-byte value field in both byte orders, so the two
  // padding bytes come after it.
  u16(static_cast<unsigned>(orientation));
  u16(0);
  u32(0);  // no next IFD
  return b;
}

}  // namespace lumidra::imaging::test

namespace lumidra::imaging::test {

// ---- JPEG and animated WebP ----

std::string encode_jpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // a test encoder: libjpeg's own exit on error is fine
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and may replace it as it grows, so the pointer and size
  // are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.grey ? 1 : 3;
  cinfo.in_color_space = spec.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  // The defaults halve the colour resolution for RGB input, so the factors are set to 1 after them
  // and before compression starts.
  for (int i = 0; i < cinfo.num_components; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  if (spec.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{spec.width} * cinfo.input_components);
  // jpeg_write_scanlines advances next_scanline, which both numbers the rows for the fill and ends
  // the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    if (spec.fill) spec.fill(cinfo.next_scanline, row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied before the buffer is freed. Destroying the compressor does not release
  // that buffer, so it needs its own call to free.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string encode_animated_webp(std::uint32_t width, std::uint32_t height,
                                 const std::vector<std::vector<std::uint8_t>>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
      WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &options), WebPAnimEncoderDelete);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const auto& rgba : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Lossless coding works on ARGB pixels, so this must be chosen before the import decides how
    // the picture is stored.
    picture.use_argb = 1;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(width * 4));
    WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // The closing call without a picture marks the end time, which gives the last frame its
  // duration. Two frames start at 0 and 100 ms and end at 200 ms.
  WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  std::string out;
  // If assembly fails, the string stays empty, which callers can test for.
  if (WebPAnimEncoderAssemble(encoder.get(), &data)) out.assign(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return out;
}

}  // namespace lumidra::imaging::test
