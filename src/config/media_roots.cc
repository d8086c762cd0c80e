/*
 * Decides whether a media file may be used by comparing canonical paths. The file and each root
 * are resolved through the file system first, so a symbolic link inside a root that leads
 * elsewhere counts as outside. The roots come in as an argument, which keeps the check itself free
 * of the configuration lock.
 */
#include "config/media_roots.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "common/io.h"
#include "common/paths.h"
#include "config/app_config.h"
#include "config/data_dir.h"

namespace lumidra::config {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  // With a null buffer realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

}  // namespace

std::vector<fs::path> managed_media_roots() {
  fs::path data = resolve_data_dir();
  fs::path config = data / "config.json";
  std::string output_dir;
  {
    // Only the output folder is needed: the stored service keys are not read.
    NamedMutex::Guard guard = config_lock().lock_even_if_broken();
    output_dir = read_app_config(config).config.output_dir;
  }
  return {data / "assets", fs::path(output_dir)};
}

Result<fs::path> validate_managed_media(const fs::path& path, const std::vector<fs::path>& roots,
                                        std::uint64_t max_bytes) {
  LUMIDRA_CHECK(ensure_safe_path(path));
  std::optional<fs::path> real = real_path(path);
  if (!real) return make_error("本地素材不存在，请重新导入。");
  for (const fs::path& root : roots) {
    if (!root.is_absolute()) continue;
    std::optional<fs::path> real_root = real_path(root);
    // A root that does not resolve, such as a folder not created yet, is passed over so that later
    // roots still get their turn.
    if (!real_root || !path_is_below(*real, *real_root)) continue;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return make_error(last_system_error_text());
    // The lower bound is tested before the cast, so a negative size cannot turn into a huge
    // unsigned one.
    if (S_ISREG(st.st_mode) && st.st_size >= 1 && static_cast<std::uint64_t>(st.st_size) <= max_bytes) return *real;
    return make_error("素材为空、不是文件或超过大小上限。");
  }
  return make_error("只能使用已导入或已生成的本地素材。");
}

}  // namespace lumidra::config
