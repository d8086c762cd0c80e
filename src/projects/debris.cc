/*
 * Clears away what interrupted writes left behind: import staging, temporary JSON files,
 * half-created projects and temporaries of the deletion records. Only entries older than the given
 * time are meant to go, so that work in progress is spared. Errors are passed over, since a later
 * sweep can try again.
 */
#include "projects/debris.h"

#include <fcntl.h>

#include <system_error>

#include "common/io.h"
#include "common/utf8.h"
#include "projects/bundle.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

void sweep_library_debris(const Library& lib, std::chrono::system_clock::time_point older_than) {
  // An import stages beside the library, so its staging may exist before the library does.
  sweep_import_staging(lib, older_than);
  Result<UniqueFd> root = open_fd(lib.root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root.ok()) return;
  remove_stale_json_temporaries(lib.root / "index.json", older_than);
  std::error_code ec;
  // The error code overloads end the loop on a failure instead of throwing.
  for (fs::directory_iterator it(lib.root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    const std::string name = utf8_lossy(it->path().filename().native());
    // A folder named by a valid id is a project and is kept; only its temporaries go.
    if (parse_project_id(name).ok()) {
      remove_stale_json_temporaries(it->path() / "project.json", older_than);
    } else if (name.starts_with(kCreatingPrefix) && changed_before(root->get(), name.c_str(), older_than)) {
      (void)lib.fs->remove_tree(it->path());
    }
  }
  // A trashed project's own files, and the deletion records ("<id>.json").
  for (fs::directory_iterator it(trash_dir(lib.root), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    remove_stale_json_temporaries(it->path() / "project.json", older_than);
    remove_stale_json_temporaries(it->path() / "trash.json", older_than);
  }
  remove_stale_files(
      deletion_records_dir(lib.root),
      [](std::string_view name) {
        constexpr std::size_t kRecordStem = 36 + 5;  // "<id>.json"
        // The id's 36 characters and ".json" make 41, so a name of 41 or fewer is a record itself
        // or something foreign, and stays.
        if (name.size() <= kRecordStem || !parse_project_id(name.substr(0, 36)).ok()) return false;
        const std::string_view stem = name.substr(0, kRecordStem);
        return is_unique_temporary_name(name, stem, ".tmp") ||
               is_unique_temporary_name(name, std::string(stem) + ".bak", ".tmp");
      },
      older_than);
}

}  // namespace lumidra::projects
