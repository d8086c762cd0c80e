/*
 * Holds the expected commands as plain data and hands them out through one accessor. The table
 * test indexes the rows by name, looks up each registered command there and compares its mode and
 * argument keys with the row. The list is built once and not changed afterwards, so a reader may
 * keep pointers into it. Nothing here registers or runs a command: editing a row alters what the
 * test expects, not what the application does.
 */
#pragma once
// Every command the interface may call: name, mode and the argument keys the
// table reads, in reading order ("key?" optional, "key*" the per-call
// channel). tests/assembly/command_table_test.cc checks each registered
// command against its row; a command not yet landed simply has no
// registration. A subsystem that lands commands finds its rows here already;
// a row changes only with the command's own definition.

#include <string_view>
#include <vector>

#include "lib/command_table.h"

namespace lumidra::test {

// One expected command. Its texts are string_views, so a row owns no characters and must be filled
// from storage that outlives it. The string literals used below last for the whole run; a row
// built from a temporary std::string would be left dangling.
struct CommandRow {
  // The lookup key, matched exactly. It must be unique in the list, because the test puts the rows
  // into a map by name and fails on a second row with the same one.
  std::string_view name;
  // Has to equal the mode the command was registered with. The test compares both as words, so a
  // mismatch reads "worker" against "task".
  lib::Mode mode;
  // The mark is the last character of the key, and a key carries one at most because an argument
  // has a single kind. The lists are compared as a whole: for get_image_preview the command must
  // yield "path", "size", "priority?" in this sequence, and swapping two keys or dropping the "?"
  // fails the test. An empty list matches only a command that declares no arguments.
  std::vector<std::string_view> arguments;
};

// Returns the one list shared by the whole program: the function is inline, so the files including
// this header share a single definition and its local static is a single object. Callers may keep
// pointers to rows, as the table test does in its map, because the list is const and lives until
// the program ends.
inline const std::vector<CommandRow>& all_command_rows() {
  using lib::Mode;
  // Built on the first call, and only once even if several threads arrive together. The order of
  // the rows carries no meaning for the test, which finds them by name; only the order inside an
  // argument list counts. A row with all three kinds of key is assistant_chat: "payload" is
  // required, "referencePaths?" is optional and "onEvent*" is the channel.
  static const std::vector<CommandRow> rows = {
      // 3. Local data, configuration and credentials
      {"get_app_config", Mode::sync, {}},
      {"save_output_dir", Mode::sync, {"path"}},
      // 4. Gateway client
      {"refresh_capabilities", Mode::task, {}},
      {"refresh_catalog", Mode::task, {}},
      {"get_balance", Mode::task, {}},
      // 6. Workspace store, backups and standards transfer
      {"get_workspace_data", Mode::worker, {}},
      {"save_workspace_data", Mode::worker, {"data"}},
      {"backup_workspace_before_standard_import", Mode::sync, {}},
      {"backup_workspace_before_standard_delete", Mode::sync, {}},
      {"export_standard", Mode::sync, {"standard", "targetPath"}},
      {"export_standards_pack", Mode::sync, {"standards", "targetPath"}},
      {"read_standard_import", Mode::sync, {"path"}},
      {"apply_standard_import",
       Mode::sync,
       {"path", "mode", "currentStandards", "targetId?", "expectedHash", "source?"}},
      {"open_workspace_dir", Mode::sync, {}},
      // 7. Generation tasks and result downloads
      {"submit_task",
       Mode::worker,
       {"model", "prompt", "negative", "aspect", "resolution", "referencePaths", "useReferenceImages",
        "idempotencyKey"}},
      {"get_task", Mode::task, {"taskId"}},
      {"list_tasks", Mode::task, {}},
      {"lookup_tasks", Mode::task, {"keys"}},
      {"download_task_image", Mode::worker, {"url", "taskId", "index"}},
      {"download_task_video", Mode::worker, {"url", "taskId", "index"}},
      {"upload_video_reference", Mode::worker, {"model", "path", "mediaType"}},
      {"create_video_quote", Mode::task, {"request", "idempotencyKey"}},
      {"submit_video_task", Mode::task, {"request", "idempotencyKey"}},
      // 8. AI writing and assistant
      {"brain_write_prompt", Mode::task, {"description", "styleHint", "targetLength", "temperature?"}},
      {"multimodal_write_prompt",
       Mode::worker,
       {"description", "styleHint", "targetLength", "referencePaths", "temperature?"}},
      {"describe_reference", Mode::worker, {"imageSource"}},
      {"analyze_learning", Mode::worker, {"imageSources", "brief", "prompt", "standardRules", "standardName"}},
      {"modify_standard", Mode::task, {"currentRules", "instruction"}},
      {"summarize_standard", Mode::task, {"rules"}},
      {"assistant_chat", Mode::worker, {"payload", "referencePaths?", "onEvent*"}},
      {"copy_assistant_attachment_images", Mode::worker, {"turnId", "paths"}},
      {"read_assistant_attachment_text", Mode::worker, {"path", "purpose"}},
      {"delete_assistant_attachment_turn", Mode::worker, {"turnId"}},
      // 9. Project library
      {"list_local_projects", Mode::worker, {}},
      {"get_local_project", Mode::worker, {"id"}},
      {"keep_local_project_copy", Mode::worker, {"id", "revision"}},
      {"create_local_project", Mode::worker, {"name", "canvas"}},
      {"save_local_project", Mode::worker, {"id", "expectedRevision", "name", "canvas"}},
      {"rename_local_project", Mode::worker, {"id", "expectedRevision", "name"}},
      {"set_active_local_project", Mode::worker, {"id"}},
      {"reconcile_local_project_tasks", Mode::worker, {"id", "expectedRevision", "evidence"}},
      {"export_local_project", Mode::worker, {"id", "targetDir"}},
      {"import_local_project", Mode::worker, {"bundlePath"}},
      {"trash_local_project", Mode::worker, {"id", "expectedRevision"}},
      {"list_local_project_trash", Mode::worker, {}},
      {"get_trashed_local_project", Mode::worker, {"id"}},
      {"reconcile_trashed_local_project_tasks", Mode::worker, {"id", "expectedRevision", "evidence"}},
      {"restore_local_project", Mode::worker, {"id"}},
      {"delete_local_project_permanently", Mode::worker, {"id"}},
      {"force_delete_local_project", Mode::worker, {"id"}},
      {"list_deleted_local_project_ids", Mode::worker, {}},
      {"list_pending_local_project_deletion_ids", Mode::worker, {}},
      // 10. Media import, previews and result files
      {"import_reference_paths", Mode::worker, {"paths", "source"}},
      {"paste_reference_from_clipboard", Mode::worker, {}},
      {"import_canvas_media_paths", Mode::worker, {"paths", "source"}},
      {"paste_canvas_media_from_clipboard", Mode::worker, {}},
      {"preflight_prompt_references", Mode::worker, {"referenceGroups"}},
      {"split_image_grid", Mode::worker, {"request"}},
      {"get_image_preview", Mode::worker, {"path", "size", "priority?"}},
      {"save_results_to_folder", Mode::sync, {"sources", "targetDir", "baseName"}},
      {"resolve_result_paths", Mode::sync, {"sources", "copies"}},
      {"open_result_file", Mode::sync, {"path"}},
      {"reveal_result_file", Mode::sync, {"path"}},
      // 11. Skills
      {"load_skill_workspace", Mode::worker, {}},
      {"save_skill_workspace", Mode::worker, {"payload", "expectedRevision"}},
      {"import_skill_materials", Mode::worker, {"paths"}},
      {"read_skill_materials", Mode::worker, {"items", "maxChars?"}},
      {"save_skill_material_frame", Mode::worker, {"png", "name"}},
      {"export_skill_package", Mode::worker, {"content", "targetPath"}},
      {"report_skill_run", Mode::task, {"payload"}},
      {"deliver_skill_artifacts", Mode::worker, {"request"}},
      {"open_skill_delivery_folder", Mode::sync, {"path"}},
      // 12. 3D model assets and jobs
      {"list_model3d_models", Mode::task, {}},
      {"submit_model3d_job",
       Mode::worker,
       {"requestId", "instructions", "referencePaths", "modelId?", "recipeSchemaVersion?", "pipelineVersion?",
        "useDivuv?", "analysisJobId?"}},
      {"get_model3d_job", Mode::task, {"id", "byRequest"}},
      {"end_model3d_job", Mode::task, {"id"}},
      {"list_model3d_jobs", Mode::task, {"offset"}},
      {"list_model3d_assets", Mode::worker, {"offset"}},
      {"find_model3d_asset", Mode::worker, {"jobId"}},
      {"get_model3d_asset", Mode::worker, {"id"}},
      {"update_model3d_view", Mode::worker, {"id", "camera"}},
      {"update_model3d_asset_preview", Mode::worker, {"id", "previewPath"}},
      {"import_model3d_asset", Mode::worker, {"path"}},
      {"save_model3d_asset", Mode::worker, {"name", "glbBase64", "recipe?", "preview?", "context?", "camera?"}},
      {"read_model3d_asset", Mode::worker, {"path"}},
      {"read_model3d_recipe", Mode::worker, {"path"}},
      {"export_model3d_asset", Mode::worker, {"path", "targetDir"}},
      {"save_model3d_view", Mode::worker, {"name", "png"}},
      // 13. Eagle integration
      {"get_eagle_status", Mode::task, {}},
      {"connect_eagle", Mode::task, {"baseUrl", "enableAutoArchive?"}},
      {"save_eagle_config", Mode::sync, {"baseUrl", "folderId", "autoArchive"}},
      {"archive_to_eagle", Mode::task, {"paths", "projectName", "standardName"}},
      {"consume_eagle_inbox", Mode::sync, {}},
      {"consume_eagle_inbox_detailed", Mode::sync, {}},
      {"acknowledge_eagle_inbox", Mode::sync, {"batchId"}},
      // 14. Application update
      {"check_app_update", Mode::task, {}},
      {"download_app_update", Mode::task, {}},
      {"install_app_update", Mode::task, {}},
  };
  return rows;
}

}  // namespace lumidra::test
