#include <webp/decode.h>
#include <webp/demux.h>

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

class WebpDecoder final : public ImageDecoder {
 public:
  explicit WebpDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Status open() {
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes_.data(), bytes_.size(), &features);
    if (status != VP8_STATUS_OK) return make_error(status_text(status));
    if (features.has_animation) return make_error("不支持动画 WebP");
    if (features.width <= 0 || features.height <= 0) return make_error("WebP 尺寸无效");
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
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) return make_error("WebP 容器无法解析");
    WebPChunkIterator chunk;
    int orientation = 1;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
      orientation = exif_orientation({chunk.chunk.bytes, chunk.chunk.size}).value_or(1);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    return orientation;
  }

  Result<Image> decode() override {
    Image image = allocate_image(layout_);
    int stride = static_cast<int>(image.row_bytes());
    std::uint8_t* done =
        layout_.channels == 4
            ? WebPDecodeRGBAInto(bytes_.data(), bytes_.size(), image.pixels.data(), image.pixels.size(), stride)
            : WebPDecodeRGBInto(bytes_.data(), bytes_.size(), image.pixels.data(), image.pixels.size(), stride);
    if (done == nullptr) return make_error("WebP 数据损坏");
    return image;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  ImageLayout layout_;
};

}  // namespace

Result<DecoderPtr> open_webp_decoder(std::span<const std::uint8_t> bytes) {
  auto decoder = std::make_unique<WebpDecoder>(bytes);
  LUMIDRA_CHECK(decoder->open());
  LUMIDRA_CHECK(check_layout(decoder->layout()));
  return DecoderPtr(std::move(decoder));
}

}  // namespace lumidra::imaging::detail
