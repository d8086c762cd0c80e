/*
 * Binds the store's functions to named entries of the command table. The load and save handlers
 * run their work through ctx.blocking and share the process-wide recovery state, so what a load
 * records there can hold back a later save. The backup and folder handlers are registered as sync.
 */
#include "workspace_store/commands.h"

#include "common/utf8.h"
#include "config/data_dir.h"
#include "workspace/workspace.h"
#include "workspace_store/workspace_backup.h"

namespace lumidra::workspace_store {

namespace {

Result<std::string> backup(std::string_view kind) {
  LUMIDRA_TRY(std::string path,
              write_workspace_backup(config::workspace_file_path(), config::resolve_data_dir(), kind));
  // By now the backup is written; a path that is not valid UTF-8 must not turn that into a failed
  // reply.
  return utf8_lossy(path);
}

}  // namespace

void register_commands(lib::CommandTable& table, StoreServices services) {
  using lib::args::arg;
  table.add({"get_workspace_data", lib::Mode::worker, "读取工作区任务失败：{}"},
            [after_load = services.after_load](lib::CallContext& ctx) -> Result<WorkspaceData> {
              return ctx.blocking([&]() -> Result<WorkspaceData> {
                return get_workspace_data_blocking(config::workspace_file_path(), process_recovery_state(),
                                                   after_load);
              });
            });
  table.add({"save_workspace_data", lib::Mode::worker, "保存工作区任务失败：{}"},
            [](lib::CallContext& ctx, WorkspaceData data) -> Status {
              return ctx.blocking([&]() -> Status {
                return save_workspace_data_blocking(data, config::workspace_file_path(), process_recovery_state());
              });
            },
            arg<WorkspaceData>("data"));
  table.add({"backup_workspace_before_standard_import", lib::Mode::sync},
            []() { return backup(kBackupKindPreImport); });
  table.add({"backup_workspace_before_standard_delete", lib::Mode::sync},
            []() { return backup(kBackupKindPreDelete); });
  // With either callback empty the command is not registered at all, because calling an empty
  // std::function would throw.
  if (services.output_dir && services.open_folder) {
    table.add({"open_workspace_dir", lib::Mode::sync},
              [output_dir = services.output_dir, open = services.open_folder]() -> Status {
                return open_workspace_dir(output_dir(), open);
              });
  }
}

}  // namespace lumidra::workspace_store
