/*
 * Checks a chosen folder and stores it in the settings; the normalised text is what gets tested,
 * saved and returned.
 */
#include "config/output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "config/app_config.h"
#include "config/data_dir.h"

namespace lumidra::config {
namespace fs = std::filesystem;

Result<std::string> check_output_dir(std::string_view path) {
  if (path.find_first_not_of(" \t\r\n") == std::string_view::npos) return make_error("未选择输出文件夹。");
  fs::path folder{std::string(path)};
  LUMIDRA_CHECK(ensure_safe_path(folder));
  std::string normal = folder.lexically_normal().native();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  // The loop above stops at one character, so "/" reaches this test instead of an empty string.
  if (normal == "/") return make_error("不能使用根目录作为输出文件夹。");
  struct stat st {};
  if (::stat(normal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("输出文件夹不存在或不是文件夹。");
  // Creating a file in a folder takes search permission as well as write permission.
  if (::access(normal.c_str(), W_OK | X_OK) != 0) return make_error("输出文件夹不可写入。");
  return normal;
}

Result<std::string> save_output_dir(SecretStore& store, std::string_view path) {
  LUMIDRA_TRY(std::string folder, check_output_dir(path));
  const fs::path file = config_file_path();
  LUMIDRA_TRY(auto guard, config_lock().lock());
  // Loading inside the lock keeps another locked writer's change from being overwritten by an
  // older copy.
  AppConfig cfg = load_app_config_from(store, file);
  cfg.output_dir = folder;
  LUMIDRA_CHECK(save_app_config(store, file, cfg));
  return folder;
}

}  // namespace lumidra::config
