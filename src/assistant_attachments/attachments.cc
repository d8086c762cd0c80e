/*
 * Copies a turn's images into its own folder, reads text from attached documents and removes turn
 * folders. Every use of a turn folder goes through attachment_turn_dir, which checks the id and
 * the path before anything is written or deleted. Both images and documents are read by
 * read_attachment_bounded, which holds the size limit before and during the read. Problems with a
 * single file are reported in that file's item, so the other images of a call are still copied.
 */
#include "assistant_attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/dir_ops.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "imaging/image.h"
#include "imaging/safe_save.h"
#include "office_text/office_text.h"

namespace lumidra::assistant_attachments {
namespace fs = std::filesystem;

const json::Table<AttachmentImageItem>& json_table(const AttachmentImageItem*) {
  static const json::Table<AttachmentImageItem> table("AttachmentImageItem", {
      json::field<&AttachmentImageItem::path>("path").required(),
      json::field<&AttachmentImageItem::name>("name").required(),
      json::field<&AttachmentImageItem::status>("status").required(),
      json::field<&AttachmentImageItem::reason>("reason").required(),
  });
  return table;
}

const json::Table<AttachmentText>& json_table(const AttachmentText*) {
  static const json::Table<AttachmentText> table("AttachmentText", {
      json::field<&AttachmentText::path>("path").required(),
      json::field<&AttachmentText::name>("name").required(),
      json::field<&AttachmentText::text>("text").required(),
      json::field<&AttachmentText::truncated>("truncated").required(),
      json::field<&AttachmentText::status>("status").required(),
      json::field<&AttachmentText::reason>("reason").required(),
  });
  return table;
}

namespace {

// realpath needs every component to exist, so callers use this only once the folder is there.
Result<fs::path> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return make_error(last_system_error_text());
  return fs::path(buf);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The last component, as the interface shows it next to the file.
std::string display_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/a/b/" gives "b", while "/a/.." gives an empty name because ".." names no file.
  if (last == ".." || last == "/") return "";
  return std::string(last);
}

// Compared with the extension without its dot. "docx" and "xlsx" are absent because
// read_attachment_text gives them their own readers.
constexpr std::array<std::string_view, 8> kTextExtensions = {"md",   "txt",  "csv", "tsv",
                                                            "srt", "vtt", "json", "lumidra-skill"};
constexpr std::array<std::string_view, 4> kImageExtensions = {"png", "jpg", "jpeg", "webp"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto v : list)
    if (v == value) return true;
  return false;
}

AttachmentImageItem copy_one(const fs::path& attachments, std::string_view turn_id, const fs::path& turn,
                             const std::string& source) {
  AttachmentImageItem item;
  item.name = display_name(source);
  // Returns a copy of item with its name kept, so the user can still tell which file failed.
  auto failed = [&item](std::string reason) {
    item.status = "error";
    item.reason = std::move(reason);
    item.path.clear();
    return item;
  };
  const std::string ext = office_text::lowercase_extension(source);
  if (!one_of(kImageExtensions, ext)) return failed("只支持 PNG、JPG、JPEG、WEBP 图片。");
  auto bytes = read_attachment_bounded(source, kMaxImageBytes);
  if (!bytes.ok()) return failed(bytes.message());
  // Proves that the bytes are an image; the copy keeps them unchanged.
  if (auto decoded = imaging::decode_image_bounded(std::string_view(*bytes)); !decoded.ok())
    return failed(decoded.message());
  // The folder is created only after the bytes were read and decoded, so a turn whose images are
  // all refused leaves no empty folder behind.
  if (auto made = config::create_private_directories(turn); !made.ok()) return failed(made.message());
  if (auto safe = config::ensure_safe_path(turn); !safe.ok()) return failed(safe.message());
  // Checked again because the folder now exists: when copy_attachment_images made the first check
  // it may have been missing, and then the real path comparison is skipped.
  if (auto inside = attachment_turn_dir(attachments, turn_id); !inside.ok()) return failed(inside.message());
  auto canonical = real_path(turn);
  if (!canonical.ok()) return failed(canonical.message());
  // A fresh UUID per copy keeps sources with equal names apart, and the same source given twice
  // yields two files.
  const fs::path target = *canonical / (new_uuid_v4_string() + "." + ext);
  if (auto saved = imaging::save_file_no_overwrite(target, *bytes); !saved.ok()) return failed(saved.message());
  item.path = target.string();
  item.status = "ready";
  item.reason.clear();
  return item;
}

}  // namespace

fs::path assistant_attachments_dir() { return config::resolve_data_dir() / "assets" / "assistant-attachments"; }

Result<fs::path> attachment_turn_dir(const fs::path& attachments, std::string_view turn_id) {
  auto id = Uuid::parse(turn_id);
  if (!id) return make_error("附件轮次编号无效。");
  // Text that parses as a UUID but is spelled differently from its canonical form is refused, so
  // one id maps to one folder name. The name also holds no slash or "..", which matters as it is
  // joined to the path next.
  if (id->to_string() != turn_id) return make_error("附件轮次编号必须使用规范 UUID。");
  const fs::path turn = attachments / std::string(turn_id);
  LUMIDRA_CHECK(config::ensure_safe_path(attachments));
  LUMIDRA_CHECK(config::ensure_safe_path(turn));
  // A missing folder has no real path to compare, so the path is returned as it is and the caller
  // may create it.
  if (!exists_no_follow(turn)) return turn;
  LUMIDRA_TRY(fs::path real_turn, real_path(turn));
  LUMIDRA_TRY(fs::path real_root, real_path(attachments));
  // The folder must be a direct child of the root. If the turn entry led to /other/x, its parent
  // /other would differ from the root and be refused.
  if (real_turn.parent_path() != real_root) return make_error("附件目录越界。");
  return turn;
}

Status remove_attachment_turn_dir(const fs::path& attachments, std::string_view turn_id) {
  // The checks run before remove_tree, so a malformed id never reaches the deletion.
  LUMIDRA_TRY(fs::path turn, attachment_turn_dir(attachments, turn_id));
  if (!exists_no_follow(turn)) return ok_status();
  return remove_tree(turn);
}

Result<std::string> read_attachment_bounded(const fs::path& path, std::uint64_t limit) {
  const std::string not_regular = "文件超过大小上限（" + std::to_string(limit) + " 字节）或不是普通文件。";
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  // The checks below are made on the descriptor itself, so a link or a FIFO
  // swapped in after the path check can neither be followed nor block.
  auto file = open_for_reading(path);
  if (!file.ok()) {
    // Opening a link without following it fails with ELOOP. That case is recognised by its message
    // text and reported like any other file that is not regular.
    if (file.message() == system_error_text(ELOOP)) return make_error(not_regular);
    return file.error();
  }
  if (!file->regular() || file->size() > limit) return make_error(not_regular);
  // The limit is passed again because the file may grow after its size was taken; a file of
  // exactly `limit` bytes passes the check above.
  return read_fd_to_end(file->fd.get(), static_cast<std::size_t>(limit), "文件在读取期间超过大小上限。");
}

Result<std::vector<AttachmentImageItem>> copy_attachment_images(const fs::path& attachments, std::string_view turn_id,
                                                                const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxAttachmentsPerTurn) return make_error("每轮最多添加 10 个附件。");
  // A bad count or turn id fails the whole call before any file is touched; later failures affect
  // one item each, and items keep the order of paths.
  LUMIDRA_TRY(fs::path turn, attachment_turn_dir(attachments, turn_id));
  std::vector<AttachmentImageItem> items;
  items.reserve(paths.size());
  for (const auto& source : paths) items.push_back(copy_one(attachments, turn_id, turn, source));
  return items;
}

AttachmentText read_attachment_text(const std::string& path, std::string_view purpose) {
  AttachmentText out;
  out.path = path;
  out.name = display_name(path);
  // Returns whatever out holds by then, which is how the "partial" outcome carries its shortened
  // text along with the reason.
  auto refuse = [&out](std::string status, std::string reason) {
    out.status = std::move(status);
    out.reason = std::move(reason);
    return out;
  };
  const std::string ext = office_text::lowercase_extension(path);
  const bool docx = ext == "docx", xlsx = ext == "xlsx";
  if (!docx && !xlsx && !one_of(kTextExtensions, ext)) {
    return refuse("unsupported", ext == "pdf" ? "当前不支持 PDF 文字或扫描识别，请提供 TXT、DOCX 或页面图片。"
                                              : "不支持此附件格式，请转换为文字、DOCX、XLSX 或图片。");
  }
  // The purpose picks both limits, bytes for the file and characters for the extracted text. An
  // unknown name leaves a null pointer, refused before the file is opened.
  const ReadPurpose* limits = purpose == kAssistantPurpose.name ? &kAssistantPurpose
                              : purpose == kSkillPurpose.name   ? &kSkillPurpose
                                                                : nullptr;
  if (limits == nullptr) return refuse("error", "读取用途无效。");
  auto bytes = read_attachment_bounded(path, limits->max_file_bytes);
  if (!bytes.ok()) return refuse("error", bytes.message());
  auto text = docx ? office_text::read_docx_text(*bytes)
              : xlsx ? office_text::read_xlsx_text(*bytes)
                     : office_text::read_text_material(*bytes);
  if (!text.ok()) return refuse("error", text.message());
  std::string_view kept = utf8_prefix_chars(*text, limits->max_chars);
  // kept is a view of the start of text, so a smaller byte size means something was cut. With the
  // "assistant" purpose, 24,001 characters become 24,000 and "partial", while exactly 24,000 stay
  // "ready".
  if (kept.size() < text->size()) {
    out.text = std::string(kept);
    out.truncated = true;
    return refuse("partial", "附件文字超过约 24000 字，请删减或拆分");
  }
  out.text = std::move(*text);
  out.status = "ready";
  return out;
}

}  // namespace lumidra::assistant_attachments
