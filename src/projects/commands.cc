/*
 * Binds command names to the project library's functions. A call's named arguments are turned into
 * typed parameters, the outer lambda passes them to ctx.blocking, and the library function's
 * result or error goes back unchanged. The commands keep no state between calls and do no checking
 * of their own. Functions that only read the library receive its root path, while those that
 * change it receive default_library().
 */
#include "projects/commands.h"

#include <string>
#include <vector>

#include "projects/bundle.h"
#include "projects/deletion_records.h"
#include "projects/document.h"
#include "projects/index.h"
#include "projects/library.h"
#include "projects/operations.h"
#include "projects/reconcile.h"
#include "projects/trash.h"

namespace lumidra::projects {

// The arg entries must stand in the order of the lambda's parameters after ctx, as they are
// matched by position; their texts are the names a caller uses. The inner lambdas capture by
// reference, which holds because ctx.blocking hands back the finished result before the parameters
// go out of scope.
void register_commands(lib::CommandTable& table) {
  using lib::args::arg;
  using Evidence = std::vector<LocalProjectTaskEvidence>;

  // The id is passed on as received; whether it is well formed is for the library function to
  // decide. The same goes for the other commands that take an id.
  table.add({"get_local_project", lib::Mode::worker, "读取项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return load_project(project_library_paths().root, id); });
            },
            arg<std::string>("id"));
  table.add({"list_local_projects", lib::Mode::worker, "读取项目列表任务失败：{}"},
            [](lib::CallContext& ctx) -> Result<ProjectIndex> {
              return ctx.blocking([] { return list_local_projects(project_library_paths().root); });
            });
  table.add({"create_local_project", lib::Mode::worker, "新建项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& name, const json::Value& canvas) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return create_project(default_library(), name, canvas); });
            },
            arg<std::string>("name"), arg<json::Value>("canvas"));
  // The canvas is taken by value, unlike in create_local_project, so that it can be moved into the
  // save. The inner lambda may therefore run only once: a second run would find the canvas moved
  // from.
  table.add({"save_local_project", lib::Mode::worker, "保存项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, std::uint64_t expected, const std::string& name,
               json::Value canvas) -> Result<ProjectDocument> {
              return ctx.blocking(
                  [&] { return save_local_project(default_library(), id, expected, name, std::move(canvas)); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("expectedRevision"), arg<std::string>("name"),
            arg<json::Value>("canvas"));
  // The argument is named "revision" here, not "expectedRevision" as in the commands around it,
  // and callers depend on that spelling.
  table.add({"keep_local_project_copy", lib::Mode::worker, "保留项目原文件任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, std::uint64_t revision) -> Result<std::string> {
              return ctx.blocking([&] { return keep_project_copy(default_library(), id, revision); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("revision"));
  table.add({"rename_local_project", lib::Mode::worker, "重命名项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, std::uint64_t expected,
               const std::string& name) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return rename_local_project(default_library(), id, expected, name); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("expectedRevision"), arg<std::string>("name"));
  // Answers with the index and not with the project, so a caller that needs the document has to
  // ask for it separately.
  table.add({"set_active_local_project", lib::Mode::worker, "切换项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Result<ProjectIndex> {
              return ctx.blocking([&] { return set_active_local_project(default_library(), id); });
            },
            arg<std::string>("id"));

  table.add({"list_local_project_trash", lib::Mode::worker, "读取回收站任务失败：{}"},
            [](lib::CallContext& ctx) -> Result<std::vector<TrashedProjectSummary>> {
              return ctx.blocking([] { return list_local_project_trash(project_library_paths().root); });
            });
  table.add({"get_trashed_local_project", lib::Mode::worker, "读取回收站项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return get_trashed_local_project(project_library_paths().root, id); });
            },
            arg<std::string>("id"));
  // Takes the expected revision, whereas restoring from the trash goes by the id alone.
  table.add({"trash_local_project", lib::Mode::worker, "移入回收站任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id,
               std::uint64_t expected) -> Result<TrashedProjectSummary> {
              return ctx.blocking([&] { return trash_local_project(default_library(), id, expected); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("expectedRevision"));
  table.add({"restore_local_project", lib::Mode::worker, "恢复项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return restore_local_project(default_library(), id); });
            },
            arg<std::string>("id"));

  // Returns a bare Status, so success carries no data. The forced variant below reports a
  // ForceDeleteOutcome instead. Neither takes a revision.
  table.add({"delete_local_project_permanently", lib::Mode::worker, "永久删除项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Status {
              return ctx.blocking([&] { return delete_local_project_permanently(default_library(), id); });
            },
            arg<std::string>("id"));
  table.add({"force_delete_local_project", lib::Mode::worker, "强制删除项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id) -> Result<ForceDeleteOutcome> {
              return ctx.blocking([&] { return force_delete_local_project(default_library(), id); });
            },
            arg<std::string>("id"));
  // Shares read_deletion_records with the next command, and only the flag differs: false here,
  // true for the pending ids. Both return the same type, so a swapped flag would compile and
  // quietly give the wrong list.
  table.add({"list_deleted_local_project_ids", lib::Mode::worker, "读取项目删除记录失败：{}"},
            [](lib::CallContext& ctx) -> Result<std::vector<std::string>> {
              return ctx.blocking([] { return read_deletion_records(project_library_paths().root, false); });
            });
  table.add({"list_pending_local_project_deletion_ids", lib::Mode::worker, "读取待清理项目失败：{}"},
            [](lib::CallContext& ctx) -> Result<std::vector<std::string>> {
              return ctx.blocking([] { return read_deletion_records(project_library_paths().root, true); });
            });

  // The last argument, false, selects projects in the library; the command for trashed projects
  // passes true and is otherwise the same. The parameter and arg<Evidence> have to name the same
  // type, so change the alias and not one of the two.
  table.add({"reconcile_local_project_tasks", lib::Mode::worker, "协调项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, std::uint64_t expected,
               const Evidence& evidence) -> Result<ProjectDocument> {
              return ctx.blocking(
                  [&] { return reconcile_project_tasks(default_library(), id, expected, evidence, false); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("expectedRevision"), arg<Evidence>("evidence"));
  table.add({"reconcile_trashed_local_project_tasks", lib::Mode::worker, "协调回收站项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, std::uint64_t expected,
               const Evidence& evidence) -> Result<ProjectDocument> {
              return ctx.blocking(
                  [&] { return reconcile_project_tasks(default_library(), id, expected, evidence, true); });
            },
            arg<std::string>("id"), arg<std::uint64_t>("expectedRevision"), arg<Evidence>("evidence"));

  // Both arguments are strings, so the compiler would not notice if id and targetDir changed
  // places.
  table.add({"export_local_project", lib::Mode::worker, "导出项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& id, const std::string& target_dir) -> Result<std::string> {
              return ctx.blocking(
                  [&] { return export_local_project_blocking(project_library_paths().root, id, target_dir); });
            },
            arg<std::string>("id"), arg<std::string>("targetDir"));
  // Empty paths, paths with a NUL and paths that are no directory are refused inside the import. A
  // successful answer means that the project is committed; files that could not be moved yet may
  // still be staged until the next start.
  table.add({"import_local_project", lib::Mode::worker, "导入项目任务失败：{}"},
            [](lib::CallContext& ctx, const std::string& bundle_path) -> Result<ProjectDocument> {
              return ctx.blocking([&] { return import_local_project_blocking(default_library(), bundle_path); });
            },
            arg<std::string>("bundlePath"));
}

}  // namespace lumidra::projects
