#include "projects/deletion_records.h"

#include <set>
#include <string_view>
#include <system_error>

#include "config/atomic_store.h"
#include "config/data_dir.h"
#include "projects/library.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

const json::Table<DeletionRecord>& json_table(const DeletionRecord*) {
  static const json::Table<DeletionRecord> table("DeletionRecord", {
      field<&DeletionRecord::schema_version>("schemaVersion").required(),
      field<&DeletionRecord::id>("id").required(),
      field<&DeletionRecord::deleted_at>("deletedAt").required(),
      field<&DeletionRecord::cleanup_pending>("cleanupPending").required(),
  });
  return table;
}

namespace {

// The id part of a record file's name: "<id>.json", "<id>.json.bak" or
// "<id>.json.tmp"; anything else (a write's "<id>.json.<uuid>.tmp") is no record.
std::optional<std::string_view> id_part(std::string_view name) {
  for (std::string_view suffix : {".json", ".json.bak", ".json.tmp"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

bool cleanup_unfinished(const fs::path& record_path, std::string_view id) {
  Result<std::optional<DeletionRecord>> read = config::read_json_guarded<DeletionRecord>(
      record_path, "项目删除记录", kDeletionRecordFileCap, kDeletionRecordJsonCap);
  if (!read.ok() || !read->has_value()) return true;
  const DeletionRecord& record = **read;
  if (record.schema_version != 1 || record.id != id) return true;
  return record.cleanup_pending;
}

std::string enumeration_failure(const std::error_code& ec) { return "读取项目删除记录失败：" + ec.message(); }

}  // namespace

Result<std::vector<std::string>> read_deletion_records(const fs::path& root, bool pending_only) {
  fs::path dir = deletion_records_dir(root);
  if (Status safe = config::ensure_safe_path(dir); !safe.ok()) return safe.error();
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return std::vector<std::string>{};

  std::set<std::string> ids;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error(enumeration_failure(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::optional<std::string_view> part = id_part(name);
    if (!part) continue;
    Result<std::string> id = parse_project_id(*part);
    if (!id.ok()) continue;
    if (ids.contains(*id)) continue;
    Result<fs::path> record_path = deletion_record_path(root, *id);
    if (!record_path.ok()) return record_path.error();
    if (!pending_only || cleanup_unfinished(*record_path, *id)) ids.insert(*id);
  }
  if (ec) return make_error(enumeration_failure(ec));
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace lumidra::projects
