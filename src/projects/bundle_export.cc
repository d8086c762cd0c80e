// Export: a project of the library with every local file its canvas and its
// white models name, copied into a new bundle folder.

#include <errno.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>

#include "common/dir_ops.h"
#include "common/file_names.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/atomic_store.h"
#include "config/media_roots.h"
#include "projects/bundle.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

namespace {

struct ExportContext {
  fs::path assets;
  std::map<fs::path, std::string> packed;  // canonical source -> bundle reference
  std::uint64_t total = 0;
  // Kind checks already passed, by (canonical source, form): a GLB named by
  // many nodes is read and validated once, not once per mention.
  std::set<std::pair<fs::path, MediaForm>> checked;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::string> bundle_project_media(const std::string& text, ExportContext& ctx, bool material) {
  struct stat st {};
  if (holds_nul(text) || ::lstat(text.c_str(), &st) != 0) return make_error("项目引用的本地媒体不存在，无法完整备份。");
  const std::string invalid = "项目引用的本地媒体无效、过大或为符号链接。";
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kBundleMaxFileBytes)
    return make_error(invalid);
  fs::path canonical;
  if (material) {
    LUMIDRA_TRY(canonical, config::validate_managed_media(text, config::managed_media_roots(), kBundleMaxMaterialBytes));
  } else {
    Result<fs::path> resolved = resolve_real_path(text);
    if (!resolved.ok()) return make_error("无法验证项目媒体路径。");
    canonical = std::move(resolved).value();
  }
  const MediaForm form = material ? MediaForm::material : MediaForm::media;
  std::optional<OpenedFile> source;
  std::string ext;
  if (!ctx.checked.contains({canonical, form})) {
    Result<OpenedFile> opened = open_for_reading(canonical);
    // What is read and copied is the file that was checked above: a swap of
    // the name in between is refused, never followed.
    if (opened.ok() && (!opened->regular() || opened->info.st_dev != st.st_dev || opened->info.st_ino != st.st_ino))
      return make_error(invalid);
    if (opened.ok()) source.emplace(std::move(opened).value());
    LUMIDRA_TRY(ext, check_bundle_media_kind(canonical, form, source ? &*source : nullptr));
    ctx.checked.insert({canonical, form});
  }
  if (auto hit = ctx.packed.find(canonical); hit != ctx.packed.end()) return hit->second;
  if (ctx.packed.size() >= kBundleMaxFiles) return make_error("项目媒体文件数量超过 500 个备份上限。");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (ctx.total + size < ctx.total) return make_error("项目媒体总大小无效。");
  if (ctx.total + size > kBundleMaxTotalBytes) return make_error("项目媒体总大小超过 2 GiB 备份上限。");
  if (!source) {
    // Checked in its other form already, but not packed: open it now.
    Result<OpenedFile> opened = open_for_reading(canonical);
    if (!opened.ok()) return make_error("复制项目媒体失败：" + opened.message());
    if (!opened->regular() || opened->info.st_dev != st.st_dev || opened->info.st_ino != st.st_ino)
      return make_error(invalid);
    source.emplace(std::move(opened).value());
    if (ext.empty()) {
      LUMIDRA_TRY(ext, check_bundle_media_kind(canonical, form, &*source));
    }
  }
  const std::string name = new_uuid_v4_string() + "." + ext;
  if (Status copied = copy_fd_to_new_file(source->fd.get(), size, ctx.assets / name, 0644); !copied.ok())
    return make_error("复制项目媒体失败：" + copied.message());
  ctx.total += size;
  std::string reference = std::string(kBundleRefPrefix) + name;
  ctx.packed.emplace(canonical, reference);
  return reference;
}

std::string sanitise_bundle_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// "{name}.lumidra-project", or "{name}-{n}.lumidra-project". A Linux file
// name holds at most 255 bytes, which 80 wide characters already pass; only
// then is the name cut, on a character boundary.
std::string bundle_folder_name(std::string_view sanitised, std::uint32_t n) {
  std::string suffix = (n < 2 ? std::string() : "-" + std::to_string(n)) + std::string(kBundleSuffix);
  return fit_file_name("", sanitised, suffix);
}

// Picks the first free name and creates it exclusively: a folder made by
// someone else in between is never written into (or removed on failure); the
// next number is tried instead.
Result<fs::path> create_bundle_folder(const fs::path& target_dir, const std::string& sanitised) {
  for (std::uint64_t n = 1; n <= 4'294'967'294ull; ++n) {
    fs::path candidate = target_dir / bundle_folder_name(sanitised, static_cast<std::uint32_t>(n));
    if (exists_following_links(candidate)) continue;
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno == EEXIST) continue;
    return make_error("创建项目备份目录失败：" + last_system_error_text());
  }
  return make_error("备份名称数量已达上限。");
}

Status fill_bundle(const fs::path& bundle, const ProjectDocument& doc) {
  ExportContext ctx;
  ctx.assets = bundle / "assets";
  LUMIDRA_TRY(std::vector<model3d::SavedAsset> models, read_model3d_asset_entries(doc.canvas, ModelMode::export_mode));
  json::Value work = json::Value::object();
  work.set("canvas", doc.canvas);
  work.set("model3dAssets", write_portable_model3d_assets(models));
  LUMIDRA_CHECK(rewrite_bundle_media(
      work, [&](const std::string& text, bool material) { return bundle_project_media(text, ctx, material); }));
  PortableProject manifest;
  LUMIDRA_TRY(manifest.model3dAssets, read_portable_model3d_assets(work["model3dAssets"]));
  manifest.format = std::string(kBundleFormat);
  manifest.version = 1;
  manifest.name = doc.name;
  manifest.canvas = std::move(*work.find("canvas"));
  if (write_portable_project(manifest).size() > kProjectJsonCap)
    return make_error("项目备份清单过大，请拆分项目后重试。");
  return config::atomic_write_json(bundle / "project.json", manifest);
}

}  // namespace

Result<std::string> export_local_project_blocking(const fs::path& root, std::string_view id, std::string_view target_dir) {
  LUMIDRA_TRY(ProjectDocument doc, load_project(root, id));
  const fs::path target(target_dir);
  struct stat st {};
  if (holds_nul(target_dir) || target_dir.empty() || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return make_error("请选择有效的项目备份位置。");
  LUMIDRA_TRY(fs::path bundle, create_bundle_folder(target, sanitise_bundle_name(doc.name)));
  if (::mkdir((bundle / "assets").c_str(), 0755) != 0) {
    std::string cause = last_system_error_text();
    (void)remove_tree(bundle);
    return make_error("创建项目备份目录失败：" + cause);
  }
  if (Status filled = fill_bundle(bundle, doc); !filled.ok()) {
    (void)remove_tree(bundle);
    return std::move(filled).error();
  }
  return utf8_lossy((target / bundle.filename()).native());
}

}  // namespace lumidra::projects
