/*
 * Connects the subsystems by handing each one the services it needs, often as small callbacks, so
 * that they need not call each other directly. Registration builds each service struct, fills its
 * callbacks and then passes it on, moved, copied or by reference. The start-up environment is
 * built separately, from the same data directory that holds the assets folder.
 */
#include "assembly/assembly.h"

#include "app_update/update.h"
#include "assistant/commands.h"
#include "assistant_attachments/attachments.h"
#include "assistant_attachments/commands.h"
#include "config/app_config.h"
#include "config/commands.h"
#include "config/data_dir.h"
#include "config/media_roots.h"
#include "eagle/curl_transport.h"
#include "gateway/commands.h"
#include "image_preview/commands.h"
#include "media/commands.h"
#include "media/data_url.h"
#include "model3d_assets/asset_commands.h"
#include "model3d_library/jobs.h"
#include "model3d_library/library.h"
#include "media/reference_import.h"
#include "projects/commands.h"
#include "projects/legacy.h"
#include "result_delivery/commands.h"
#include "result_delivery/result_files.h"
#include "shell_commands/shell_commands.h"
#include "skill_commands/skill_commands.h"
#include "skill_delivery/delivery.h"
#include "skill_materials/commands.h"
#include "skill_workspace/skill_workspace.h"
#include "standard_transfer/commands.h"
#include "tasks/commands.h"
#include "workspace_store/commands.h"
#include "workspace_store/load_repairs.h"

namespace lumidra::assembly {
namespace fs = std::filesystem;

// `services.secrets` is dereferenced at once and must not be null. `services` itself has to
// outlive the table, because the update handlers keep a reference to its `update` member; for the
// same reason the function writes into `services` instead of a local copy.
void register_all_commands(lib::CommandTable& table, Services& services) {
  config::register_commands(table, *services.secrets);
  shell_commands::register_commands(table, *services.secrets, services.opener);
  workspace_store::StoreServices store;
  // Captures the pointer, not the folder: the configuration is asked at each call, so a changed
  // output folder takes effect without registering again.
  store.output_dir = [secrets = services.secrets] { return config::load_app_config(*secrets).output_dir; };
  store.open_folder = services.opener.open_folder;
  workspace_store::LoadRepairServices repairs;
  // The library and the media roots are likewise looked up when a repair runs, not at
  // registration.
  repairs.init_project_library = [](const std::optional<json::Value>& canvas, bool migrate) {
    return projects::init_project_library(projects::default_library(), canvas, migrate);
  };
  repairs.media_roots = [] { return config::managed_media_roots(); };
  repairs.thumbnail_data_url = [](const fs::path& image) { return media::thumbnail_data_url(image.string()); };
  repairs.pick_result_paths = result_delivery::pick_result_paths;
  // Without an asset scope this callback stays empty, so load_repairs receives no preview
  // authorizer at all. With one, the detailed error is reduced to a yes or no.
  if (services.asset_scope != nullptr) {
    repairs.authorize_result_preview = [scope = services.asset_scope](const fs::path& file) {
      return result_delivery::authorize_result_preview(*scope, file.string()).ok();
    };
  }
  // `repairs` is moved away here, so its callbacks must all be set above this line; the same holds
  // for `store` on the next one.
  store.after_load = workspace_store::load_repairs(std::move(repairs));
  workspace_store::register_commands(table, std::move(store));
  standard_transfer::register_commands(table);
  projects::register_commands(table);
  gateway::register_commands(table, gateway::GatewayServices{services.network, services.secrets});
  tasks::TaskServices task_services;
  task_services.gateway = gateway::GatewayServices{services.network, services.secrets};
  task_services.encode_references = [](const std::vector<std::string>& paths) {
    return media::encode_reference_images_blocking(paths);
  };
  // Unlike the repair callback above, this one is set in either case: a missing scope counts as
  // success, so tasks go on in an environment without previews.
  task_services.authorize_preview = [scope = services.asset_scope](const std::string& path) {
    return scope ? result_delivery::authorize_result_preview(*scope, path) : ok_status();
  };
  tasks::register_commands(table, std::move(task_services));
  media::register_commands(table, media::MediaServices{services.clipboard});
  image_preview::register_commands(table, image_preview::PreviewServices{services.asset_scope, nullptr});
  result_delivery::register_commands(table, result_delivery::ResultServices{services.asset_scope, services.opener});
  skill_workspace::register_commands(table);
  skill_delivery::register_commands(table);
  skill_materials::register_commands(table);
  skill_commands::register_commands(table, gateway::GatewayServices{services.network, services.secrets});
  model3d::register_asset_commands(table);
  model3d::register_library_commands(table);
  model3d::register_job_commands(table, gateway::GatewayServices{services.network, services.secrets});
  assistant_attachments::register_commands(table);
  // The assistant gets its image functions from here: one turns a file into a data URL, the other
  // makes the bounded JPEG that a chat request carries.
  assistant::AssistantServices assistant_services;
  assistant_services.gateway = gateway::GatewayServices{services.network, services.secrets};
  assistant_services.image_to_data_url = [](const std::string& path) { return media::image_file_to_data_url(path); };
  assistant_services.reference_jpeg = assistant::chat_reference_jpeg;
  assistant_services.media_roots = [] { return config::managed_media_roots(); };
  assistant::register_commands(table, std::move(assistant_services));
  // `release_network` wins when it is set; otherwise updates use the same network as the gateway.
  // This overwrites whatever `services.update.network` held before, so a caller who wants a
  // separate route must set `release_network`.
  services.update.network = services.release_network.value_or(services.network);
  app_update::register_commands(table, services.update);
  services.eagle.secrets = services.secrets;
  services.eagle.media.sanitize_name = media::sanitize_reference_file_name;
  services.eagle.media.thumbnail = media::thumbnail_data_url_of;
  // A transport factory supplied by the caller is kept; the default one builds a new transport at
  // each call, so no connection state is shared through it.
  if (!services.eagle.transport)
    services.eagle.transport = [] { return std::make_unique<eagle::CurlEagleTransport>(); };
  eagle::register_commands(table, services.eagle);
}

// The attachment sweep in setup_env works inside this same "assets" folder, so the two paths have
// to change together.
fs::path assets_dir() { return config::resolve_data_dir() / "assets"; }

// The data directory is resolved first because the sweep root is derived from it: with /d as data
// directory, the sweep works in /d/assets/assistant-attachments. The callbacks pass on the config
// and attachment functions, so the chores use the same path checks as the rest of the application.
lib::SetupEnv setup_env() {
  lib::SetupEnv env;
  // The first look-up of the data directory in the process: it carries the
  // one-time move of the legacy folder.
  env.data_dir = config::resolve_data_dir();
  env.exe_path = lib::current_executable();
  env.create_dirs = [](const fs::path& p) { return config::create_private_directories(p); };
  env.sweep.attachments_root = env.data_dir / "assets" / "assistant-attachments";
  env.sweep.ensure_safe_path = [](const fs::path& p) { return config::ensure_safe_path(p); };
  env.sweep.remove_turn_dir = [](const fs::path& root, const std::string& name) {
    return assistant_attachments::remove_attachment_turn_dir(root, name);
  };
  return env;
}

}  // namespace lumidra::assembly
