/*
 * Picks a delivery folder's name, ties the folder to one run, version and binding through its
 * manifest, and keeps the registry of delivery folders. The order is choose, create, bind, write
 * the files, write the manifest, register; deliver_artifacts follows it under its lock, because
 * several steps act on what they have just read from disk. Existing JSON that is damaged or does
 * not fit is left as it was, not replaced with a fresh file.
 */
#include "skill_delivery/folders.h"

#include <sys/stat.h>

#include "common/file_names.h"
#include "common/io.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"
#include "imaging/safe_save.h"

namespace lumidra::skill_delivery {
namespace fs = std::filesystem;

namespace {

// False for any failure of stat, not only a missing file. A broken link counts as absent, because
// stat follows links.
bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A null pointer stands for a missing key and compares unequal, so the result of find can be
// passed straight in.
bool is_integer_equal(const json::Value* v, std::uint64_t expected) {
  return v != nullptr && v->is_u64() && v->as_u64() == expected;
}

bool is_string_equal(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

// This first form has no results and no `complete` key. Both come with write_delivery_manifest, so
// a manifest without `complete` belongs to a delivery that was bound but did not reach its final
// write.
json::Value manifest(const std::string& run_id, std::uint32_t version, const json::Value& binding) {
  return json::Value::object({{"schemaVersion", 1},
                              {"runId", run_id},
                              {"version", version},
                              {"binding", binding},
                              {"items", json::Value::array()}});
}

}  // namespace

fs::path skill_delivery_directories_path() {
  return config::resolve_data_dir() / "skill-delivery-directories.json";
}

Result<json::Value> read_delivery_json(const fs::path& path) {
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(last_system_error_text());
  // Refuses an oversized file before loading it. The read below has the same limit, in case the
  // file grows in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDeliveryJsonBytes) return make_error("交付清单超过大小上限。");
  LUMIDRA_TRY(std::string bytes, read_file_to_string(path, kMaxDeliveryJsonBytes, "交付清单超过大小上限。"));
  Result<json::Value> value = json::parse_bytes(bytes);
  if (!value.ok()) return make_error("交付清单损坏，原文件已保留。");
  return std::move(value).value();
}

Status write_delivery_json(const fs::path& path, const json::Value& value) {
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  LUMIDRA_CHECK(config::ensure_safe_path(with_json_extension(path, "json.bak")));
  return config::atomic_write_json(path, value);
}

// For run "1a2b3c4d-...", version 2 and label "Poster", the candidates are the plain run folder if
// it exists, then "Poster v2" if it is free or already this run's, then "Poster 1a2b3c4d v2". The
// last is returned without a look inside; bind_delivery_manifest refuses it if it holds something
// else.
Result<fs::path> choose_delivery_folder(const fs::path& target, const std::optional<std::string>& label,
                                        const std::string& run_id, std::uint32_t version) {
  const std::string v = std::to_string(version);
  const fs::path plain = target / (run_id + "-v" + v);
  const std::string_view trimmed = label ? trim(*label) : std::string_view();
  // An existing plain folder wins over the label, so a label added on a retry does not split one
  // version across two folders.
  if (trimmed.empty() || exists_at(plain)) return plain;
  const std::string labelled_name = std::string(trimmed) + " v" + v;
  // The uncut name is checked, so the 150 character limit covers label and version together.
  LUMIDRA_CHECK(check_file_name(labelled_name));
  // The version and the run prefix tell folders apart: only the label is cut.
  const fs::path labelled = target / fit_file_name("", trimmed, " v" + v);
  if (!exists_at(labelled)) return labelled;
  // A manifest that is missing or unreadable counts as belonging to something else: the error is
  // not passed on but leads to the qualified name.
  if (auto existing = read_delivery_json(labelled / kManifestName); existing.ok()) {
    if (is_string_equal(existing->find("runId"), run_id) && is_integer_equal(existing->find("version"), version)) {
      return labelled;
    }
  }
  const std::string qualified_name = std::string(trimmed) + " " + run_id.substr(0, 8) + " v" + v;
  LUMIDRA_CHECK(check_file_name(qualified_name));
  return target / fit_file_name("", trimmed, " " + run_id.substr(0, 8) + " v" + v);
}

Status bind_delivery_manifest(const fs::path& folder, const std::string& run_id, std::uint32_t version,
                              const json::Value& binding) {
  const fs::path path = folder / kManifestName;
  if (exists_at(path)) {
    LUMIDRA_TRY(json::Value existing, read_delivery_json(path));
    const json::Value* bound = existing.find("binding");
    // Any difference refuses the folder, even the same items in another order. On a match the old
    // manifest stays in place, with its recorded results, until the final write.
    if (!existing.is_object() || !is_integer_equal(existing.find("schemaVersion"), 1) ||
        !is_string_equal(existing.find("runId"), run_id) || !is_integer_equal(existing.find("version"), version) ||
        bound == nullptr || !(*bound == binding)) {
      return make_error("本次交付内容与已有版本不同，请使用新版本目录。");
    }
    return {};
  }
  return imaging::save_file_no_overwrite(path, json::to_compact(manifest(run_id, version, binding)));
}

// Builds the manifest anew instead of editing the one on disk, so `binding` must be the value
// given to bind_delivery_manifest, or a retry would no longer match.
Status write_delivery_manifest(const fs::path& folder, const std::string& run_id, std::uint32_t version,
                               const json::Value& binding, const std::vector<DeliveryItemResult>& items,
                               bool complete) {
  json::Value m = manifest(run_id, version, binding);
  json::Value results = json::Value::array();
  for (const DeliveryItemResult& item : items) results.push_back(to_json(item));
  m.set("items", std::move(results));
  m.set("complete", complete);
  return write_delivery_json(folder / kManifestName, m);
}

Result<std::string> register_delivery_directory(const fs::path& registry, const fs::path& folder) {
  json::Value directories = json::Value::array();
  // A missing registry starts as an empty list. One that is present but unreadable or of another
  // schema ends the call, because rewriting it would lose the folders it lists.
  if (exists_at(registry)) {
    LUMIDRA_TRY(json::Value existing, read_delivery_json(registry));
    if (!existing.is_object() || !is_integer_equal(existing.find("schemaVersion"), 1)) {
      return make_error("交付目录索引版本不受支持。");
    }
    const json::Value* listed = existing.find("directories");
    if (listed == nullptr || !listed->is_array() || listed->size() > kMaxRegisteredDirectories) {
      return make_error("交付目录索引格式无效。");
    }
    directories = *listed;
  }
  const std::string text = utf8_lossy(folder.string());
  bool present = false;
  // Entries are compared as exact text, so a folder keeps a single entry only if callers pass it
  // by the same path each time.
  for (const json::Value& entry : directories.items()) present = present || is_string_equal(&entry, text);
  if (!present) {
    // The reader refuses a registry longer than the limit, so a full one
    // stops new registrations instead of becoming unreadable.
    if (directories.size() >= kMaxRegisteredDirectories) return make_error("交付目录索引已满，无法登记新的交付目录。");
    directories.push_back(text);
  }
  LUMIDRA_CHECK(write_delivery_json(
      registry, json::Value::object({{"schemaVersion", 1}, {"directories", std::move(directories)}})));
  return text;
}

}  // namespace lumidra::skill_delivery
