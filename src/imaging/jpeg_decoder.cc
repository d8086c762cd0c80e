// libjpeg reports errors by longjmp; as with PNG, functions that call setjmp
// hold no C++ objects that a jump could skip.

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "imaging/decoders.h"
#include "imaging/exif.h"

namespace lumidra::imaging::detail {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

void on_error_exit(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->text);
  std::longjmp(error->jump, 1);
}

// Warnings are not shown.
void on_message(j_common_ptr) {}

// libjpeg makes up the rest of a file that ends early (grey rows) and only
// warns; a picture cut short is damaged, so those warnings end the decode.
void on_emit(j_common_ptr cinfo, int level) {
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    on_error_exit(cinfo);
  }
}

// What libjpeg may hold while decoding, beyond the image we allocate: a
// progressive or multi-scan file keeps every DCT coefficient of the whole
// image (one 128-byte block per 8x8 samples of each component), plus a margin
// for its row buffers and tables.
long working_memory_for(const jpeg_decompress_struct& cinfo) {
  constexpr std::uint64_t kMargin = 64ull << 20;
  std::uint64_t blocks = 0;
  if (cinfo.progressive_mode || cinfo.buffered_image || cinfo.comps_in_scan < cinfo.num_components) {
    int max_h = 1, max_v = 1;
    for (int i = 0; i < cinfo.num_components; ++i) {
      max_h = std::max(max_h, cinfo.comp_info[i].h_samp_factor);
      max_v = std::max(max_v, cinfo.comp_info[i].v_samp_factor);
    }
    for (int i = 0; i < cinfo.num_components; ++i) {
      const jpeg_component_info& c = cinfo.comp_info[i];
      // Whole MCUs, as libjpeg pads the component to them.
      std::uint64_t w = (std::uint64_t{cinfo.image_width} + 8u * max_h - 1) / (8u * max_h) * c.h_samp_factor;
      std::uint64_t h = (std::uint64_t{cinfo.image_height} + 8u * max_v - 1) / (8u * max_v) * c.v_samp_factor;
      blocks += w * h;
    }
  }
  return static_cast<long>(blocks * sizeof(JBLOCK) + kMargin);
}

class JpegDecoder final : public ImageDecoder {
 public:
  explicit JpegDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  Status open() {
    cinfo_.err = jpeg_std_error(&error_.mgr);
    error_.mgr.error_exit = on_error_exit;
    error_.mgr.output_message = on_message;
    error_.mgr.emit_message = on_emit;
    if (setjmp(error_.jump)) return make_error(error_.text);
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    // Until the header tells the image's size: enough for markers and tables.
    cinfo_.mem->max_memory_to_use = 64l << 20;
    jpeg_mem_src(&cinfo_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
    // The image itself is capped by check_layout; libjpeg gets what decoding
    // an image within those caps needs.
    cinfo_.mem->max_memory_to_use = working_memory_for(cinfo_);

    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    if (cmyk_)
      cinfo_.out_color_space = JCS_CMYK;
    else if (cinfo_.jpeg_color_space == JCS_GRAYSCALE)
      cinfo_.out_color_space = JCS_GRAYSCALE;
    else
      cinfo_.out_color_space = JCS_RGB;
    layout_.width = cinfo_.image_width;
    layout_.height = cinfo_.image_height;
    layout_.channels = cinfo_.out_color_space == JCS_GRAYSCALE ? 1 : 3;
    layout_.bit_depth = 8;

    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        orientation_ = exif_orientation({m->data, m->data_length}).value_or(1);
        break;
      }
    }
    return ok_status();
  }

  const ImageLayout& layout() const override { return layout_; }
  Result<int> orientation() override { return orientation_; }

  // libjpeg-turbo's scaled IDCT makes the smaller image straight from the
  // coefficients, in a fraction of a full decode's time and memory.
  void shrink_towards(std::uint32_t longest_side) override {
    const std::uint32_t longest = std::max(cinfo_.image_width, cinfo_.image_height);
    if (longest_side == 0 || std::uint64_t{longest_side} * 2 > longest) return;
    unsigned denom = 8;
    while (denom > 1 && (longest + denom - 1) / denom < longest_side) denom /= 2;
    if (denom == 1 || !scale_by(denom)) return;
    layout_.width = cinfo_.output_width;
    layout_.height = cinfo_.output_height;
  }

  Result<Image> decode() override {
    Image image = allocate_image(layout_);
    // CMYK arrives as four samples per pixel and is folded into RGB row by row.
    std::vector<std::uint8_t> cmyk_row(cmyk_ ? std::size_t{layout_.width} * 4 : 0);
    if (!read_rows(image, cmyk_row)) return make_error(error_.text);
    return image;
  }

 private:
  bool read_rows(Image& image, std::vector<std::uint8_t>& cmyk_row) {
    if (setjmp(error_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != image.width || cinfo_.output_height != image.height ||
        cinfo_.output_components != (cmyk_ ? 4 : image.channels)) {
      std::snprintf(error_.text, sizeof error_.text, "%s", "JPEG 输出尺寸与文件头不一致");
      return false;
    }
    // Adobe writes CMYK inverted; other writers do not.
    const bool inverted = cinfo_.saw_Adobe_marker;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      std::uint8_t* row = image.pixels.data() + std::size_t{cinfo_.output_scanline} * image.row_bytes();
      JSAMPROW target = cmyk_ ? cmyk_row.data() : row;
      if (jpeg_read_scanlines(&cinfo_, &target, 1) != 1) break;
      if (!cmyk_) continue;
      for (std::size_t x = 0; x < image.width; ++x) {
        unsigned c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], y = cmyk_row[x * 4 + 2], k = cmyk_row[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        row[x * 3] = static_cast<std::uint8_t>(c * k / 255);
        row[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
        row[x * 3 + 2] = static_cast<std::uint8_t>(y * k / 255);
      }
    }
    jpeg_abort_decompress(&cinfo_);
    return true;
  }

  bool scale_by(unsigned denom) {
    if (setjmp(error_.jump)) return false;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = denom;
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  jpeg_decompress_struct cinfo_{};
  JpegError error_{};
  bool created_ = false;
  bool cmyk_ = false;
  ImageLayout layout_;
  int orientation_ = 1;
};

}  // namespace

Result<DecoderPtr> open_jpeg_decoder(std::span<const std::uint8_t> bytes) {
  auto decoder = std::make_unique<JpegDecoder>(bytes);
  LUMIDRA_CHECK(decoder->open());
  LUMIDRA_CHECK(check_layout(decoder->layout()));
  return DecoderPtr(std::move(decoder));
}

}  // namespace lumidra::imaging::detail
