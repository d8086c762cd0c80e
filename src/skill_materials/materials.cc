/*
 * Imports chosen files and folders into the material store. Paths are first walked into one flat
 * list of resolved files, then the sizes are summed, and only after that is anything copied, so a
 * batch refused for its count, depth or size writes nothing. Each listed file becomes one item,
 * classified by its extension through a fixed table that the reading side also queries. A failed
 * copy is recorded in its item, while a failed walk or metadata read ends the call.
 */
#include "skill_materials/materials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "common/io.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "imaging/image.h"
#include "imaging/safe_save.h"

namespace lumidra::skill_materials {
namespace fs = std::filesystem;

const json::Table<SkillMaterial>& json_table(const SkillMaterial*) {
  using json::field;
  static const json::Table<SkillMaterial> table("SkillMaterial", {
      field<&SkillMaterial::id>("id").required(),
      field<&SkillMaterial::name>("name").required(),
      field<&SkillMaterial::relative_path>("relativePath").required(),
      field<&SkillMaterial::local_path>("localPath").required(),
      field<&SkillMaterial::kind>("kind").required(),
      field<&SkillMaterial::size_bytes>("sizeBytes").required(),
      field<&SkillMaterial::status>("status").required(),
      field<&SkillMaterial::note>("note").required(),
  });
  return table;
}

namespace {

constexpr std::size_t kMaxPaths = 100;
constexpr int kMaxDepth = 8;
// Counts the entries of a single folder, subfolders included; kMaxFiles counts files over the
// whole call.
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxFiles = 100;
constexpr std::uint64_t kMaxFileBytes = 268'435'456;
constexpr std::uint64_t kMaxBatchBytes = 1'073'741'824;
constexpr std::uint64_t kMaxImageBytes = 41'943'040;

struct Collected {
  fs::path resolved;
  std::string relative;
};

struct KindRow {
  std::array<std::string_view, 5> extensions;
  std::string_view kind, status, note;
};

constexpr std::string_view kKeptConvert = "已保留原文件；请转换为 DOCX、XLSX 或 CSV 后使用";
// Rows with fewer than five extensions are padded with empty views, which row_of must not match.
// Extensions are lower case and compared exactly, so callers pass them through lowercase_extension
// first.
constexpr std::array<KindRow, 9> kKinds{{
    {{"md", "txt", "srt", "vtt", "json"}, "text", "ready", "可读取文字；尚未进行内容分析"},
    {{"csv", "tsv"}, "spreadsheet", "ready", "可读取分隔文本，保留原始行列分隔"},
    {{"xlsx"}, "spreadsheet", "ready", "读取工作表名称、单元格位置及已有值；不执行公式，不读取嵌入图片"},
    {{"xls"}, "spreadsheet", "unsupported", kKeptConvert},
    {{"docx"}, "document", "ready", "读取正文与表格；不包含嵌入图片、批注和页眉页脚"},
    {{"doc"}, "document", "unsupported", kKeptConvert},
    {{"pdf"}, "document", "unsupported", "已保留原文件；当前未接入 PDF 文字或扫描识别，请提供 TXT、DOCX 或页面图片"},
    {{"png", "jpg", "jpeg", "bmp", "webp"}, "image", "ready", "可供视觉分析；尚未进行内容分析"},
    {{"mp4", "mov", "webm"}, "video", "partial", "视频文件已导入；原生读取不分析画面或声音，需另行提取参考帧；声音内容未读取"},
}};
constexpr KindRow kOther{{}, "other", "unsupported", "已保留原文件；当前没有此格式的内容读取器"};

const KindRow& row_of(std::string_view extension) {
  for (const KindRow& row : kKinds) {
    // Without the empty check, a file with no extension would match the padding of the "csv",
    // "tsv" row and be called a spreadsheet.
    if (!extension.empty() && std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end()) {
      return row;
    }
  }
  return kOther;
}


// Entries' names in byte order (full paths under one folder sort as their names).
Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return make_error(last_system_error_text());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    // Stops at name 2,001, so a huge folder is not read to its end; exactly 2,000 entries pass.
    if (names.size() > kMaxEntries) break;
    errno = 0;
  }
  // Saved here because closedir may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return make_error(system_error_text(err));
  if (names.size() > kMaxEntries) return make_error("文件夹条目过多，请选择更具体的素材目录。");
  std::sort(names.begin(), names.end());
  return names;
}

// Walks depth first, in name order, adding files to `list`. A chosen path has depth 0, so entries
// at depth 8 are accepted and one at depth 9 fails the call.
Status collect_material_files(const fs::path& path, const fs::path& base, int depth, std::vector<Collected>& list,
                              std::set<fs::path>& visited) {
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  if (depth > kMaxDepth) return make_error("文件夹层级超过 8 层，请选择更具体的素材目录。");
  Result<fs::path> resolved = resolve_real_path(path);
  if (!resolved.ok()) return make_error("无法读取所选材料：" + resolved.message());
  // Keyed by resolved path: a file reached twice, through a link or overlapping choices, is listed
  // once, and a link back to a parent folder ends here instead of recursing.
  if (!visited.insert(*resolved).second) return {};
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return make_error(last_system_error_text());
  if (S_ISDIR(st.st_mode)) {
    // Lists `path`, not the resolved folder, so that children keep a path that starts with `base`.
    LUMIDRA_TRY(const std::vector<std::string> names, list_folder(path));
    for (const std::string& name : names) LUMIDRA_CHECK(collect_material_files(path / name, base, depth + 1, list, visited));
    return {};
  }
  if (list.size() >= kMaxFiles) return make_error("一次最多导入 100 个材料文件，请拆分文件夹。");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return make_error(utf8_lossy(path.filename().string()) + " 超过单文件 256 MiB 上限。");
  }
  // `base` is the parent of the chosen path, so choosing "/a/b" lists "/a/b/c.txt" as "b/c.txt",
  // and a file chosen directly gets its bare name. lexically_relative gives an empty path when
  // there is no relative form; the full path is used then.
  const fs::path relative = path.lexically_relative(base);
  list.push_back({*resolved, utf8_lossy((relative.empty() ? path : relative).generic_string())});
  return {};
}

// The result becomes part of a file name, so an extension longer than 12 characters or with
// anything but ASCII letters and digits turns into "bin". The item's kind is not affected, as it
// is looked up from the original extension.
std::string stored_extension(std::string_view extension) {
  const bool plain = extension.size() <= 12 && std::all_of(extension.begin(), extension.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  return plain ? std::string(extension) : "bin";
}

// One item; an error here fails the whole call (the metadata read), every
// other failure ends up in the item.
Result<SkillMaterial> store_skill_material(const Collected& file, const fs::path& store) {
  // Taken from the resolved file, so a link is classified and named after its target.
  const std::string extension = lowercase_extension(file.resolved);
  const KindRow& row = row_of(extension);
  SkillMaterial item{new_uuid_v4_string(), utf8_lossy(file.resolved.filename().string()), file.relative, "",
                     std::string(row.kind), 0, std::string(row.status), std::string(row.note)};
  struct stat st {};
  if (::stat(file.resolved.c_str(), &st) != 0) return make_error(last_system_error_text());
  item.size_bytes = static_cast<std::uint64_t>(st.st_size);

  // Called on the spot: the early returns inside it, including those of the macros, end only this
  // lambda, and the error lands in `stored` rather than failing the batch.
  auto stored = [&]() -> Result<std::string> {
    LUMIDRA_CHECK(config::ensure_safe_path(file.resolved));
    if (item.size_bytes == 0) return make_error("文件为空。");
    if (row.kind == "image") {
      LUMIDRA_TRY(std::string bytes, office_text::read_material_bounded(file.resolved, kMaxImageBytes));
      // Decoding is only a test that the image is readable; the copy below takes the source file
      // as it is.
      LUMIDRA_CHECK(imaging::decode_image_bounded(bytes));
    }
    LUMIDRA_TRY(const std::string digest, imaging::sha256_file_hex(file.resolved));
    // Equal contents with the same extension map to one target, though each item has its own id.
    const fs::path target = store / (digest + "." + stored_extension(extension));
    Result<OpenedFile> source = open_regular_file(file.resolved, AtName::follow_link);
    if (!source.ok()) return make_error(source.message());
    LUMIDRA_CHECK(imaging::save_copy_no_overwrite(target, source->fd.get(), digest, kMaxFileBytes));
    return target.string();
  }();
  if (stored.ok()) {
    item.local_path = utf8_lossy(*stored);
  } else {
    // Kind and size are kept, and local_path stays empty.
    item.status = "error";
    item.note = stored.message();
  }
  return item;
}

}  // namespace

fs::path skill_materials_dir() { return config::resolve_data_dir() / "assets" / "skill-materials"; }

std::string_view material_kind_name(std::string_view extension) { return row_of(extension).kind; }

// The views point at string literals in the table, so they outlive the call.
StatusNote material_status_note(std::string_view extension) {
  const KindRow& row = row_of(extension);
  return {row.status, row.note};
}

// Items come back in the order the files were collected. If a metadata read fails midway, the call
// returns an error, but copies made for earlier files stay in the store.
Result<std::vector<SkillMaterial>> import_skill_materials_task(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxPaths) return make_error("请选择 1–100 个文件或文件夹。");
  std::vector<Collected> list;
  std::set<fs::path> visited;
  for (const std::string& text : paths) {
    const fs::path path(text);
    // A trailing "/" would make the folder its own parent.
    const fs::path tidy = path.has_filename() ? path : path.parent_path();
    // "/" is its own parent and ends up here, as does an empty string; "/home/docs/" was already
    // reduced to "/home/docs".
    if (tidy.empty() || !tidy.has_filename() || tidy == tidy.root_path()) {
      return make_error("所选路径不能是磁盘根目录。");
    }
    LUMIDRA_CHECK(collect_material_files(tidy, tidy.parent_path(), 0, list, visited));
  }
  if (list.empty()) return make_error("所选文件夹没有材料文件。");
  std::uint64_t total = 0;
  for (const Collected& file : list) {
    struct stat st {};
    if (::stat(file.resolved.c_str(), &st) != 0) return make_error(last_system_error_text());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Sticks at the maximum instead of wrapping, so an overflowing sum still exceeds the limit.
    // Four files of 256 MiB make exactly 1 GiB and pass.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  }
  if (total > kMaxBatchBytes) return make_error("本批材料超过 1 GiB，请分批导入。");
  const fs::path store = skill_materials_dir();
  LUMIDRA_CHECK(config::ensure_safe_path(store));
  LUMIDRA_CHECK(create_private_directories(store));
  std::vector<SkillMaterial> items;
  items.reserve(list.size());
  for (const Collected& file : list) {
    LUMIDRA_TRY(SkillMaterial item, store_skill_material(file, store));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace lumidra::skill_materials
