/*
 * Carries out two commands and registers them. Saving settings is a load, change and store of the
 * whole configuration under one lock. Opening a folder is a chain of checks that ends at the
 * desktop opener, which is reached only after a match in the registered list.
 */
#include "shell_commands/shell_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/io.h"
#include "config/app_config.h"
#include "config/data_dir.h"
#include "json/value.h"
#include "skill_delivery/folders.h"

namespace lumidra::shell_commands {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegistered = "只允许打开已登记的交付目录。";


}  // namespace

fs::path skill_delivery_directories_path() { return skill_delivery::skill_delivery_directories_path(); }

Status save_eagle_config(config::SecretStore& store, const std::string& base_url, const std::string& folder_id,
                         bool auto_archive) {
  fs::path path = config::config_file_path();
  // The guard lives until the function returns, so load and save form one step. Without it, a
  // change saved by another lock holder in between would be overwritten with the old values.
  LUMIDRA_TRY(auto guard, config::config_lock().lock());
  config::AppConfig cfg = config::load_app_config_from(store, path);
  cfg.eagle.base_url = base_url;
  cfg.eagle.folder_id = folder_id;
  cfg.eagle.auto_archive = auto_archive;
  return config::save_app_config(store, path, cfg);
}

Status open_skill_delivery_folder(const std::string& path, const lib::DesktopOpener& opener) {
  LUMIDRA_CHECK(config::ensure_safe_path(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("交付目录不存在。");
  // This resolved path, not the string that was passed in, is what gets compared below and finally
  // opened.
  LUMIDRA_TRY(fs::path wanted, resolve_real_path(path));
  LUMIDRA_TRY(json::Value index, skill_delivery::read_delivery_json(skill_delivery_directories_path()));
  const json::Value* version = index.find("schemaVersion");
  const json::Value* dirs = index.find("directories");
  // A wrong version, a wrong type or an empty list gets the same answer as an unlisted folder. The
  // null tests stand before each use of the pointers, so their order matters.
  if (!index.is_object() || !version || version->get_u64() != std::optional<std::uint64_t>(1) || !dirs ||
      !dirs->is_array() || dirs->empty()) {
    return make_error(kNotRegistered);
  }
  bool listed = false;
  for (const auto& entry : dirs->items()) {
    auto text = entry.get_string();
    // Entries that are not text, or whose folder no longer resolves, are passed over, so one stale
    // entry does not block the others.
    if (!text) continue;
    auto c = resolve_real_path(fs::path(*text));
    if (c.ok() && *c == wanted) {
      listed = true;
      break;
    }
  }
  if (!listed) return make_error(kNotRegistered);
  Status opened = opener.open_folder(wanted);
  if (!opened.ok()) return make_error("打开交付目录失败：" + opened.message());
  return {};
}

void register_commands(lib::CommandTable& table, config::SecretStore& store, const lib::DesktopOpener& opener) {
  using namespace lib::args;
  // The store is captured by reference and must outlive the table; the opener is copied into its
  // lambda.
  table.add({"save_eagle_config", lib::Mode::sync},
            [&store](const std::string& base_url, const std::string& folder_id, bool auto_archive) {
              return save_eagle_config(store, base_url, folder_id, auto_archive);
            },
            arg<std::string>("baseUrl"), arg<std::string>("folderId"), arg<bool>("autoArchive"));
  table.add({"open_skill_delivery_folder", lib::Mode::sync},
            [opener](const std::string& path) { return open_skill_delivery_folder(path, opener); },
            arg<std::string>("path"));
}

}  // namespace lumidra::shell_commands
