/*
 * Turns a PNG data URL into a stored picture file and returns its path. The prefix, length, base64
 * and signature checks run before the decoder, so cheap refusals come first. The decoded image is
 * then encoded again, and that new encoding, not the bytes received, is hashed and written.
 */
#include <algorithm>

#include "common/base64.h"
#include "common/io.h"
#include "common/sha256.h"
#include "config/data_dir.h"
#include "imaging/encode.h"
#include "imaging/image.h"
#include "imaging/safe_save.h"
#include "skill_materials/materials.h"

namespace lumidra::skill_materials {

namespace {
constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
constexpr std::size_t kMaxFrameBase64Bytes = 12'582'912;
constexpr std::uint32_t kMaxFrameSide = 4096;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
}  // namespace

Result<std::string> save_skill_material_frame_task(std::string_view png) {
  const std::filesystem::path store = skill_materials_dir();
  if (png.substr(0, kPngDataUrlPrefix.size()) != kPngDataUrlPrefix) return make_error("视频参考帧必须是 PNG 图片。");
  const std::string_view encoded = png.substr(kPngDataUrlPrefix.size());
  // Limits the base64 text before it is decoded: 12,582,912 characters give at most 9,437,184
  // bytes.
  if (encoded.size() > kMaxFrameBase64Bytes) return make_error("视频参考帧超过大小上限。");
  const std::optional<std::string> bytes = base64_decode(encoded);
  if (!bytes) return make_error("视频参考帧编码无效。");
  if (bytes->size() < kPngSignature.size() || std::string_view(*bytes).substr(0, 8) != kPngSignature) {
    return make_error("视频参考帧内容不是 PNG。");
  }
  LUMIDRA_TRY(const imaging::Image image, imaging::decode_image_bounded(*bytes));
  if (image.width > kMaxFrameSide || image.height > kMaxFrameSide) {
    return make_error("视频参考帧尺寸不能超过 4096 像素。");
  }
  // The path is checked before the folder is created, so a refused path creates nothing.
  LUMIDRA_CHECK(config::ensure_safe_path(store));
  LUMIDRA_CHECK(create_private_directories(store));
  LUMIDRA_TRY(const std::string encoded_png, imaging::encode_png(image));
  const std::filesystem::path target = store / ("frame-" + sha256_hex(encoded_png) + ".png");
  LUMIDRA_CHECK(imaging::save_file_no_overwrite(target, encoded_png));
  return target.string();
}

}  // namespace lumidra::skill_materials
