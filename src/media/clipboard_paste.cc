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

lib::Async<Result<ClipboardContent>> read_clipboard_async(lib::ClipboardSource* clipboard, bool videos_allowed) {
  ClipboardContent content;
  if (clipboard == nullptr) co_return content;
  // A clipboard that cannot be read counts as empty, as a busy one does.
  if (auto files = co_await clipboard->file_paths_async(); files.ok()) {
    for (const auto& p : *files) {
      if ((videos_allowed && is_video_path(p)) || is_pasted_image_path(p)) content.files.push_back(p);
    }
    if (!content.files.empty()) co_return content;
  }
  LUMIDRA_CO_TRY(content.png, co_await clipboard->image_png_async());
  co_return content;
}

Result<std::vector<ReferenceAsset>> store_clipboard_content(const ClipboardContent& content, bool videos_allowed) {
  if (!content.files.empty()) return import_reference_files(content.files, "clipboard", videos_allowed);
  if (!content.png) return std::vector<ReferenceAsset>{};
  const std::string& png = *content.png;
  auto decoded = imaging::decode_image_limited(
      {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, {imaging::kMaxImageSide, 536'870'912});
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

Result<std::vector<ReferenceAsset>> paste_clipboard_references(lib::ClipboardSource* clipboard, bool videos_allowed) {
  LUMIDRA_TRY(ClipboardContent content, lib::run_here(read_clipboard_async(clipboard, videos_allowed)));
  return store_clipboard_content(content, videos_allowed);
}

}  // namespace lumidra::media
