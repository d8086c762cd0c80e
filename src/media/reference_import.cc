/*
 * Takes images and videos in as bytes or paths and stores them as new files in the data folder. An
 * import checks the size and type of every path, then reads them one by one; videos go straight to
 * save_reference_material, images first pass save_reference_image, which picks the extension from
 * the content. A failure part way removes what the same import had stored. A process-wide counter,
 * shared by file names and ids, keeps apart assets stored in the same millisecond. The last
 * functions turn stored assets into canvas items and JSON.
 */
#include "media/reference_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/file_names.h"
#include "common/io.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "config/data_dir.h"
#include "imaging/decode_limited.h"
#include "media/data_url.h"
#include "workspace/workspace.h"

namespace lumidra::media {
namespace fs = std::filesystem;

namespace {

// Counts the first try without a sequence number, so at most 127 numbered names follow.
constexpr std::size_t kNameAttempts = 128;
constexpr std::uint64_t kContentCheckCeiling = 536'870'912;

std::atomic<std::uint64_t> reference_sequence{0};

// fetch_add hands back the old value in one atomic step, so concurrent callers get different
// numbers.
std::uint64_t next_sequence() { return reference_sequence.fetch_add(1); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last dot of the final component; none for "a" or ".a".
std::optional<std::string_view> extension_of(std::string_view name) {
  // The directory part goes first, so that a dot in a folder name is not taken for an extension:
  // "a.b/c" has none, "x/c.tar.gz" has "gz".
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The final component, "\" and "/" both separating; nullopt for "", ".", "..".
std::optional<std::string_view> final_component(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are already gone, so "a/b\" yields "b" and not an empty component.
  auto sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// The length test has to come before compare, which throws when at lies past the end of s.
bool starts_with(std::string_view s, std::string_view p, std::size_t at = 0) {
  return s.size() >= at + p.size() && s.compare(at, p.size(), p) == 0;
}

// The stored extension for the content, or the refusal.
Result<std::string> reference_extension(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return std::string("png");
  if (starts_with(b, "\xff\xd8\xff"sv)) return std::string("jpg");
  // The tag sits at byte 8 because RIFF is followed by a four-byte length.
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return std::string("webp");
  // These signatures only choose between two refusals: a known but unsupported format, or no image
  // at all. The sv suffix keeps embedded zero bytes; as a plain C string, "\0\0\1\0" would be
  // empty and match everything.
  bool other = starts_with(b, "GIF89a"sv) || starts_with(b, "GIF87a"sv) || starts_with(b, "MM\0*"sv) ||
               starts_with(b, "II*\0"sv) || starts_with(b, "DDS "sv) || starts_with(b, "BM"sv) ||
               starts_with(b, "\0\0\1\0"sv) || starts_with(b, "#?RADIANCE"sv) ||
               (starts_with(b, "\0\0"sv) && starts_with(b, "ftypavif"sv, 4)) || starts_with(b, "v/1\x01"sv) ||
               starts_with(b, "qoif"sv) || starts_with(b, "farbfeld"sv) ||
               (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7');
  if (other) return make_error("仅支持 PNG、JPEG 和 WebP 参考图。");
  return make_error("文件内容不是受支持的图片。");
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Syncs before reporting success, so a write error that surfaces only when data reaches the disk
// still fails the save.
Status write_and_sync(int fd, std::string_view bytes) {
  LUMIDRA_CHECK(write_fd_all(fd, bytes));
  if (::fsync(fd) != 0) return make_error(last_system_error_text());
  return ok_status();
}

}  // namespace

fs::path reference_assets_dir() { return config::resolve_data_dir() / "assets"; }

// Goes by the extension alone, ignoring ASCII case: "Clip.MOV" is a video. The content is checked
// later, in save_reference_material.
bool is_video_path(const fs::path& path) {
  auto ext = extension_of(path.native());
  if (!ext || !is_valid_utf8(*ext)) return false;
  std::string e = lower_ascii(*ext);
  return e == "mp4" || e == "mov";
}

Status check_reference_image_size(std::uint64_t bytes) {
  if (bytes > kMaxReferenceImageBytes) return make_error("单张参考图不能超过 40 MB。");
  return ok_status();
}

// Replaces byte for byte, so the length stays the same: "a b.png" becomes "a_b.png". Bytes from
// 0x80 up are kept, or multi-byte UTF-8 characters would be torn apart. A name without a usable
// last component, or not in UTF-8, becomes "reference.png".
std::string sanitize_reference_file_name(std::string_view name) {
  auto last = final_component(name);
  if (!last || !is_valid_utf8(*last)) return "reference.png";
  std::string out;
  out.reserve(last->size());
  for (char c : *last) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  return out;
}

// Checks size and content before it touches the disk, so refused bytes leave neither a folder nor
// a file behind.
Result<ReferenceAsset> save_reference_material(std::string_view name, std::string_view bytes,
                                               const std::string& source, bool is_video) {
  if (bytes.empty()) return make_error("参考素材为空。");
  if (bytes.size() > (is_video ? kMaxReferenceVideoBytes : kMaxReferenceImageBytes))
    return make_error("参考素材超过大小限制。");
  if (is_video) {
    // The first four bytes hold the box length, so the type tag starts at byte 4.
    if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return make_error("文件内容不是有效的 MP4/MOV 视频。");
  } else {
    // Decodes only to prove that the image can be read. The pixels are dropped and the original
    // bytes are stored.
    auto decoded = imaging::decode_image_limited(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
        {imaging::kMaxImageSide, kContentCheckCeiling});
    if (!decoded.ok()) return make_error("参考素材不是有效图片：" + decoded.message());
  }
  // A clock set before 1970 would give a negative number and put a minus sign into names and ids.
  const std::int64_t ms = std::max<std::int64_t>(0, unix_millis(utc_now()));
  const fs::path dir = reference_assets_dir();
  if (Status made = config::create_private_directories(dir); !made.ok())
    return make_error("创建素材目录失败：" + made.message());
  const std::string clean = sanitize_reference_file_name(name);

  std::string file_name = fit_file_name_keeping_extension(std::to_string(ms) + "_", clean);
  UniqueFd fd;
  fs::path stored;
  for (std::size_t attempt = 0;; ++attempt) {
    stored = dir / file_name;
    // O_EXCL tests for the name and claims it in one step, so two saves racing for a name cannot
    // both get it, and an existing file is not overwritten.
    auto opened = open_fd(stored, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened.ok()) {
      fd = std::move(opened).value();
      break;
    }
    // Only a taken name is worth another try. It is recognised by comparing the error text, so
    // both sides must be worded by the same helper.
    if (opened.message() != system_error_text(EEXIST)) return make_error("保存参考素材失败：" + opened.message());
    if (attempt + 1 >= kNameAttempts) return make_error("保存参考素材失败：文件名冲突次数过多。");
    // With ms 1000 and sequence 7, "1000_a.png" is followed by "1000_7_a.png".
    file_name = fit_file_name_keeping_extension(std::to_string(ms) + "_" + std::to_string(next_sequence()) + "_", clean);
  }
  if (Status written = write_and_sync(fd.get(), bytes); !written.ok()) {
    // Removes the partly written file, so that a failed save leaves nothing under the stored name.
    fd.reset();
    ::unlink(stored.c_str());
    return make_error("保存参考素材失败：" + written.message());
  }
  fd.reset();

  ReferenceAsset asset;
  asset.id = std::to_string(ms) + "-" + std::to_string(next_sequence());
  asset.name = clean;
  asset.local_path = path_text(stored);
  // Built from the stored file, hence after the write is complete and the descriptor closed.
  // Videos get an empty thumbnail.
  asset.thumbnail = is_video ? std::string() : thumbnail_data_url(stored.native());
  asset.source = source;
  asset.imported_at = std::to_string(ms);
  asset.analysis_status = "pending";
  return asset;
}

// Replaces the caller's extension by the one the bytes call for: PNG data named "photo.jpeg" is
// saved as "photo.png". A missing, blank or non-UTF-8 stem becomes "reference".
Result<ReferenceAsset> save_reference_image(std::string_view name, std::string_view bytes,
                                            const std::string& source) {
  LUMIDRA_CHECK(check_reference_image_size(bytes.size()));
  LUMIDRA_TRY(std::string ext, reference_extension(bytes));
  std::string stem = "reference";
  if (auto last = final_component(name); last && is_valid_utf8(*last)) {
    std::string_view s = *last;
    if (auto dot = s.find_last_of('.'); dot != std::string_view::npos && dot > 0) s = s.substr(0, dot);
    if (!is_blank(s)) stem = std::string(s);
  }
  return save_reference_material(stem + "." + ext, bytes, source, false);
}

Result<std::vector<ReferenceAsset>> import_reference_files(const std::vector<std::string>& paths,
                                                           const std::string& source, bool video_allowed) {
  if (paths.size() > kMaxReferencePaths)
    return make_error("一次最多导入 " + std::to_string(kMaxReferencePaths) + " 张参考图。");
  if (source != "drop" && source != "clipboard" && source != "local") return make_error("参考图来源无效。");
  // A first pass over all paths, so that a missing, oversized or non-regular file is refused
  // before anything is stored.
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      return make_error("读取参考图信息失败（" + p + "）：" + last_system_error_text());
    if (!S_ISREG(st.st_mode)) return make_error("参考图路径不是文件：" + p);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (video_allowed && is_video_path(p)) {
      if (size > kMaxReferenceVideoBytes) return make_error("单个视频不能超过 50 MB。");
    } else if (video_allowed) {
      if (size > kMaxReferenceImageBytes) return make_error("图片不能超过 40 MB。");
    } else {
      LUMIDRA_CHECK(check_reference_image_size(size));
    }
  }
  std::vector<ReferenceAsset> stored;
  // Makes the import all or nothing: each error return in the loop below must go through here, or
  // files already stored would stay behind. The error passes through unchanged.
  auto undo = [&stored](Error e) -> Error {
    for (const auto& a : stored) ::unlink(a.local_path.c_str());
    return e;
  };
  for (const auto& p : paths) {
    const bool video = video_allowed && is_video_path(p);
    // The user's own file: a link at its name is followed, as the dialog chose it.
    auto opened = open_regular_file(p, AtName::follow_link);
    if (!opened.ok()) return undo(make_error("读取参考图失败（" + p + "）：" + opened.message()));
    // Applies the limits again while reading, because a file can grow or be replaced after the
    // first pass.
    auto bytes = read_fd_to_end(opened->fd.get(), video ? kMaxReferenceVideoBytes : kMaxReferenceImageBytes,
                                video ? "单个视频不能超过 50 MB。" : "单张参考图不能超过 40 MB。");
    if (!bytes.ok()) {
      // A size refusal is recognised by its wording and returned as it stands; other read errors
      // gain the path.
      if (bytes.message().find("不能超过") != std::string::npos) return undo(std::move(bytes).error());
      return undo(make_error("读取参考图失败（" + p + "）：" + bytes.message()));
    }
    std::string name = "reference";
    const std::string file_name = fs::path(p).filename().native();
    if (auto last = final_component(file_name); last && is_valid_utf8(*last)) name = std::string(*last);
    auto asset = video ? save_reference_material(name, *bytes, source, true) : save_reference_image(name, *bytes, source);
    if (!asset.ok()) return undo(std::move(asset).error());
    stored.push_back(std::move(asset).value());
  }
  return stored;
}

// Takes the size from the disk, so it fails if the stored file is gone.
Result<CanvasMediaItem> reference_to_canvas_media_item(const ReferenceAsset& asset) {
  struct stat st {};
  if (::stat(asset.local_path.c_str(), &st) != 0) return make_error("读取素材大小失败：" + last_system_error_text());
  return CanvasMediaItem{asset, is_video_path(asset.local_path) ? "video" : "image",
                         static_cast<std::uint64_t>(st.st_size)};
}

std::string write_canvas_media_items(const std::vector<CanvasMediaItem>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // More than the opening bracket means an item was already written, so a comma is due. An empty
    // list gives "[]".
    if (out.size() > 1) out += ',';
    out += '{';
    workspace::append_reference_asset_members(out, item.asset);
    // media_kind is inserted as it stands and must therefore need no JSON escaping.
    out += ",\"mediaKind\":\"" + item.media_kind + "\",\"sizeBytes\":" + std::to_string(item.size_bytes) + "}";
  }
  out += ']';
  return out;
}

std::string write_reference_assets(const std::vector<ReferenceAsset>& assets) { return json::write(assets); }

}  // namespace lumidra::media
