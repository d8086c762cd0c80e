/*
 * Turns one path of a batch into a stored copy and its asset record. The source passes an
 * extension check, a bounded read and a bounded decode before anything is written. Its names are
 * then derived from the batch id and index, so a repeated import arrives at the same file and can
 * recognise an earlier copy. A new copy is written to a staging file and renamed into place.
 */
#include "eagle/inbox_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/file_names.h"
#include "common/io.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "imaging/image.h"

namespace lumidra::eagle {
namespace {

// Lower case, to match what inbox_extension returns. This is a first filter by name; the decode
// decides whether the content is an image.
constexpr std::array<std::string_view, 5> kAllowed = {"png", "jpg", "jpeg", "webp", "bmp"};

// Falls back to a fixed name when the path ends in a separator or the name is not UTF-8, since the
// name goes into the asset record.
std::string display_name(const std::filesystem::path& source) {
  std::string name = source.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "eagle-reference.png";
  return name;
}

}  // namespace

// Depends on nothing but its arguments: batch B at index 3 gives "eagle-B-3" on every try.
// consume_inbox_batch compares saved assets against it.
std::string inbox_asset_id(std::string_view batch_id, std::size_t index) {
  return "eagle-" + std::string(batch_id) + "-" + std::to_string(index);
}

// Without the dot, and lowered for ASCII letters only: "a.b.PNG" gives "png". A name without a
// dot, a leading-dot name such as ".png" and a trailing dot all give an empty text, which is not
// in kAllowed.
std::string inbox_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

InboxAssetPaths inbox_asset_paths(const std::filesystem::path& assets_dir, std::string_view batch_id,
                                  std::size_t index, const std::filesystem::path& source, const InboxMedia& media) {
  InboxAssetPaths p;
  p.id = inbox_asset_id(batch_id, index);
  p.stored_name = media.sanitize_name(display_name(source));
  // Only the name's stem is cut to fit a Linux file name, leaving room for
  // the staging file's ".part" as well as the extension.
  const std::string extension = std::filesystem::path(p.stored_name).extension().string();
  const std::string_view stem = std::string_view(p.stored_name).substr(0, p.stored_name.size() - extension.size());
  // The name is fitted with the longer of the two endings, which is then cut off again, so both
  // files share one stem and both fit. For "cat.png" the 5 characters of ".part" outweigh the 4 of
  // ".png": "eagle-B-0_cat.part" becomes "eagle-B-0_cat", then takes each ending in turn.
  const std::string_view longer = extension.size() >= 5 ? std::string_view(extension) : ".part";
  std::string fitted = fit_file_name(p.id + "_", stem, longer);
  fitted.resize(fitted.size() - longer.size());
  p.stored = assets_dir / (fitted + extension);
  p.staging = assets_dir / (fitted + ".part");
  return p;
}

Result<workspace::ReferenceAsset> import_inbox_asset(const std::string& path, std::string_view batch_id,
                                                     std::size_t index, const InboxMedia& media) {
  const std::filesystem::path source(path);
  std::string ext = inbox_extension(source);
  if (std::find(kAllowed.begin(), kAllowed.end(), ext) == kAllowed.end())
    return make_error("不支持 ." + ext + " 文件");
  // Non-blocking and type-checked: a FIFO or a device under an image's name
  // is refused at once instead of hanging the main thread.
  auto opened = open_regular_file(source, AtName::follow_link);
  if (!opened.ok()) return make_error("无法读取文件：" + opened.message());
  // The extra byte shows that a file is over the limit without reading the rest of it.
  auto bytes = read_up_to(opened->fd.get(), kMaxInboxImageBytes + 1);
  if (!bytes.ok()) return make_error("读取文件失败：" + bytes.message());
  opened->fd.reset();
  if (bytes->empty()) return make_error("参考素材为空。");
  if (bytes->size() > kMaxInboxImageBytes) return make_error("单张参考素材不能超过 40 MB。");
  // Decoded once: the thumbnail is made from this image, whose bytes are
  // those the stored copy holds.
  auto decoded = imaging::decode_image_bounded(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
      kMaxInboxImagePixels, kInboxImageTooLarge);
  if (!decoded.ok()) {
    // The size message is already complete for the user; other decode errors get a prefix.
    if (decoded.message() == kInboxImageTooLarge) return decoded.error();
    return make_error("参考素材不是有效图片：" + decoded.message());
  }
  if (!Uuid::parse(batch_id)) return make_error("Eagle 批次标识无效");
  const std::filesystem::path assets_dir = config::resolve_data_dir() / "assets";
  if (auto made = create_private_directories(assets_dir); !made.ok())
    return make_error("创建素材目录失败：" + made.message());
  InboxAssetPaths names = inbox_asset_paths(assets_dir, batch_id, index, source, media);

  // A stored copy means an earlier try got this far, perhaps without its progress being saved.
  // Equal bytes are accepted without a second write. Different bytes are refused, because this id
  // already stands for the earlier image.
  if (query_presence(names.stored).presence != Presence::absent) {
    auto existing = read_whole_file(names.stored);
    if (!existing.ok()) return make_error("读取 Eagle 已接收素材失败：" + existing.message());
    if (*existing != *bytes) return make_error("Eagle 重试期间原素材已更改，请重新发送。");
  } else {
    // Staging lies in the same folder as the final name, so the rename is atomic and an unfinished
    // copy does not appear under the final name. A ".part" left by an interrupted try is
    // truncated.
    auto staging = open_fd(names.staging, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!staging.ok()) return make_error("创建 Eagle 暂存素材失败：" + staging.message());
    Status written = write_fd_all(staging->get(), *bytes);
    if (written.ok() && ::fsync(staging->get()) != 0) written = make_error(last_system_error_text());
    if (!written.ok()) {
      staging->reset();
      ::unlink(names.staging.c_str());
      return make_error("保存 Eagle 素材失败：" + written.message());
    }
    // Checked because a write error may surface only on close, and the rename must not follow one.
    if (int err = staging->close(); err != 0) return make_error("保存 Eagle 素材失败：" + system_error_text(err));
    if (::rename(names.staging.c_str(), names.stored.c_str()) != 0)
      return make_error("提交 Eagle 素材失败：" + last_system_error_text());
    sync_folder_of(names.stored);
  }

  workspace::ReferenceAsset asset;
  asset.id = names.id;
  asset.name = names.stored_name;
  asset.local_path = utf8_lossy(names.stored.string());
  asset.thumbnail = media.thumbnail(*decoded);
  asset.source = "eagle";
  // Milliseconds since 1970 as decimal text; a clock set before 1970 gives "0".
  asset.imported_at = std::to_string(std::max<std::int64_t>(0, unix_millis(utc_now())));
  asset.analysis_status = "pending";
  return asset;
}

}  // namespace lumidra::eagle
