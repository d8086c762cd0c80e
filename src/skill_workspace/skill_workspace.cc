/*
 * Loads and saves one JSON document on disk, using its revision number to detect competing
 * changes. A read turns the file into a checked document, or into an empty one when neither file
 * nor backup exists. A save runs the same check on the incoming payload before it compares
 * revisions and writes. Both tasks share one named mutex: load holds it while clearing stale
 * temporaries, save from its first check to the finished write.
 */
#include "skill_workspace/skill_workspace.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <unordered_set>

#include "common/io.h"
#include "common/named_mutex.h"
#include "common/utf8.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"

namespace lumidra::skill_workspace {
namespace {

namespace fs = std::filesystem;

NamedMutex& skill_library_write_lock() {
  static NamedMutex lock("技能库写入锁不可用。");
  return lock;
}

struct ArrayRule {
  std::string_view key;
  std::size_t limit;
};
constexpr std::array<ArrayRule, 3> kArrays{{{"skills", 1000}, {"sessions", 1000}, {"runs", 5000}}};

// The 200 limit counts bytes, not characters: an ID of three-byte Chinese characters can hold 66
// of them (198 bytes).
bool valid_item_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && !contains_control_character(id);
}

// Uniqueness is per array, since the set is new for each call: a skill and a session may share an
// ID, two skills may not. The size limit is tested before the loop, so an oversized array is
// refused without visiting its items.
Status check_items(const json::Value& document, const ArrayRule& rule) {
  const json::Value* array = document.find(rule.key);
  const std::string key(rule.key);
  if (array == nullptr || !array->is_array()) return make_error("技能库 " + key + " 必须是数组。");
  if (array->size() > rule.limit) {
    return make_error("技能库 " + key + " 超过 " + std::to_string(rule.limit) + " 项上限。");
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(array->size());
  for (const json::Value& item : array->items()) {
    const json::Value* id = item.is_object() ? item.find("id") : nullptr;
    if (id == nullptr || !id->is_string() || !valid_item_id(id->as_string())) {
      return make_error("技能库 " + key + " 存在无效 ID。");
    }
    if (!seen.insert(id->as_string()).second) return make_error("技能库 " + key + " 存在重复 ID。");
  }
  return {};
}

}  // namespace

fs::path skill_workspace_path() { return config::resolve_data_dir() / "skill-workspace.json"; }

json::Value empty_skill_workspace() {
  return json::Value::object({{"schemaVersion", 1},
                              {"revision", 0},
                              {"skills", json::Value::array()},
                              {"sessions", json::Value::array()},
                              {"runs", json::Value::array()}});
}

Result<std::uint64_t> check_skill_workspace(const json::Value& document) {
  // A document that is not an object leaves version null and fails here, so the later find calls
  // run on an object.
  const json::Value* version = document.is_object() ? document.find("schemaVersion") : nullptr;
  if (version == nullptr || !version->is_u64() || version->as_u64() != 1) {
    return make_error("技能库版本不受支持，请使用更新版本；原文件已保留。");
  }
  const json::Value* revision = document.find("revision");
  if (revision == nullptr || !revision->is_u64() || revision->as_u64() > kRevisionCeiling) {
    return make_error("技能库 revision 无效。");
  }
  for (const ArrayRule& rule : kArrays) LUMIDRA_CHECK(check_items(document, rule));
  if (json::to_compact(document).size() > kMaxCompactBytes) return make_error("技能库超过 16 MiB 上限。");
  return revision->as_u64();
}

Result<json::Value> read_skill_workspace_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    // ENOTDIR, a path component that is not a directory, counts as absent just like ENOENT. Other
    // failures, such as denied access, must not pass for an empty library, or a save could start
    // over from revision 0.
    if (err != ENOENT && err != ENOTDIR) return make_error("无法读取技能库：" + system_error_text(err));
    struct stat backup {};
    if (::stat(with_json_extension(path, "json.bak").c_str(), &backup) == 0) {
      return make_error("技能库主文件缺失，检测到备份；请恢复备份后再保存。");
    }
    return empty_skill_workspace();
  }
  if (S_ISDIR(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
    return make_error("技能库文件无效或超过大小上限。");
  }
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  Result<OpenedFile> file = open_regular_file(path);
  if (!file.ok()) return make_error("读取技能库失败：" + file.message());
  // The file may have grown since stat, so one byte beyond the limit is requested: a longer result
  // proves the excess.
  Result<std::string> bytes = read_up_to(file->fd.get(), kMaxFileBytes + 1);
  if (!bytes.ok()) return make_error("读取技能库失败：" + bytes.message());
  if (bytes->size() > kMaxFileBytes) return make_error("技能库文件超过大小上限。");
  Result<json::Value> document = json::parse_bytes(*bytes);
  if (!document.ok()) return make_error("技能库文件损坏，已保留原文件及备份，请先恢复后再保存。");
  if (auto revision = check_skill_workspace(*document); !revision.ok()) return make_error(revision.message());
  return std::move(document).value();
}

Result<json::Value> load_skill_workspace_task(const fs::path& path) {
  {
    // What a save killed mid-way left; a save of this process is newer.
    LUMIDRA_TRY(auto guard, skill_library_write_lock().lock());
    remove_stale_json_temporaries(path, process_start_time());
  }
  return read_skill_workspace_file(path);
}

Result<json::Value> save_skill_workspace_task(const fs::path& path, json::Value payload,
                                              std::uint64_t expected_revision) {
  // Held across the read, the comparison and the write. If two saves both expect revision 7, the
  // first stores 8 and the second then reads 8 and gets the conflict; without the lock both could
  // read 7 and one update would be lost.
  LUMIDRA_TRY(auto guard, skill_library_write_lock().lock());
  LUMIDRA_TRY(const std::uint64_t sent_revision, check_skill_workspace(payload));
  // Saving from the ceiling is refused because the result would carry ceiling + 1, which
  // check_skill_workspace rejects on the next read.
  if (sent_revision != expected_revision || expected_revision >= kRevisionCeiling) {
    return make_error("技能库请求版本不一致或已达上限，请刷新后重试。");
  }
  // With no file yet this is the empty library at revision 0, so a first save must expect 0 and
  // stores 1.
  LUMIDRA_TRY(const json::Value current, read_skill_workspace_file(path));
  const json::Value* stored = current.find("revision");
  if (stored == nullptr || !stored->is_u64() || stored->as_u64() != expected_revision) {
    return make_error(std::string(kConflictMessage));
  }
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  LUMIDRA_CHECK(config::ensure_safe_path(with_json_extension(path, "json.bak")));
  payload.set("revision", expected_revision + 1);
  LUMIDRA_CHECK(config::atomic_write_json(path, payload));
  return payload;
}

void register_commands(lib::CommandTable& table) {
  using namespace lib::args;
  table.add({"load_skill_workspace", lib::Mode::worker, "读取技能库线程异常。"},
            [](lib::CallContext& ctx) -> Result<json::Value> {
              return ctx.blocking([] { return load_skill_workspace_task(skill_workspace_path()); });
            });
  table.add({"save_skill_workspace", lib::Mode::worker, "保存技能库线程异常。"},
            [](lib::CallContext& ctx, json::Value payload, std::uint64_t expected) -> Result<json::Value> {
              // Capturing by reference relies on blocking running the callable before it returns,
              // since payload and expected live in this call.
              return ctx.blocking([&] {
                return save_skill_workspace_task(skill_workspace_path(), std::move(payload), expected);
              });
            },
            arg<json::Value>("payload"), arg<std::uint64_t>("expectedRevision"));
}

}  // namespace lumidra::skill_workspace
