#include "standard_transfer/standard_export.h"

#include "common/file_names.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "standard_transfer/standard_checks.h"
#include "workspace_store/file_ops.h"

namespace lumidra::standard_transfer {

namespace fs = std::filesystem;
using workspace_store::Presence;

namespace {

// The text up to the last component that names a file: trailing
// separators and "." components do not count; none is left for a root or a
// path ending in "..".
std::optional<std::string> with_file_name(std::string text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "." || (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0)) {
      text.erase(text.size() - 1);
      if (text.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  fs::path p(text);
  std::string name = p.filename().string();
  if (name.empty() || name == ".." || text == "/") return std::nullopt;
  return text;
}

}  // namespace

Result<fs::path> resolve_export_target(std::string_view target_path, std::string_view extension) {
  std::string_view trimmed = trim(target_path);
  if (trimmed.empty()) return make_error("没有选择保存位置。");
  auto text = with_file_name(std::string(trimmed));
  if (!text) return make_error("保存位置无效。");
  fs::path path(*text);
  std::string current = path.extension().string();  // "" or "." followed by the extension
  if (current.size() > 1 && std::string_view(current).substr(1) == extension) return path;
  path.replace_extension(std::string(extension));
  // The longer extension may take the name past what Linux holds.
  return path.parent_path() / fit_file_name_keeping_extension("", path.filename().string());
}

Result<StandardExport> build_standard_export(std::string_view kind,
                                             std::vector<StandardRecord> standards, UtcTime now) {
  LUMIDRA_TRY(std::vector<StandardRecord> checked, validate_standard_records(std::move(standards)));
  checked = clear_standard_images(std::move(checked));
  StandardExport file;
  if (kind == "pack") {
    if (checked.empty()) return make_error("规范库为空，无法导出。");
    file.standards = std::move(checked);
  } else if (kind == "single") {
    if (checked.size() != 1) return make_error("单条导出必须包含一套规范。");
    file.standard = std::move(checked.front());
  } else {
    return make_error("未知导出类型。");
  }
  auto stamp = format_rfc3339(now);
  if (!stamp.ok()) return make_error("生成导出时间失败：" + stamp.message());
  file.format = std::string(kTransferFormat);
  file.schema_version = kTransferSchemaVersion;
  file.exported_at = std::move(stamp).value();
  file.exported_by = std::string(kExportedBy);
  file.kind = std::string(kind);
  file.source = std::string(kExportSource);
  return file;
}

Status write_standard_export(const fs::path& final_path, const StandardExport& file) {
  if (!final_path.has_filename()) return make_error("保存位置无效。");
  fs::path parent = final_path.parent_path();
  std::error_code ec;
  if (parent.empty() || !fs::is_directory(parent, ec)) return make_error("保存目录不存在。");

  const std::string text = write_standard_export_text(file);
  // Short names of their own: the user's file name may already fill the 255
  // bytes Linux allows.
  const fs::path temp = temporary_path_beside(final_path), backup = temporary_path_beside(final_path);

  if (Status s = workspace_store::write_synced_new_file(temp, text, 0666); !s.ok()) {
    return make_error("写入导出文件失败：" + s.message());
  }
  // The copy of an existing target only matters when something goes wrong
  // after it; the target itself is never removed, the rename replaces it.
  bool backed_up = false;
  if (workspace_store::query_presence(final_path).presence == Presence::present) {
    if (Status s = workspace_store::copy_file_bytes(final_path, backup); !s.ok()) {
      fs::remove(temp, ec);
      return make_error("备份旧导出文件失败：" + s.message());
    }
    backed_up = true;
  }
  Status renamed = workspace_store::rename_into_place(temp, final_path);
  if (backed_up) fs::remove(backup, ec);
  if (!renamed.ok()) return make_error("提交导出文件失败：" + renamed.message());
  return {};
}

Result<std::string> export_standards(std::string_view kind, std::vector<StandardRecord> standards,
                                     std::string_view target_path) {
  const std::string_view extension = kind == "pack" ? kPackExtension : kSingleExtension;
  LUMIDRA_TRY(fs::path final_path, resolve_export_target(target_path, extension));
  LUMIDRA_TRY(StandardExport file, build_standard_export(kind, std::move(standards), utc_now()));
  LUMIDRA_CHECK(write_standard_export(final_path, file));
  return final_path.string();
}

}  // namespace lumidra::standard_transfer
