#include "media/clipboard_paste.h"

#include "imaging/decode_limited.h"
#include "imaging/encode.h"

namespace lumidra::media {
namespace {

bool is_pasted_image_path(const std::string& p) {
  auto dot = p.find_last_of('.');
  auto slash = p.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = p.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

}  // namespace

Result<std::vector<ReferenceAsset>> paste_clipboard_references(lib::ClipboardSource* clipboard, bool videos_allowed) {
  if (clipboard == nullptr) return std::vector<ReferenceAsset>{};
  // A clipboard that cannot be read counts as empty, as a busy one does.
  if (auto files = clipboard->file_paths(); files.ok()) {
    std::vector<std::string> selected;
    for (const auto& p : *files) {
      if ((videos_allowed && is_video_path(p)) || is_pasted_image_path(p)) selected.push_back(p);
    }
    if (!selected.empty()) return import_reference_files(selected, "clipboard", videos_allowed);
  }
  LUMIDRA_TRY(auto png, clipboard->image_png());
  if (!png) return std::vector<ReferenceAsset>{};
  auto decoded = imaging::decode_image_limited(
      {reinterpret_cast<const std::uint8_t*>(png->data()), png->size()}, {imaging::kMaxImageSide, 536'870'912});
  if (!decoded.ok()) return make_error("读取剪贴板截图失败：" + decoded.message());
  // The limit applies to the screenshot's uncompressed 32-bit bitmap form, as
  // desktops hand it over: header and rows of four bytes a pixel.
  const std::uint64_t bitmap_bytes = 54 + std::uint64_t{decoded->image.width} * decoded->image.height * 4;
  LUMIDRA_CHECK(check_reference_image_size(bitmap_bytes));
  // Screenshots are stored as 8-bit RGB, as the desktop's bitmap carries no alpha.
  auto rgb = imaging::encode_png(imaging::to_rgb8(decoded->image));
  if (!rgb.ok()) return make_error("转换剪贴板截图失败：" + rgb.message());
  LUMIDRA_TRY(ReferenceAsset asset, save_reference_image("clipboard.png", *rgb, "clipboard"));
  return std::vector<ReferenceAsset>{std::move(asset)};
}

}  // namespace lumidra::media
