// libpng reports errors by longjmp: every function that calls setjmp keeps
// its C++ objects outside the jump's reach (created before, or owned by the
// decoder object), so no destructor is skipped.

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "imaging/decoders.h"
#include "imaging/exif.h"

namespace lumidra::imaging::detail {
namespace {

// Ancillary chunks (text, ICC profiles) may not make libpng allocate more.
constexpr png_alloc_size_t kMaxChunkBytes = 16 * 1024 * 1024;

// Input and error text shared with the libpng callbacks; offset stays at or below bytes.size().
// libpng keeps this struct's address, so the decoder that owns it must not be moved.
struct PngIo {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char error[256] = {};
};

// Stores the text, cut to 255 bytes if longer, then jumps to the latest setjmp point instead of
// returning into libpng.
void on_error(png_structp png, png_const_charp message) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->error, sizeof io->error, "%s", message != nullptr ? message : "PNG 数据损坏");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // The subtraction cannot wrap, because offset never passes the size, while offset + length
  // might. At offset 8 of 10 bytes, a request for 4 fails since 2 < 4.
  if (io->bytes.size() - io->offset < length) png_error(png, "PNG 数据不完整");
  std::memcpy(out, io->bytes.data() + io->offset, length);
  io->offset += length;
}

class PngDecoder final : public ImageDecoder {
 public:
  explicit PngDecoder(std::span<const std::uint8_t> bytes) { io_.bytes = bytes; }
  // Also cleans up after an open that failed half way: both pointers start null, and libpng skips
  // null ones.
  ~PngDecoder() override { png_destroy_read_struct(&png_, &info_, nullptr); }

  // Reads up to the first image data and sets the output transforms.
  Status open() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io_, on_error, on_warning);
    if (png_ == nullptr) return make_error("无法创建 PNG 解码器");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return make_error("无法创建 PNG 解码器");
    // Has to be set before the reading calls below. An error comes back here with a nonzero value,
    // and the text left by on_error is returned.
    if (setjmp(png_jmpbuf(png_))) return make_error(io_.error);
    png_set_read_fn(png_, &io_, on_read);
    png_set_chunk_malloc_max(png_, kMaxChunkBytes);
    png_read_info(png_, info_);

    int color_type = png_get_color_type(png_, info_);
    int depth = png_get_bit_depth(png_, info_);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    // PNG stores 16-bit samples high byte first; the swap brings them into host order.
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png_);
    png_set_interlace_handling(png_);
    // Applies the transforms to the info, so the getters below describe the output rows. A 4-bit
    // palette image with tRNS reports 4 channels of 8 bits.
    png_read_update_info(png_, info_);

    layout_.width = png_get_image_width(png_, info_);
    layout_.height = png_get_image_height(png_, info_);
    layout_.channels = png_get_channels(png_, info_);
    layout_.bit_depth = png_get_bit_depth(png_, info_) == 16 ? 16 : 8;

    png_uint_32 exif_length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, info_, &exif_length, &exif) != 0 && exif != nullptr)
      orientation_ = exif_orientation({exif, exif_length}).value_or(1);
    return ok_status();
  }

  const ImageLayout& layout() const override { return layout_; }
  Result<int> orientation() override { return orientation_; }

  Result<Image> decode() override {
    Image image = allocate_image(layout_);
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + y * image.row_bytes();
    // libpng writes its own row length through the row pointers, so a longer row than the image's
    // would spill into the next one or past the buffer.
    if (png_get_rowbytes(png_, info_) != image.row_bytes()) return make_error("PNG 行长度不一致");
    if (!read_rows(rows.data())) return make_error(io_.error);
    return image;
  }

 private:
  bool read_rows(png_bytepp rows) {
    // Sets the jump point anew, because the one from open is invalid once open has returned.
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

  PngIo io_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ImageLayout layout_;
  int orientation_ = 1;
};

}  // namespace

Result<DecoderPtr> open_png_decoder(std::span<const std::uint8_t> bytes) {
  auto decoder = std::make_unique<PngDecoder>(bytes);
  LUMIDRA_CHECK(decoder->open());
  LUMIDRA_CHECK(check_layout(decoder->layout()));
  return DecoderPtr(std::move(decoder));
}

}  // namespace lumidra::imaging::detail
