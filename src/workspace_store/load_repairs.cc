#include "workspace_store/load_repairs.h"

#include "config/media_roots.h"

namespace lumidra::workspace_store {
namespace fs = std::filesystem;

namespace {

// Thumbnails read the whole image; at most this much.
constexpr std::uint64_t kThumbnailSourceCap = 40ull << 20;

void init_library(WorkspaceData& doc, const LoadRepairServices& s) {
  if (!s.init_project_library) return;
  // A read-only substitute carries no canvas of the real file: migrating it
  // would mark the move done and lose the real canvas once the file is back.
  std::optional<std::string> cause = s.init_project_library(doc.canvas, !doc.workspace_read_only);
  if (!cause) return;
  std::string warning = std::string(kLibraryInitFailedPrefix) + *cause;
  doc.workspace_warning = doc.workspace_warning ? *doc.workspace_warning + " " + warning : warning;
}

// Only images inside the managed media roots are read for a thumbnail: the
// document's paths come from the page, which must not get a view of any
// image on disk this way.
void fill_thumbnail(std::string& thumbnail, const std::string& local_path, const LoadRepairServices& s,
                    const std::vector<fs::path>& roots) {
  if (!thumbnail.empty()) return;
  Result<fs::path> real = config::validate_managed_media(local_path, roots, kThumbnailSourceCap);
  if (!real.ok()) return;
  thumbnail = s.thumbnail_data_url(*real);
}

void fill_thumbnails(WorkspaceData& doc, const LoadRepairServices& s) {
  if (!s.thumbnail_data_url || !s.media_roots) return;
  bool wanted = false;
  for (const auto& r : doc.references) wanted |= r.thumbnail.empty();
  for (const auto& standard : doc.standards)
    for (const auto& image : standard.images) wanted |= image.thumbnail.empty() && !image.local_path.empty();
  if (!wanted) return;
  const std::vector<fs::path> roots = s.media_roots();
  for (auto& r : doc.references) fill_thumbnail(r.thumbnail, r.local_path, s, roots);
  for (auto& standard : doc.standards)
    for (auto& image : standard.images)
      if (!image.local_path.empty()) fill_thumbnail(image.thumbnail, image.local_path, s, roots);
}

void repair_one(workspace::HistoryRecord& record, const LoadRepairServices& s) {
  workspace::DeliveryRecord& delivery = *record.delivery;
  std::vector<std::string> sources;
  if (record.video) {
    sources.push_back(record.video->local_path);
  } else {
    for (const auto& r : record.results) sources.push_back(r.local_path);
  }
  std::vector<std::string> copies = delivery.folder.paths.value_or(std::vector<std::string>{});
  std::vector<std::string> resolved = s.pick_result_paths(sources, copies);
  if (resolved.size() != sources.size()) return;
  if (record.video) {
    record.video->local_path = resolved[0];
  } else {
    for (std::size_t i = 0; i < record.results.size(); ++i) record.results[i].local_path = resolved[i];
  }
  for (auto& file : delivery.eagle_files) {
    for (std::size_t j = 0; j < sources.size(); ++j) {
      if (file.local_path == sources[j]) {
        file.local_path = resolved[j];
        break;
      }
    }
  }
}

void admit_results(const WorkspaceData& doc, const LoadRepairServices& s) {
  if (!s.authorize_result_preview) return;
  for (const auto& record : doc.history) {
    for (const auto& r : record.results) (void)s.authorize_result_preview(r.local_path);
    if (record.video) (void)s.authorize_result_preview(record.video->local_path);
  }
}

}  // namespace

void apply_load_repairs(WorkspaceData& doc, const LoadRepairServices& services) {
  init_library(doc, services);
  fill_thumbnails(doc, services);
  if (services.pick_result_paths) {
    for (auto& record : doc.history) {
      if (record.delivery && record.delivery->folder.status == workspace::DeliveryStatus::kSucceeded)
        repair_one(record, services);
    }
  }
  admit_results(doc, services);
}

AfterLoad load_repairs(LoadRepairServices services) {
  return [services = std::move(services)](WorkspaceData& doc) { apply_load_repairs(doc, services); };
}

}  // namespace lumidra::workspace_store
