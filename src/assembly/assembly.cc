#include "assembly/assembly.h"

#include <algorithm>

#include "common/io.h"
#include "common/whitespace.h"

#include "config/app_config.h"
#include "config/commands.h"
#include "config/data_dir.h"
#include "config/media_roots.h"
#include "gateway/commands.h"
#include "projects/commands.h"
#include "projects/legacy.h"
#include "shell_commands/shell_commands.h"
#include "standard_transfer/commands.h"
#include "tasks/commands.h"
#include "workspace_store/commands.h"
#include "workspace_store/load_repairs.h"

namespace lumidra::assembly {
namespace fs = std::filesystem;

namespace {

// Lets the window show one downloaded result: an existing regular file of a
// previewable type, admitted by its canonical path.
Status admit_result_preview(lib::AssetScope* scope, const std::string& path) {
  std::error_code ec;
  if (is_blank(path) || !fs::is_regular_file(fs::path(path), ec)) return make_error("结果文件不存在或已被移动。");
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return make_error("无法解析结果文件：" + system_error_text(ec.value()));
  std::string ext = real.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  static constexpr std::string_view kPreviewable[] = {".png", ".jpg",  ".jpeg", ".webp", ".gif",
                                                      ".avif", ".bmp", ".mp4",  ".mov",  ".webm"};
  if (std::find(std::begin(kPreviewable), std::end(kPreviewable), ext) == std::end(kPreviewable))
    return make_error("结果文件格式不支持预览。");
  if (scope != nullptr && !scope->admit(real)) return make_error("无法授权结果文件预览：" + real.string());
  return ok_status();
}

}  // namespace

void register_all_commands(lib::CommandTable& table, Services& services) {
  config::register_commands(table, *services.secrets);
  shell_commands::register_commands(table, *services.secrets, services.opener);
  workspace_store::StoreServices store;
  store.output_dir = [secrets = services.secrets] { return config::load_app_config(*secrets).output_dir; };
  store.open_folder = services.opener.open_folder;
  workspace_store::LoadRepairServices repairs;
  repairs.init_project_library = [](const std::optional<json::Value>& canvas, bool migrate) {
    return projects::init_project_library(projects::default_library(), canvas, migrate);
  };
  repairs.media_roots = [] { return config::managed_media_roots(); };
  store.after_load = workspace_store::load_repairs(std::move(repairs));
  workspace_store::register_commands(table, std::move(store));
  standard_transfer::register_commands(table);
  projects::register_commands(table);
  gateway::register_commands(table, gateway::GatewayServices{services.network, services.secrets});
  tasks::TaskServices task_services;
  task_services.gateway = gateway::GatewayServices{services.network, services.secrets};
  task_services.authorize_preview = [scope = services.asset_scope](const std::string& path) {
    return admit_result_preview(scope, path);
  };
  tasks::register_commands(table, std::move(task_services));
}

fs::path assets_dir() { return config::resolve_data_dir() / "assets"; }

lib::SetupEnv setup_env() {
  lib::SetupEnv env;
  // The first look-up of the data directory in the process: it carries the
  // one-time move of the legacy folder.
  env.data_dir = config::resolve_data_dir();
  env.exe_path = lib::current_executable();
  env.create_dirs = [](const fs::path& p) { return config::create_private_directories(p); };
  env.sweep.attachments_root = env.data_dir / "assets" / "assistant-attachments";
  env.sweep.ensure_safe_path = [](const fs::path& p) { return config::ensure_safe_path(p); };
  env.sweep.remove_turn_dir = lib::remove_attachment_turn_dir;
  return env;
}

}  // namespace lumidra::assembly
