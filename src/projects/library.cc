#include "projects/library.h"

#include "common/uuid.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

LibraryPaths project_library_paths() {
  fs::path data = config::resolve_data_dir();
  return LibraryPaths{data / "projects", config::workspace_file_path()};
}

Result<std::string> parse_project_id(std::string_view text) {
  std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed) return make_error("项目 ID 无效。");
  std::string canonical = parsed->to_string();
  if (canonical != text) return make_error("项目 ID 必须使用规范 UUID。");
  return canonical;
}

fs::path deletion_records_dir(const fs::path& root) { return root / ".deleted"; }

Result<fs::path> deletion_record_path(const fs::path& root, std::string_view id) {
  Result<std::string> canonical = parse_project_id(id);
  if (!canonical.ok()) return canonical.error();
  fs::path path = deletion_records_dir(root) / (*canonical + ".json");
  for (const fs::path& candidate : config::json_backup_paths(path)) {
    if (Status safe = config::ensure_safe_path(candidate); !safe.ok()) return safe.error();
  }
  return path;
}

}  // namespace lumidra::projects
