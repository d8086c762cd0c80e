#include "workspace_store/workspace_backup.h"

#include "common/uuid.h"
#include "workspace_store/file_ops.h"
#include "workspace_store/workspace_codec.h"

namespace lumidra::workspace_store {

namespace fs = std::filesystem;

Result<std::string> backup_file_name(std::string_view kind,
                                     std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (now.time_since_epoch().count() < 0 || ms < 0) {
    return make_error("系统时间早于 1970-01-01T00:00:00Z");
  }
  return std::string(kind) + "-" + std::to_string(ms) + ".json";
}

Result<std::string> write_workspace_backup(const fs::path& workspace_file,
                                           const fs::path& data_dir,
                                           std::string_view kind,
                                           const WallClock& clock) {
  // Only a confirmed absence may be backed up as the empty document: a file
  // that exists but cannot be examined must not turn into an empty backup
  // reported as success.
  PresenceResult presence = query_presence(workspace_file);
  std::string source;
  if (presence.presence == Presence::unknown) {
    return make_error("读取工作区备份源失败：" + system_error_text(presence.error));
  }
  if (presence.presence == Presence::present) {
    auto bytes = read_whole_file(workspace_file);
    if (!bytes.ok()) return make_error("读取工作区备份源失败：" + bytes.message());
    source = std::move(bytes).value();
  } else {
    auto empty = empty_workspace_indented();
    if (!empty.ok()) return make_error("创建空工作区备份失败：" + empty.message());
    source = std::move(empty).value();
  }
  if (!reads_as_workspace(source)) return make_error("当前工作区文件无法验证，已中止替换。");

  fs::path dir = data_dir / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("创建导入备份目录失败：" + ec.message());

  auto now = clock ? clock() : std::chrono::system_clock::now();
  auto name = backup_file_name(kind, now);
  if (!name.ok()) return make_error("生成备份时间失败：" + name.message());
  fs::path target = dir / name.value();

  // Published by rename only once complete, so a failure leaves no partial
  // file and a second backup in the same millisecond replaces the first in
  // one move instead of truncating it.
  fs::path temp = dir / ("." + name.value() + "." + new_uuid_v4_string() + ".tmp");
  if (Status s = write_file_durably(temp, target, source, 0600); !s.ok()) {
    return make_error("写入导入前备份失败：" + s.message());
  }
  auto back = read_whole_file(target);
  if (!back.ok()) return make_error("校验导入前备份失败：" + back.message());
  if (!reads_as_workspace(back.value())) {
    std::error_code rm;
    fs::remove(target, rm);
    return make_error("导入前备份校验失败。");
  }
  return target.string();
}

}  // namespace lumidra::workspace_store
