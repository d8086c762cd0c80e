#include "projects/commands.h"

#include <string>
#include <vector>

#include "projects/deletion_records.h"
#include "projects/library.h"

namespace lumidra::projects {

void register_commands(lib::CommandTable& table) {
  table.add({"list_deleted_local_project_ids", lib::Mode::worker, "读取项目删除记录失败：{}"},
            [](lib::CallContext& ctx) -> Result<std::vector<std::string>> {
              return ctx.blocking([] { return read_deletion_records(project_library_paths().root, false); });
            });
  table.add({"list_pending_local_project_deletion_ids", lib::Mode::worker, "读取待清理项目失败：{}"},
            [](lib::CallContext& ctx) -> Result<std::vector<std::string>> {
              return ctx.blocking([] { return read_deletion_records(project_library_paths().root, true); });
            });
}

}  // namespace lumidra::projects
