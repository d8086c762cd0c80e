/*
 * Decodes still and animated WebP from memory through libwebp. Opening reads the header, so size,
 * channels and the animation flag are known and the layout is checked before pixels are decoded.
 * decode then either writes straight into the image buffer or, for an animation, copies its first
 * composed frame. orientation parses the container separately and does not depend on decode. The
 * decoder holds a view of the input, which must outlive it.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "imaging/decoders.h"
#include "imaging/exif.h"

namespace lumidra::imaging::detail {
namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP 解码内存不足";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP 使用了不支持的特性";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP 数据不完整";
    default:
      return "WebP 数据损坏";
  }
}

struct DemuxDelete {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

struct AnimDelete {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

class WebpDecoder final : public ImageDecoder {
 public:
  explicit WebpDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Status open() {
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes_.data(), bytes_.size(), &features);
    if (status != VP8_STATUS_OK) return make_error(status_text(status));
    // libwebp reports signed sizes, so they are checked before the casts to unsigned.
    if (features.width <= 0 || features.height <= 0) return make_error("WebP 尺寸无效");
    animated_ = features.has_animation;
    layout_.width = static_cast<std::uint32_t>(features.width);
    layout_.height = static_cast<std::uint32_t>(features.height);
    layout_.channels = features.has_alpha ? 4 : 3;
    layout_.bit_depth = 8;
    return ok_status();
  }

  const ImageLayout& layout() const override { return layout_; }

  Result<int> orientation() override {
    WebPData data{bytes_.data(), bytes_.size()};
    WebPDemuxState state;
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemuxPartial(&data, &state));
    // Partial demuxing accepts input with its end missing, so a non-null demuxer is not enough and
    // the state is checked as well.
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) return make_error("WebP 容器无法解析");
    WebPChunkIterator chunk;
    int orientation = 1;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
      // The chunk bytes belong to the iterator and are read before its release. A missing or
      // unreadable orientation counts as 1.
      orientation = exif_orientation({chunk.chunk.bytes, chunk.chunk.size}).value_or(1);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    return orientation;
  }

  Result<Image> decode() override {
    if (animated_) return decode_first_frame();
    Image image = allocate_image(layout_);
    int stride = static_cast<int>(image.row_bytes());
    // Null reports a decoding failure or a buffer that is too small. The call is chosen by channel
    // count so that its bytes per pixel agree with the stride.
    std::uint8_t* done =
        layout_.channels == 4
            ? WebPDecodeRGBAInto(bytes_.data(), bytes_.size(), image.pixels.data(), image.pixels.size(), stride)
            : WebPDecodeRGBInto(bytes_.data(), bytes_.size(), image.pixels.data(), image.pixels.size(), stride);
    if (done == nullptr) return make_error("WebP 数据损坏");
    return image;
  }

 private:
  // An animation gives its first frame, as shown: composed onto the canvas.
  Result<Image> decode_first_frame() {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return make_error("WebP 解码器版本不匹配");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData data{bytes_.data(), bytes_.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDelete> anim(WebPAnimDecoderNew(&data, &options));
    if (!anim) return make_error("WebP 动画无法解析");
    WebPAnimInfo info;
    // The copies below take width × height pixels from the canvas into an image sized by layout_,
    // so both must have the same dimensions.
    if (!WebPAnimDecoderGetInfo(anim.get(), &info) || info.canvas_width != layout_.width ||
        info.canvas_height != layout_.height)
      return make_error("WebP 动画尺寸与文件头不一致");
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    // rgba points into memory owned by anim, so the pixels are copied out before this function
    // returns.
    if (!WebPAnimDecoderGetNext(anim.get(), &rgba, &timestamp)) return make_error("WebP 数据损坏");
    Image image = allocate_image(layout_);
    const std::size_t pixels = std::size_t{layout_.width} * layout_.height;
    if (layout_.channels == 4) {
      std::memcpy(image.pixels.data(), rgba, pixels * 4);
    } else {
      // The canvas has four bytes per pixel; the alpha byte is dropped. Pixel 2 is copied from
      // byte 8 to byte 6.
      for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&image.pixels[i * 3], rgba + i * 4, 3);
    }
    return image;
  }

  std::span<const std::uint8_t> bytes_;
  ImageLayout layout_;
  bool animated_ = false;
};

}  // namespace

Result<DecoderPtr> open_webp_decoder(std::span<const std::uint8_t> bytes) {
  auto decoder = std::make_unique<WebpDecoder>(bytes);
  LUMIDRA_CHECK(decoder->open());
  LUMIDRA_CHECK(check_layout(decoder->layout()));
  return DecoderPtr(std::move(decoder));
}

}  // namespace lumidra::imaging::detail
